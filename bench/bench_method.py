"""The reference detector's cost at device scale: microseconds of work per
feature per round with 10,000 features, the bytes of state it keeps per
feature, and the peak of what one round allocates beside that state (traced
in one more round, untimed: tracing slows allocation). One run of each: the
figures are read from one process, so their ratios hold even where the
machine's speed varies.

  python3 bench/bench_method.py [--features N] [--rounds R]"""
from __future__ import annotations

import argparse
import time
import tracemalloc

import numpy as np

from ixotools.detect.method import AnomalyFinder

STEP_MS = 30_000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--features", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    n = args.features
    # Half counters with noisy rates, half wandering gauges, as a device's store holds.
    totals = rng.uniform(1e6, 1e9, n)
    rates = rng.uniform(1, 1e4, n)
    counters = np.arange(n) % 2 == 0
    finder = AnomalyFinder()
    warm = args.rounds // 4  # classification and the first windows fill before timing
    elapsed = 0.0
    transient = 0
    for r in range(args.rounds + 1):
        totals += rates * rng.uniform(0.8, 1.2, n) * STEP_MS / 1000
        gauges = 5e8 + rng.normal(0, 1e6, n)
        values = np.where(counters, totals, gauges).astype(np.uint64)
        stamps = np.full(n, 1_700_000_000_000 + r * STEP_MS, np.uint64)
        if r == args.rounds:  # the traced round
            tracemalloc.start()
            finder.observe(values, stamps)
            transient = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            break
        start = time.perf_counter()
        finder.observe(values, stamps)
        if r >= warm:
            elapsed += time.perf_counter() - start
    timed = args.rounds - warm
    print(f"{n} features, {timed} timed rounds: {elapsed / timed / n * 1e6:.2f} us per feature per round; "
          f"state kept per feature: {finder.table.bytes_per_row} bytes; a round's peak allocation per feature: "
          f"{transient / n:.0f} bytes")


if __name__ == "__main__":
    main()
