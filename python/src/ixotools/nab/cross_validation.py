"""Cross-validated figures: how well the method's settings, chosen by a
procedure rather than by hand, carry over to series they were not chosen on.

The procedure: a fixed number of candidate settings (the defaults first, the
rest drawn with a fixed seed from SEARCH_SPACE, each field independently)
are each run once over every series of the corpus; their per-row scores are
cached on disk (one file per candidate and series, in a folder named by
the settings and the text of the code the scores come from), so a second
run, or a larger budget, only runs what is missing. Then, in turn, each category is
held out: the candidate with the best standard score on the other
categories is chosen, and for each profile the threshold that maximises
the raw score on those other categories (not on the held-out one: choosing
it there would be tuning on the test) decides the held-out category's
detections. The headline figure pools the held-out raw scores of every fold
and normalises them against the null and perfect detectors of the whole
corpus, so each series is scored exactly once, by settings and a threshold
chosen without it."""
from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor
from dataclasses import asdict, dataclass, fields, replace
from multiprocessing import get_context
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ..detect.method import MethodSettings
from .corpus import CorpusError, CorpusSeries
from .scoring import (
    PROFILES,
    Outcome,
    Profile,
    best_threshold,
    normalised,
    outcome_at,
    restrict,
    scorable_rows,
    score_profile,
)

FloatArray = npt.NDArray[np.float64]

# The fields the search may change, and the values it picks among: only the
# graded score's, since events do not enter the benchmark. The table's bits
# and the history are held at today's so the state per feature cannot grow.
SEARCH_SPACE: dict[str, tuple[float, ...]] = {
    "novelty_levels": (6, 8, 10, 12, 16),
    "novelty_grids": (1, 2),
    "novelty_history": (4, 5, 6),
    "novelty_range_scale": (0.03, 0.1, 0.3),
    "novelty_rarity_fade": (0.0003, 0.001, 0.003),
    "novelty_rarity_warm_up": (10, 20, 50, 100),
    "novelty_damp_halflife": (10.0, 20.0, 40.0),
}
CHOOSING_PROFILE = PROFILES[0]  # candidates are compared on the standard profile

Runner = Callable[[CorpusSeries, MethodSettings], FloatArray]


def draw_candidates(budget: int, seed: int, space: dict[str, tuple[float, ...]] | None = None) -> list[MethodSettings]:
    """The defaults, then distinct draws from the space, budget in all (fewer
    only when the space holds fewer distinct settings)."""
    space = SEARCH_SPACE if space is None else space
    if budget < 1:
        raise ValueError("the budget must allow at least one candidate")
    types = {f.name: type(getattr(MethodSettings(), f.name)) for f in fields(MethodSettings)}
    unknown = sorted(set(space) - set(types))
    if unknown:
        raise ValueError(f"the search space names no setting {', '.join(unknown)}")
    candidates = [MethodSettings()]
    rng = np.random.default_rng(seed)
    # The space's settings, and the defaults if the space does not hold them.
    most = int(np.prod([len(choices) for choices in space.values()])) + 1
    # Draws that repeat a candidate are redrawn, a bounded number of times.
    for _ in range(100 * budget):
        if len(candidates) >= min(budget, most):
            break
        drawn = {name: types[name](choices[int(rng.integers(len(choices)))]) for name, choices in space.items()}
        candidate = replace(MethodSettings(), **drawn)
        if candidate not in candidates:
            candidates.append(candidate)
    return candidates


def differences(settings: MethodSettings) -> dict[str, object]:
    """The fields that differ from the defaults."""
    defaults = MethodSettings()
    return {f.name: getattr(settings, f.name) for f in fields(settings)
            if getattr(settings, f.name) != getattr(defaults, f.name)}


def _method_code() -> bytes:
    """The text of the code a score depends on: a cache made by other code is no cache of this."""
    from ..detect import method, novelty, window_stats
    from . import harness, series_telemetry
    return b"".join(Path(str(m.__file__)).read_bytes() for m in (method, novelty, window_stats, harness,
                                                                  series_telemetry))


def candidate_key(settings: MethodSettings) -> str:
    """A name for the candidate's cache folder, the same for the same settings and code."""
    digest = hashlib.sha256(json.dumps(asdict(settings), sort_keys=True).encode())
    digest.update(_method_code())
    return digest.hexdigest()[:16]


def _cache_path(folder: Path, series: CorpusSeries) -> Path:
    return folder / f"{series.name.removesuffix('.csv')}.npy"


def _run_and_store(runner: Runner, series: CorpusSeries, settings: MethodSettings, path: Path) -> None:
    scores = runner(series, settings)
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(f".{path.name}.{os.getpid()}")
    with partial.open("wb") as f:
        np.save(f, scores)
    partial.replace(path)  # a run cut short leaves no half-written cache


def _read_cached(path: Path, series: CorpusSeries) -> FloatArray:
    try:
        scores = np.load(path)
    except (OSError, ValueError) as e:
        raise CorpusError(f"{path}: not a cached score array ({e}); remove it to run it again") from None
    if scores.shape != (len(series),):
        raise CorpusError(f"{path}: {scores.shape} scores where {series.name} has {len(series)} rows; "
                          "remove it to run it again")
    return np.asarray(scores, dtype=np.float64)


def run_candidates(series: Sequence[CorpusSeries], candidates: Sequence[MethodSettings], cache_dir: Path,
                   jobs: int, runner: Runner, report: Callable[[int, int], None] = lambda done, total: None,
                   ) -> list[list[FloatArray]]:
    """Per candidate, the scores of every series, run where the cache lacks
    them (in `jobs` processes; the runner must be a module-level function).
    report(done, total) follows the runs."""
    # Named once: code changed while the runs go on must not rename what they wrote.
    folders = [cache_dir / candidate_key(settings) for settings in candidates]
    for settings, folder in zip(candidates, folders, strict=True):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "settings.json").write_text(json.dumps(asdict(settings), sort_keys=True) + "\n")
    missing = [(s, c, _cache_path(folder, s)) for c, folder in zip(candidates, folders, strict=True) for s in series
               if not _cache_path(folder, s).is_file()]
    # The longest series first, so that no process is left with one at the end.
    missing.sort(key=lambda job: -len(job[0]))
    if jobs <= 1:
        for done, (s, c, path) in enumerate(missing, 1):
            _run_and_store(runner, s, c, path)
            report(done, len(missing))
    elif missing:
        with ProcessPoolExecutor(max_workers=jobs, mp_context=get_context("spawn")) as pool:
            futures = [pool.submit(_run_and_store, runner, s, c, path) for s, c, path in missing]
            for done, future in enumerate(futures, 1):
                future.result()
                report(done, len(missing))
    return [[_read_cached(_cache_path(folder, s), s) for s in series] for folder in folders]


@dataclass(frozen=True)
class Fold:
    held_out: str
    chosen: int                   # the candidate chosen on the other categories
    training_score: float         # its standard score there
    outcomes: dict[str, Outcome]  # per profile, the held-out category at the training threshold


@dataclass(frozen=True)
class CrossValidation:
    folds: list[Fold]
    pooled: dict[str, float]      # per profile, the held-out results pooled and normalised


def cross_validate(series: Sequence[CorpusSeries], scores: Sequence[Sequence[npt.ArrayLike]],
                   profiles: Sequence[Profile] = PROFILES) -> CrossValidation:
    """Holds out each category in turn (see the module's text); scores holds
    one list of per-series score arrays per candidate."""
    rows = [scorable_rows(series, candidate) for candidate in scores]
    categories = rows[0].categories
    if len(categories) < 2:
        raise ValueError("cross-validation needs at least two categories")
    folds = []
    for held_out in categories:
        others = [c for c in categories if c != held_out]
        training = [restrict(r, others) for r in rows]
        if not len(training[0].window_category):
            raise ValueError(f"without {held_out}, the corpus has no anomaly windows to choose settings on")
        standing = [score_profile(t, CHOOSING_PROFILE).normalised for t in training]
        chosen = int(np.argmax(standing))  # the first of equal bests: the defaults before any draw
        held = restrict(rows[chosen], [held_out])
        outcomes = {p.name: outcome_at(held, p, best_threshold(training[chosen], p)) for p in profiles}
        folds.append(Fold(held_out, chosen, standing[chosen], outcomes))
    pooled = {p.name: normalised(sum(f.outcomes[p.name].raw for f in folds),
                                 sum(f.outcomes[p.name].null_raw for f in folds),
                                 sum(f.outcomes[p.name].perfect_raw for f in folds)) for p in profiles}
    return CrossValidation(folds, pooled)
