"""What the detector's state per feature buys in detection: settings that
shrink the state, each with its bytes per feature and its NAB scores over
the corpus (all series, threshold chosen on them all), in one run.

Only the graded score is scored by NAB, so the variants move what it reads:
the novelty's pattern table and its history. What the events alone read
(the window, the data points) is listed with its bytes only; judge it with
bench_detection.py.

Each variant's scores per series are cached in CACHE_DIR like the
candidates of ixo-nab --cross-validate, so a second run only scores.

  PYTHONPATH=python/src:build/pymodule python3 bench/bench_state_tradeoff.py CORPUS_DIR CACHE_DIR [--jobs J]"""
from __future__ import annotations

import argparse
from dataclasses import replace
from pathlib import Path

from ixotools.detect.method import AnomalyFinder, MethodSettings
from ixotools.nab.corpus import load_corpus
from ixotools.nab.cross_validation import run_candidates
from ixotools.nab.harness import run_series
from ixotools.nab.scoring import score_corpus

_BASE = MethodSettings()
# (what moved, settings, whether NAB sees the change)
VARIANTS = [
    ("defaults", _BASE, True),
    ("table 512 bits", replace(_BASE, novelty_table_bits=512), True),
    ("table 256 bits", replace(_BASE, novelty_table_bits=256), True),
    ("history 4, table 512 bits", replace(_BASE, novelty_history=4, novelty_table_bits=512), True),
    ("history 4, table 256 bits", replace(_BASE, novelty_history=4, novelty_table_bits=256), True),
    ("1 grid, table 512 bits", replace(_BASE, novelty_grids=1, novelty_table_bits=512), True),
    ("8 levels, table 512 bits", replace(_BASE, novelty_levels=8, novelty_table_bits=512), True),
    ("4 data points", replace(_BASE, points=4), False),
    ("window 32", replace(_BASE, window=32), False),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("corpus_dir", type=Path)
    parser.add_argument("cache_dir", type=Path)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()
    series = load_corpus(args.corpus_dir)
    scored = [(name, settings) for name, settings, seen in VARIANTS if seen]
    scores = run_candidates(series, [settings for _, settings in scored], args.cache_dir, args.jobs, run_series)
    figures = {name: score_corpus(series, s) for (name, _), s in zip(scored, scores, strict=True)}
    print(f"{'variant':28s} {'bytes':>6s} {'standard':>9s} {'low FP':>7s} {'low FN':>7s}")
    for name, settings, seen in VARIANTS:
        size = AnomalyFinder(settings).table.bytes_per_row
        if not seen:
            print(f"{name:28s} {size:6d} {'(not scored by NAB)':>25s}")
            continue
        r = figures[name]
        print(f"{name:28s} {size:6d} {r['standard'].normalised:9.2f} {r['reward_low_FP_rate'].normalised:7.2f} "
              f"{r['reward_low_FN_rate'].normalised:7.2f}")


if __name__ == "__main__":
    main()
