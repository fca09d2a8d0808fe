"""The window statistics alone at device scale: nanoseconds per row for the
numpy version (two sorts of the whole matrix, bench/window_stats_numpy.py)
and for the module's native loop, over one ring of full windows, in one
process so that their ratio holds on a shared machine; and the bytes each
allocates per row for one call (the native loop, into kept buffers: none).

  PYTHONPATH=python/src:build/pymodule:bench python3 bench/bench_window_stats.py [--rows N] [--window W]"""
from __future__ import annotations

import argparse
import time
import tracemalloc
from collections.abc import Callable

import numpy as np

from ixotools.detect.window_stats import WindowStats, window_stats
from window_stats_numpy import numpy_window_stats


def best_seconds(call: Callable[[], object], repeats: int) -> float:
    """The fastest of a few calls (the others met other helpers' work)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def peak_bytes(call: Callable[[], object]) -> int:
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--window", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    n = args.rows
    # Noisy rates with a few repeated values, as the detector's rings hold.
    rings = np.round(rng.normal(1e4, 50.0, (n, args.window)), 1)
    single = rings.astype(np.float32)
    rows = np.arange(n)
    out = WindowStats.empty(n)
    arms: list[tuple[str, Callable[[], object]]] = [
        ("numpy, float64 ring", lambda: numpy_window_stats(rings)),
        ("numpy, the rows taken out first", lambda: numpy_window_stats(rings[rows])),
        ("native, float64 ring, kept buffers", lambda: window_stats(rings, rows, out)),
        ("native, float32 ring, kept buffers", lambda: window_stats(single, rows, out)),
    ]
    print(f"{n} rows x {args.window}, best of {args.repeats}:")
    seconds = {}
    for name, call in arms:
        seconds[name] = best_seconds(call, args.repeats)
        print(f"  {name:38s} {seconds[name] / n * 1e9:8.1f} ns per row  "
              f"{peak_bytes(call) / n:8.1f} bytes allocated per row")
    print(f"  native / numpy (float64): {seconds[arms[2][0]] / seconds[arms[0][0]]:.3f}")


if __name__ == "__main__":
    main()
