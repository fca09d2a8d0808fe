"""Robust statistics of many features' recent windows at once.

Each feature keeps its recent signals in one row of a ring (NaN where the
ring is not yet filled); the detector needs, per row, the median, the median
absolute deviation, the range and the finest step between the values. One
sort of the whole matrix gives them all, so a round costs a few numpy calls
whatever the number of features, and no Python loop per feature."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]


def _middle(ordered: Floats, count: npt.NDArray[np.int64]) -> Floats:
    """The median of each row's first count entries of an ordered matrix
    (NaN for an empty row)."""
    last = ordered.shape[1] - 1
    low = np.take_along_axis(ordered, np.clip((count - 1) // 2, 0, last)[:, None], 1)[:, 0]
    high = np.take_along_axis(ordered, np.clip(count // 2, 0, last)[:, None], 1)[:, 0]
    return np.where(count > 0, (low + high) / 2, np.nan)


@dataclass(frozen=True)
class WindowStats:
    count: npt.NDArray[np.int64]   # filled entries per row
    median: Floats
    mad: Floats                     # median absolute deviation from the median
    low: Floats                     # smallest and largest entry (NaN for an empty row)
    high: Floats
    finest_step: Floats             # smallest gap between distinct entries (inf when there are fewer than two)


def window_stats(rings: Floats) -> WindowStats:
    """Statistics of each row's non-NaN entries."""
    count = np.count_nonzero(~np.isnan(rings), axis=1).astype(np.int64)
    ordered = np.sort(rings, axis=1)  # NaN sorts last
    median = _middle(ordered, count)
    mad = _middle(np.sort(np.abs(rings - median[:, None]), axis=1), count)
    last = np.clip(count - 1, 0, None)[:, None]
    high = np.where(count > 0, np.take_along_axis(ordered, last, 1)[:, 0], np.nan)
    gaps = np.diff(ordered, axis=1)
    finest = np.min(np.where(gaps > 0, gaps, np.inf), axis=1, initial=np.inf)
    return WindowStats(count, median, mad, ordered[:, 0] if rings.shape[1] else median, high, finest)


def distinct_values(rings: Floats) -> npt.NDArray[np.int64]:
    """The number of distinct non-NaN entries of each row (asked of the few
    rows that need it: it takes a sort of its own)."""
    ordered = np.sort(rings, axis=1)
    changes = np.count_nonzero(np.diff(ordered, axis=1) > 0, axis=1)  # NaN gaps compare false
    distinct: npt.NDArray[np.int64] = (changes + ~np.isnan(ordered[:, 0])).astype(np.int64)
    return distinct
