"""Configuring the build on a machine that lacks a dependency names the
Debian package to install."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_missing_protobuf_c_names_its_debian_package(tmp_path):
    no_packages = tmp_path / "pkgconfig"
    no_packages.mkdir()
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(no_packages), PKG_CONFIG_PATH="")
    out = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DIXO_MODULE_ONLY=ON"],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode != 0
    message = " ".join(out.stderr.split())
    assert "protobuf-c library (libprotobuf-c.pc) not found: install the Debian package libprotobuf-c-dev" \
        in message, out.stderr
