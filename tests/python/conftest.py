"""Shared fixtures: the module with a fresh global context per test, the build
tree the tests read generated files and tools from, and an independent djb2
for identity checks.

pyixo and ixotools are imported as installed: the test command puts the build
tree's module folder on PYTHONPATH (or installs the module), and ixotools is
installed from python/. The tools run as their declared entry points
(tool_command), as an installed console script runs them.
"""
import os
import sys
from importlib.metadata import entry_points
from pathlib import Path

import pyixo
import pytest

ROOT = Path(__file__).resolve().parents[2]
build = Path(os.environ.get("IXO_BUILD_DIR", ROOT / "build"))

MASK64 = (1 << 64) - 1


def tool_command(name: str) -> list[str]:
    """The command line that runs ixotools' console script name: its entry
    point from the installed package's metadata, with argv[0] the tool's name
    as a console script has it."""
    (point,) = entry_points(group="console_scripts", name=name)
    module, _, function = point.value.partition(":")
    code = (f"import sys; sys.argv[0] = {name!r}; from {module} import {function} as main; "
            f"sys.exit(main())")
    return [sys.executable, "-c", code]


def djb2(*texts: str | bytes, seed: int = 5381) -> int:
    """djb2 over the texts back to back, bytes taken as signed chars."""
    h = seed
    for t in texts:
        for b in t.encode() if isinstance(t, str) else t:
            c = b - 256 if b >= 128 else b
            h = ((h * 33) ^ (c & MASK64)) & MASK64
    return h


@pytest.fixture
def ixo():
    """pyixo with a new context, no filters and an empty mapping table."""
    pyixo.destroy_ctx()
    pyixo.set_leaf_to_key_mapping(None)
    pyixo.create_ctx()
    yield pyixo
    pyixo.destroy_ctx()
    pyixo.set_leaf_to_key_mapping(None)


@pytest.fixture
def no_ctx():
    pyixo.destroy_ctx()
    return pyixo


@pytest.fixture
def feed(ixo):
    """feed(message, ...) packs and hands each message to the module."""
    def _feed(*messages):
        for m in messages:
            ixo.process_gpbkv_data(m.SerializeToString())
    return _feed


@pytest.fixture
def reads(monkeypatch):
    """Counts the calls of pyixo's bulk name getters from here on."""
    counts = {"get_counter_flat_names": 0, "get_counter_metadata": 0}

    def counting(name):
        real = getattr(pyixo, name)

        def counted():
            counts[name] += 1
            return real()
        return counted
    for name in counts:
        monkeypatch.setattr(pyixo, name, counting(name))
    return counts


@pytest.fixture
def nats_servers(tmp_path):
    """make(name, start=True, **options): a real nats-server (LocalServer's
    options) in its own folder on free loopback ports, stopped at the end."""
    from ixotools.bus.local_server import LocalServer

    made = []

    def make(name="nats", start=True, **options):
        server = LocalServer(tmp_path / name, **options)
        made.append(server)
        if start:
            server.start()
        return server
    yield make
    for server in made:
        server.stop()
