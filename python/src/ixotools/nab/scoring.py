"""The benchmark's scorer: a detector's per-row anomaly scores over a corpus
to a raw and a normalised score for each of the three profiles.

Rules (per profile, weights A_TP, A_FP, A_FN):
- rows of the probationary period are never detections, neither true nor
  false; a window none of whose later rows detects counts as missed, even a
  window lying wholly in that period (so it costs the null, the perfect and
  every other detector alike, and the normalised score does not move);
- a detection is a row scored at or above the threshold;
- a window's earliest detection is worth A_TP * sigma(p) / sigma(-1), with
  p = -(r - i + 1) / w for row i, the window's last row r and width w rows;
  later ones in it are worth nothing; a window without one costs -A_FN;
- a detection outside every window costs A_FP * sigma(q): sigma = -1 before
  the series' first window, else q = (i - r) / (w - 1) for the last window
  that ended before row i (a window of one row gives q = infinity, sigma = -1);
- sigma(x) = 2 / (1 + e^(5x)) - 1, and -1 for x > 3;
- one threshold per profile for the whole corpus, the one maximising the raw
  score (of equal best scores, the highest threshold); the normalised score
  is 100 (S - S_null) / (S_perfect - S_null), against the detector that
  never fires and the one firing at each window's first row and nowhere else.

The search is one sort of every scorable row of the corpus: each row's
contribution (a false positive's cost, or the gain a window makes when this
row becomes its earliest-worth detection) is placed at its score, and the
raw score at each distinct threshold is a cumulative sum read at the end of
that score's group. Scoring the 51-series corpus at three profiles takes a
fraction of a second, so that method research can score inside its loop."""
from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .corpus import CorpusSeries

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Profile:
    name: str
    tp: float  # weight of a detected window
    fp: float  # weight of a detection outside every window
    fn: float  # cost of a missed window


PROFILES = (Profile("standard", 1.0, 0.11, 1.0),
            Profile("reward_low_FP_rate", 1.0, 0.22, 1.0),
            Profile("reward_low_FN_rate", 1.0, 0.11, 2.0))


@dataclass(frozen=True)
class CategoryResult:
    raw: float
    tp: int      # windows detected
    fp: int      # detections outside every window
    missed: int  # windows without a detection


@dataclass(frozen=True)
class ProfileResult:
    profile: Profile
    threshold: float   # math.inf when never firing scores best
    raw: float
    null_raw: float
    perfect_raw: float
    normalised: float  # unrounded; the benchmark's tables show two decimals
    categories: dict[str, CategoryResult]


def scaled_sigmoid(x: FloatArray) -> FloatArray:
    # Clipped before exp: beyond 3 the value is -1 anyway, and infinity must not overflow.
    return np.where(x > 3.0, -1.0, 2.0 / (1.0 + np.exp(5.0 * np.minimum(x, 4.0))) - 1.0)


@dataclass(frozen=True, eq=False)
class ScorableRows:
    """The corpus' rows after each probationary period, concatenated, with
    what each would be worth as a detection; windows are numbered across the
    corpus, including those no scorable row reaches."""

    scores: FloatArray
    window: IntArray        # the row's window, -1 outside every window
    credit: FloatArray      # sigma(p) / sigma(-1) inside a window, else 0
    fp_cost: FloatArray     # sigma(q) (negative) outside every window, else 0
    first_row: npt.NDArray[np.bool_]  # the row starts its window
    category: IntArray      # the row's category, an index into categories
    window_category: IntArray
    categories: list[str]


def _series_weights(series: CorpusSeries) -> tuple[FloatArray, FloatArray, IntArray, npt.NDArray[np.bool_]]:
    """credit, fp_cost, local window number (-1 outside), first-row flag for
    every row of one series (the loop runs over windows, not rows)."""
    n = len(series)
    rows = np.arange(n, dtype=np.float64)
    credit = np.zeros(n)
    window = np.full(n, -1, dtype=np.int64)
    first_row = np.zeros(n, dtype=np.bool_)
    for k, (start, end) in enumerate(series.windows):
        width = end - start + 1
        inside = rows[start:end + 1]
        credit[start:end + 1] = scaled_sigmoid(-(end - inside + 1) / width) / scaled_sigmoid(np.array(-1.0))
        window[start:end + 1] = k
        first_row[start] = True
    ends = np.array([end for _, end in series.windows], dtype=np.int64)
    widths = np.array([end - start + 1 for start, end in series.windows], dtype=np.float64)
    before = np.searchsorted(ends, np.arange(n), side="left") - 1  # the last window ending before the row
    fp_cost = np.full(n, -1.0)
    after = before >= 0
    last = before[after]
    with np.errstate(divide="ignore"):
        distance = (rows[after] - ends[last]) / (widths[last] - 1.0)
    fp_cost[after] = scaled_sigmoid(distance)
    fp_cost[window >= 0] = 0.0
    return credit, fp_cost, window, first_row


def scorable_rows(series: Sequence[CorpusSeries], scores: Sequence[npt.ArrayLike]) -> ScorableRows:
    if len(series) != len(scores):
        raise ValueError(f"{len(scores)} score arrays for {len(series)} series")
    categories = sorted({s.category for s in series})
    category_of = {name: i for i, name in enumerate(categories)}
    parts: list[tuple[FloatArray, IntArray, FloatArray, FloatArray, npt.NDArray[np.bool_], IntArray]] = []
    window_category: list[int] = []
    for s, given in zip(series, scores, strict=True):
        row_scores = np.asarray(given, dtype=np.float64)
        if row_scores.shape != (len(s),):
            raise ValueError(f"{s.name}: {row_scores.shape} scores for {len(s)} rows")
        if not np.all(np.isfinite(row_scores)):
            raise ValueError(f"{s.name}: scores must be finite")
        credit, fp_cost, window, first_row = _series_weights(s)
        window = np.where(window >= 0, window + len(window_category), -1)
        window_category.extend([category_of[s.category]] * len(s.windows))
        kept = slice(s.probation, None)
        parts.append((row_scores[kept], window[kept], credit[kept], fp_cost[kept], first_row[kept],
                      np.full(len(s) - min(s.probation, len(s)), category_of[s.category], dtype=np.int64)))
    if not parts:
        raise ValueError("no series to score")
    columns = zip(*parts, strict=True)
    scores_, window_, credit_, fp_cost_, first_row_, category_ = (np.concatenate(column) for column in columns)
    return ScorableRows(scores=scores_, window=window_, credit=credit_, fp_cost=fp_cost_, first_row=first_row_,
                        category=category_, window_category=np.array(window_category, dtype=np.int64),
                        categories=categories)


def best_threshold(rows: ScorableRows, profile: Profile) -> float:
    """The threshold maximising the corpus' raw score (math.inf: never firing)."""
    inside = rows.window >= 0
    # Within each window, in falling score order, how much the window's worth
    # rises as each row joins the detections: the first lifts it from -A_FN,
    # later ones only if they come earlier in the window (higher credit).
    by_window = np.flatnonzero(inside)[np.lexsort((-rows.scores[inside], rows.window[inside]))]
    group = rows.window[by_window].astype(np.float64)
    # An offset per window larger than any credit keeps the running maximum from crossing windows.
    best_so_far = np.maximum.accumulate(rows.credit[by_window] + 2.0 * group) - 2.0 * group
    starts = np.ones(len(by_window), dtype=np.bool_)
    starts[1:] = rows.window[by_window][1:] != rows.window[by_window][:-1]
    rise = np.diff(best_so_far, prepend=0.0)
    rise[starts] = best_so_far[starts]
    gain = profile.fp * rows.fp_cost
    gain[by_window] = profile.tp * rise + profile.fn * starts
    order = np.argsort(-rows.scores, kind="stable")
    falling = rows.scores[order]
    totals = np.cumsum(gain[order])
    group_ends = np.flatnonzero(np.append(falling[1:] != falling[:-1], True))
    candidates = np.concatenate(([0.0], totals[group_ends]))
    best = int(np.argmax(candidates))  # the first of equal bests: the highest threshold
    return math.inf if best == 0 else float(falling[group_ends[best - 1]])


def outcome(rows: ScorableRows, detected: npt.NDArray[np.bool_], profile: Profile) -> dict[str, CategoryResult]:
    """Per category, what the given detections are worth."""
    windows = len(rows.window_category)
    hits = detected & (rows.window >= 0)
    earliest = np.full(windows, -np.inf)
    np.maximum.at(earliest, rows.window[hits], rows.credit[hits])
    found = np.isfinite(earliest)
    count = len(rows.categories)
    false = detected & (rows.window < 0)
    tp = np.bincount(rows.window_category[found], minlength=count)
    missed = np.bincount(rows.window_category[~found], minlength=count)
    fp = np.bincount(rows.category[false], minlength=count)
    raw = (profile.tp * np.bincount(rows.window_category, weights=np.where(found, earliest, 0.0), minlength=count)
           - profile.fn * missed
           + profile.fp * np.bincount(rows.category[false], weights=rows.fp_cost[false], minlength=count))
    return {name: CategoryResult(float(raw[i]), int(tp[i]), int(fp[i]), int(missed[i]))
            for i, name in enumerate(rows.categories)}


def _total(results: dict[str, CategoryResult]) -> float:
    return math.fsum(r.raw for r in results.values())


def restrict(rows: ScorableRows, categories: Sequence[str]) -> ScorableRows:
    """The rows and windows of the given categories only (numbered anew),
    as if the corpus held nothing else."""
    kept = sorted(set(categories) & set(rows.categories))
    renumber = np.full(len(rows.categories), -1, dtype=np.int64)
    renumber[[rows.categories.index(c) for c in kept]] = np.arange(len(kept))
    row_kept = renumber[rows.category] >= 0
    window_kept = renumber[rows.window_category] >= 0
    window_number = np.cumsum(window_kept) - 1
    window = rows.window[row_kept]
    return ScorableRows(scores=rows.scores[row_kept],
                        window=np.where(window >= 0, window_number[np.maximum(window, 0)], -1),
                        credit=rows.credit[row_kept], fp_cost=rows.fp_cost[row_kept],
                        first_row=rows.first_row[row_kept], category=renumber[rows.category[row_kept]],
                        window_category=renumber[rows.window_category[window_kept]], categories=kept)


@dataclass(frozen=True)
class Outcome:
    """What detections at one threshold are worth, beside the null and perfect detectors' worth."""
    threshold: float
    categories: dict[str, CategoryResult]
    raw: float
    null_raw: float
    perfect_raw: float


def outcome_at(rows: ScorableRows, profile: Profile, threshold: float) -> Outcome:
    categories = outcome(rows, rows.scores >= threshold, profile)
    null_raw = _total(outcome(rows, np.zeros(len(rows.scores), dtype=np.bool_), profile))
    perfect_raw = _total(outcome(rows, rows.first_row, profile))
    return Outcome(threshold, categories, _total(categories), null_raw, perfect_raw)


def score_profile(rows: ScorableRows, profile: Profile) -> ProfileResult:
    if not len(rows.window_category):
        raise ValueError("the corpus has no anomaly windows: there is nothing to normalise against")
    o = outcome_at(rows, profile, best_threshold(rows, profile))
    return ProfileResult(profile=profile, threshold=o.threshold, raw=o.raw, null_raw=o.null_raw,
                         perfect_raw=o.perfect_raw, normalised=normalised(o.raw, o.null_raw, o.perfect_raw),
                         categories=o.categories)


def normalised(raw: float, null_raw: float, perfect_raw: float) -> float:
    """A raw score on the scale from never firing (0) to perfect (100)."""
    if perfect_raw <= null_raw:
        raise ValueError("every window lies in a probationary period: there is nothing to normalise against")
    return 100.0 * (raw - null_raw) / (perfect_raw - null_raw)


def score_corpus(series: Sequence[CorpusSeries], scores: Sequence[npt.ArrayLike],
                 profiles: Sequence[Profile] = PROFILES) -> dict[str, ProfileResult]:
    """Profile name -> its result, for one anomaly-score array per series
    (one score per row, in the series' order)."""
    rows = scorable_rows(series, scores)
    return {profile.name: score_profile(rows, profile) for profile in profiles}
