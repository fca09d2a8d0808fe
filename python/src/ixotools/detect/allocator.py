"""The C allocator's thresholds, set once for a service that works in rounds.

Each round the detector takes temporaries of up to a few megabytes per
block of features. With glibc's moving thresholds, blocks that size are mapped and
unmapped, or the heap's top is given back, round after round, so every
round faults its pages in anew: at a million features that was a quarter of
the service's CPU, as system time. Served from the heap and kept there once
freed, the next round reuses the same pages. The cost is the freed memory
kept: up to TRIM_THRESHOLD, which a small store's service holds too."""
from __future__ import annotations

import ctypes

# mallopt's parameters (malloc.h).
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
# A block's temporaries (feature_table.ROWS_PER_BLOCK rows) stay below it,
# so they come from the heap; the store's and the state's large arrays lie
# above it, mapped, so that they grow without being copied.
MMAP_THRESHOLD = 4 << 20
# Freed memory at the heap's top is given back beyond this much: a round's
# temporaries come back next round.
TRIM_THRESHOLD = 64 << 20


def keep_round_memory() -> bool:
    """Sets the thresholds; False where the allocator takes none (not glibc, or a sanitizer's)."""
    try:
        mallopt = ctypes.CDLL(None).mallopt  # the process's own C library
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = (ctypes.c_int, ctypes.c_int), ctypes.c_int
    return bool(mallopt(_M_MMAP_THRESHOLD, MMAP_THRESHOLD)) and bool(mallopt(_M_TRIM_THRESHOLD, TRIM_THRESHOLD))
