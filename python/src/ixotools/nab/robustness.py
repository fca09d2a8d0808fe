"""How much the method's figure rests on chance choices: the same method
scored with its hash salt moved (0 to 3) and its levels moved by two either
way. A figure that swings with the salt, which changes nothing but which
patterns share a bit of the table, says little about unseen series; one
that holds is likelier to carry over.

Each variant is run once over every series (cached like the candidates of
cross-validation) and given two figures per profile: over all series, with
the threshold chosen on them all, and cross-validated with its own settings
(each category thresholded on the others, see cross_validation). The mean
and spread (largest less smallest) are taken over the salts."""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np
import numpy.typing as npt

from ..detect.method import MethodSettings
from .corpus import CorpusSeries
from .cross_validation import cross_validate
from .scoring import PROFILES, Profile, score_corpus

SALTS = (0, 1, 2, 3)
LEVEL_STEP = 2


@dataclass(frozen=True)
class Variant:
    name: str                          # what moved, as in "salt 1" or "levels 8"
    settings: MethodSettings
    salted: bool                       # one of the salts, the base included


def variants(base: MethodSettings | None = None) -> list[Variant]:
    """The base at each salt, then at its levels less and more LEVEL_STEP
    (where the method allows as many levels)."""
    base = base or MethodSettings()
    moved = [Variant(f"salt {salt}", replace(base, novelty_seed=salt), True) for salt in SALTS]
    for levels in (base.novelty_levels - LEVEL_STEP, base.novelty_levels + LEVEL_STEP):
        try:
            moved.append(Variant(f"levels {levels}", replace(base, novelty_levels=levels), False))
        except ValueError:
            continue  # beyond the levels the method takes
    return moved


@dataclass(frozen=True)
class VariantFigures:
    variant: Variant
    all_series: dict[str, float]       # per profile, normalised, threshold chosen on every series
    cross_validated: dict[str, float]  # per profile, pooled over the held-out categories


def figures(series: Sequence[CorpusSeries], variant_list: Sequence[Variant],
            scores: Sequence[Sequence[npt.ArrayLike]], profiles: Sequence[Profile] = PROFILES,
            ) -> list[VariantFigures]:
    """Both figures of each variant; scores holds one list of per-series score arrays per variant."""
    out = []
    for variant, candidate in zip(variant_list, scores, strict=True):
        everything = score_corpus(series, candidate, profiles)
        held_out = cross_validate(series, [candidate], profiles)
        out.append(VariantFigures(variant, {name: r.normalised for name, r in everything.items()},
                                  held_out.pooled))
    return out


def salt_summary(results: Sequence[VariantFigures], which: str, profile: str) -> tuple[float, float]:
    """Mean and spread over the salts of one figure ("all_series" or "cross_validated") of one profile."""
    values = np.array([getattr(r, which)[profile] for r in results if r.variant.salted])
    if not len(values):
        raise ValueError("no salted variant to summarise")
    return float(values.mean()), float(np.ptp(values))
