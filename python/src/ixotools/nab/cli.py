"""ixo-nab: the benchmark for streaming anomaly detection, run and scored.

  ixo-nab CORPUS_DIR --out RESULTS_DIR
      runs every series of the corpus through the detection service's method
      and writes RESULTS_DIR/ixo/<category>/ixo_<name>.csv;
  ixo-nab --score RESULTS_DIR CORPUS_DIR [--detector NAME]
      scores RESULTS_DIR/NAME/ (default ixo) against the corpus' windows and
      prints the three profiles and, per category, what they are made of;
  ixo-nab CORPUS_DIR --cross-validate CACHE_DIR [--budget N] [--seed S] [--jobs J]
      runs N candidate settings over every series (cached in CACHE_DIR) and
      scores each category with the settings and threshold chosen on the
      others (see cross_validation);
  ixo-nab CORPUS_DIR --robustness CACHE_DIR [--jobs J]
      runs the defaults at hash salts 0 to 3 and with their levels moved by
      two either way (cached in CACHE_DIR), and gives each variant's figures
      and their mean and spread over the salts (see robustness).

Rows are taken in file order; a series whose timestamps go back is said so,
one line per series, and counted in the summary."""
from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path

from ..detect.method import MethodSettings
from .corpus import DETECTOR_NAME, CorpusError, CorpusSeries, load_corpus, read_scores
from .cross_validation import (
    CHOOSING_PROFILE,
    CrossValidation,
    cross_validate,
    differences,
    draw_candidates,
    run_candidates,
)
from .robustness import VariantFigures, figures, salt_summary, variants
from .scoring import PROFILES, ProfileResult, normalised, score_corpus

DEFAULT_BUDGET = 24
MAX_BUDGET = 1000
MAX_JOBS = 64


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
    action.add_argument("--cross-validate", type=Path, metavar="CACHE_DIR",
                        help="choose the method's settings on all categories but one and score that one, in "
                             "turn; each candidate's scores per series are cached in CACHE_DIR")
    action.add_argument("--robustness", type=Path, metavar="CACHE_DIR",
                        help="score the defaults at hash salts 0 to 3 and with their levels moved by two, over "
                             "all series and cross-validated; each variant's scores are cached in CACHE_DIR")
    parser.add_argument("--detector", metavar="NAME",
                        help=f"with --score: the detector whose results to score (default {DETECTOR_NAME})")
    parser.add_argument("--budget", type=int, metavar="N",
                        help=f"with --cross-validate: candidate settings, the defaults included (default "
                             f"{DEFAULT_BUDGET}, at most {MAX_BUDGET})")
    parser.add_argument("--seed", type=int, metavar="S",
                        help="with --cross-validate: the seed the candidates are drawn with (default 0)")
    parser.add_argument("--jobs", type=int, metavar="J",
                        help="with --cross-validate or --robustness: processes running candidates at once "
                             "(default 1)")
    args = parser.parse_args(argv)
    if args.detector is not None and args.score is None:
        parser.error("--detector goes with --score")
    for option in ("budget", "seed"):
        if getattr(args, option) is not None and args.cross_validate is None:
            parser.error(f"--{option} goes with --cross-validate")
    if args.jobs is not None and args.cross_validate is None and args.robustness is None:
        parser.error("--jobs goes with --cross-validate or --robustness")
    if args.budget is not None and not 1 <= args.budget <= MAX_BUDGET:
        parser.error(f"--budget must lie in 1 to {MAX_BUDGET}, got {args.budget}")
    if args.jobs is not None and not 1 <= args.jobs <= MAX_JOBS:
        parser.error(f"--jobs must lie in 1 to {MAX_JOBS}, got {args.jobs}")
    if args.seed is not None and not 0 <= args.seed < 2**32:
        parser.error(f"--seed must lie in 0 to 2^32 - 1, got {args.seed}")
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


def _settings_text(settings: MethodSettings) -> str:
    changed = differences(settings)
    return ", ".join(f"{name.removeprefix('novelty_')}={value}" for name, value in changed.items()) or "defaults"


def cross_validation_table(result: CrossValidation, candidates: Sequence[MethodSettings],
                           defaults: dict[str, ProfileResult]) -> list[str]:
    lines = [f"{'profile':<20} {'cross-validated':>15} {'all, defaults':>14}"]
    for name, figure in result.pooled.items():
        lines.append(f"{name:<20} {figure:>15.2f} {defaults[name].normalised:>14.2f}")
    lines += ["", f"{CHOOSING_PROFILE.name}, per held-out category (its threshold chosen on the others):",
              (f"  {'held out':<24} {'chosen':>6} {'training':>8} {'held out':>8} {'raw':>8} {'TP':>4} {'FP':>5} "
               f"{'missed':>6}  settings")]
    for fold in result.folds:
        o = fold.outcomes[CHOOSING_PROFILE.name]
        (c,) = o.categories.values()
        text = f"{normalised(o.raw, o.null_raw, o.perfect_raw):.2f}" if o.perfect_raw > o.null_raw else "-"
        lines.append(f"  {fold.held_out:<24} {fold.chosen:>6} {fold.training_score:>8.2f} {text:>8} "
                     f"{o.raw:>8.3f} {c.tp:>4} {c.fp:>5} {c.missed:>6}  {_settings_text(candidates[fold.chosen])}")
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
    print("\n".join(out_of_order_lines(series) + score_table(results)))


def _cross_validate(corpus_dir: Path, cache_dir: Path, budget: int, seed: int, jobs: int) -> None:
    from .harness import run_series

    series = load_corpus(corpus_dir)
    candidates = draw_candidates(budget, seed)
    scores = run_candidates(series, candidates, cache_dir, jobs, run_series, _progress(cache_dir))
    try:
        result = cross_validate(series, scores)
        defaults = score_corpus(series, scores[0])
    except ValueError as e:
        raise CorpusError(str(e)) from None
    print(f"cross-validated on {corpus_dir}: {len(series)} series, {len(result.folds)} categories, "
          f"{len(candidates)} candidates drawn with seed {seed}; each category scored with the settings and "
          "thresholds chosen on the others")
    print("\n".join(out_of_order_lines(series) + cross_validation_table(result, candidates, defaults)))


def robustness_table(results: Sequence[VariantFigures]) -> list[str]:
    names = [p.name for p in PROFILES]

    def row(label: str, everything: Sequence[float], held_out: Sequence[float]) -> str:
        return f"{label:<14} " + " ".join(f"{x:>8.2f}" for x in (*everything, *held_out))

    lines = [f"{'':<14} {'all series, per profile':>26} {'cross-validated, per profile':>26}",
             f"{'variant':<14} " + " ".join(f"{n.removeprefix('reward_').removesuffix('_rate'):>8}"
                                            for n in names * 2)]
    lines += [row(r.variant.name, [r.all_series[n] for n in names], [r.cross_validated[n] for n in names])
              for r in results]
    for pick, what in enumerate(("mean", "spread")):
        lines.append(row(f"salts, {what}", [salt_summary(results, "all_series", n)[pick] for n in names],
                         [salt_summary(results, "cross_validated", n)[pick] for n in names]))
    return lines


def _robustness(corpus_dir: Path, cache_dir: Path, jobs: int) -> None:
    from .harness import run_series

    series = load_corpus(corpus_dir)
    moved = variants()
    scores = run_candidates(series, [v.settings for v in moved], cache_dir, jobs, run_series, _progress(cache_dir))
    try:
        results = figures(series, moved, scores)
    except ValueError as e:
        raise CorpusError(str(e)) from None
    print(f"robustness on {corpus_dir}: {len(series)} series, the defaults at salts 0 to 3 and with their levels "
          "moved; each cross-validated figure thresholds each category on the others")
    print("\n".join(out_of_order_lines(series) + robustness_table(results)))


def _progress(cache_dir: Path) -> Callable[[int, int], None]:
    started = time.monotonic()

    def report(done: int, total: int) -> None:
        if done == total or done % 50 == 0:
            print(f"{done} of {total} runs missing from {cache_dir} done, {time.monotonic() - started:.0f} s",
                  flush=True)
    return report


def out_of_order_lines(series: Sequence[CorpusSeries]) -> list[str]:
    """A line per series whose timestamps go back, and one summing them up (none when no series does)."""
    lines = [f"{s.name}: {s.out_of_order} row{'s' if s.out_of_order != 1 else ''} dated before the row above, "
             "taken in file order" for s in series if s.out_of_order]
    if lines:
        late = sum(s.out_of_order for s in series)
        lines.append(f"{late} row{'s' if late != 1 else ''} out of order in {len(lines)} series, "
                     "taken in file order")
    return lines


def _run(corpus_dir: Path, results_dir: Path) -> None:
    # Imported here: scoring needs no engine, so it runs where pyixo is not installed.
    from .harness import run_corpus

    started = time.monotonic()

    def report(series: CorpusSeries, path: Path) -> None:
        late = f", {series.out_of_order} out of order" if series.out_of_order else ""
        print(f"{path}  {len(series)} rows{late}, {time.monotonic() - started:.0f} s", flush=True)

    written, series = run_corpus(corpus_dir, results_dir, report)
    print("\n".join([*out_of_order_lines(series),
                     (f"{len(written)} series in {time.monotonic() - started:.0f} s; score them with "
                      f"ixo-nab --score {results_dir} {corpus_dir}")]))


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        if args.score is not None:
            _score(args.score, args.corpus_dir, args.detector or DETECTOR_NAME)
        elif args.robustness is not None:
            _robustness(args.corpus_dir, args.robustness, args.jobs or 1)
        elif args.cross_validate is not None:
            _cross_validate(args.corpus_dir, args.cross_validate, args.budget or DEFAULT_BUDGET, args.seed or 0,
                            args.jobs or 1)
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
