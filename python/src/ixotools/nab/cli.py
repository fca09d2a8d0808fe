"""ixo-nab: the benchmark for streaming anomaly detection, run and scored.

  ixo-nab CORPUS_DIR --out RESULTS_DIR
      runs every series of the corpus through the detection service's method
      and writes RESULTS_DIR/ixo/<category>/ixo_<name>.csv;
  ixo-nab --score RESULTS_DIR CORPUS_DIR [--detector NAME]
      scores RESULTS_DIR/NAME/ (default ixo) against the corpus' windows and
      prints the three profiles and, per category, what they are made of."""
from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Sequence
from pathlib import Path

from .corpus import DETECTOR_NAME, CorpusError, CorpusSeries, load_corpus, read_scores
from .scoring import ProfileResult, score_corpus


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ixo-nab",
        description="Runs the detection service's method over a benchmark corpus (a folder holding "
                    "data/<category>/<name>.csv series and, optionally, labels/combined_windows.json), one round "
                    "per row, writing each row's anomaly score; or scores a detector's results against the "
                    "corpus' anomaly windows in the benchmark's three profiles.",
        epilog="Exit status: 0 done; 1 a corpus or results folder that cannot be read or scored; 2 a usage error.")
    parser.add_argument("corpus_dir", type=Path, metavar="CORPUS_DIR",
                        help="the corpus folder: data/<category>/<name>.csv (timestamp,value) and the windows")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--out", type=Path, metavar="RESULTS_DIR",
                        help=f"run the method and write RESULTS_DIR/{DETECTOR_NAME}/<category>/"
                             f"{DETECTOR_NAME}_<name>.csv (timestamp,value,anomaly_score,label)")
    action.add_argument("--score", type=Path, metavar="RESULTS_DIR",
                        help="score RESULTS_DIR/NAME/<category>/NAME_<name>.csv (its timestamp and "
                             "anomaly_score columns)")
    parser.add_argument("--detector", metavar="NAME",
                        help=f"with --score: the detector whose results to score (default {DETECTOR_NAME})")
    args = parser.parse_args(argv)
    if args.detector is not None and args.score is None:
        parser.error("--detector goes with --score")
    if args.detector is not None and (not args.detector or "/" in args.detector):
        parser.error(f"--detector names a folder of RESULTS_DIR, got {args.detector!r}")
    return args


def _threshold_text(threshold: float) -> str:
    return "never" if math.isinf(threshold) else f"{threshold:.6g}"


def score_table(results: dict[str, ProfileResult]) -> list[str]:
    lines = [f"{'profile':<20} {'threshold':>10} {'raw score':>10} {'normalized':>10}"]
    for name, r in results.items():
        lines.append(f"{name:<20} {_threshold_text(r.threshold):>10} {r.raw:>10.3f} {r.normalised:>10.2f}")
    for name, r in results.items():
        lines += ["", f"{name}: per category",
                  f"  {'category':<24} {'raw score':>10} {'TP':>5} {'FP':>6} {'missed':>6}"]
        for category, c in r.categories.items():
            lines.append(f"  {category:<24} {c.raw:>10.3f} {c.tp:>5} {c.fp:>6} {c.missed:>6}")
    return lines


def _score(results_dir: Path, corpus_dir: Path, detector: str) -> None:
    series = load_corpus(corpus_dir)
    scores = [read_scores(results_dir, detector, s) for s in series]
    try:
        results = score_corpus(series, scores)
    except ValueError as e:  # a corpus without windows: nothing to normalise against
        raise CorpusError(str(e)) from None
    windows = sum(len(s.windows) for s in series)
    print(f"detector {detector} on {corpus_dir}: {len(series)} series, {windows} windows")
    print("\n".join(score_table(results)))


def _run(corpus_dir: Path, results_dir: Path) -> None:
    # Imported here: scoring needs no engine, so it runs where pyixo is not installed.
    from .harness import run_corpus

    started = time.monotonic()

    def report(series: CorpusSeries, path: Path) -> None:
        print(f"{path}  {len(series)} rows, {time.monotonic() - started:.0f} s", flush=True)

    written = run_corpus(corpus_dir, results_dir, report)
    print(f"{len(written)} series in {time.monotonic() - started:.0f} s; score them with "
          f"ixo-nab --score {results_dir} {corpus_dir}")


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        if args.score is not None:
            _score(args.score, args.corpus_dir, args.detector or DETECTOR_NAME)
        else:
            _run(args.corpus_dir, args.out)
    except CorpusError as e:
        print(f"ixo-nab: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"ixo-nab: {e.filename or ''}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
