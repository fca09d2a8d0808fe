"""The service's allocator thresholds: glibc takes them (a wrong parameter
is refused, and the rounds would fault their temporaries in again)."""
import os
import subprocess
import sys

import pytest


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator replaces glibc's and takes no thresholds")
def test_glibc_takes_the_round_memory_thresholds():
    # In a process of its own: the thresholds stay set for its life.
    code = "from ixotools.detect.allocator import keep_round_memory; print(keep_round_memory())"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.strip() == "True"
