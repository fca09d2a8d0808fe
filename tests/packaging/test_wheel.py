"""What the published artifacts carry: the repaired wheel and the sdist in
$IXO_DIST (scripts/build_wheel.sh), and the module as installed from that
wheel into the running virtual environment."""
import email.parser
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

if "IXO_DIST" not in os.environ:
    pytest.skip("needs IXO_DIST: the folder scripts/build_wheel.sh filled", allow_module_level=True)

DIST = Path(os.environ["IXO_DIST"])
ROOT = Path(__file__).resolve().parents[2]


def only(pattern: str) -> Path:
    found = sorted(DIST.glob(pattern))
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def wheel() -> Path:
    return only("pyixo-*.whl")


@pytest.fixture(scope="module")
def metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        return email.parser.Parser().parsestr(z.read(name).decode())


def test_wheel_is_tagged_manylinux_for_this_interpreter(wheel):
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert re.fullmatch(rf"pyixo-0\.1\.0-{py}-{py}-manylinux_2_\d+_x86_64(\.manylinux_2_\d+_x86_64)*\.whl",
                        wheel.name), wheel.name


def test_wheel_carries_the_module_its_stubs_and_the_bundled_library_only(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]  # folder entries
    unexpected = [n for n in names if not re.fullmatch(
        r"pyixo\.cpython-\d+-x86_64-linux-gnu\.so|pyixo-stubs/__init__\.pyi"
        r"|pyixo\.libs/libprotobuf-c-[0-9a-f]+\.so[.\d]*|pyixo-0\.1\.0\.dist-info/[\w./-]+", n)]
    assert unexpected == []
    assert "pyixo-stubs/__init__.pyi" in names
    assert any(n.startswith("pyixo.libs/libprotobuf-c") for n in names)


def test_wheel_metadata_describes_the_package(metadata):
    readme_title = (ROOT / "README.md").read_text().splitlines()[0]
    assert metadata["Name"] == "pyixo"
    assert metadata["Requires-Python"] == ">=3.11"
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload().splitlines()[0] == readme_title
    assert metadata["License"]
    classifiers = metadata.get_all("Classifier")
    assert f"Programming Language :: Python :: {sys.version_info.major}.{sys.version_info.minor}" in classifiers


def test_sdist_has_the_sources_but_no_tests_fuzzing_benchmarks_or_ci():
    with tarfile.open(only("pyixo-*.tar.gz")) as t:
        top = {n.split("/", 2)[1] for n in t.getnames() if n.count("/") >= 1}
    assert {"CMakeLists.txt", "pyproject.toml", "README.md", "engine", "decoder", "pymodule", "telemetry"} <= top
    assert not top & {"tests", "fuzz", "bench", ".ci", "build"}, top


def test_module_comes_from_the_installed_wheel_with_its_own_protobuf_c():
    import pyixo
    assert sys.prefix != sys.base_prefix, "not running in a virtual environment"
    module = Path(pyixo.__file__)
    assert module.is_relative_to(sys.prefix), module
    ldd = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True).stdout
    protobuf_c = [line for line in ldd.splitlines() if "protobuf-c" in line]
    assert len(protobuf_c) == 1 and "pyixo.libs/" in protobuf_c[0], ldd
