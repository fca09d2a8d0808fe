"""The window statistics as numpy computes them, by two sorts of the whole
matrix (NaN sorts last): the yardstick of bench_window_stats.py, and the
reference the native loop is tested against (tests/python/test_window_stats.py)."""
from __future__ import annotations

import numpy as np

from ixotools.detect.window_stats import WindowStats


def _middle(ordered: np.ndarray, count: np.ndarray) -> np.ndarray:
    """The median of each row's first count entries of an ordered matrix
    (NaN for an empty row)."""
    last = ordered.shape[1] - 1
    low = np.take_along_axis(ordered, np.clip((count - 1) // 2, 0, last)[:, None], 1)[:, 0]
    high = np.take_along_axis(ordered, np.clip(count // 2, 0, last)[:, None], 1)[:, 0]
    return np.where(count > 0, (low + high) / 2, np.nan)


def numpy_window_stats(rings: np.ndarray) -> WindowStats:
    """Statistics of each row's non-NaN entries (rings of at least one column)."""
    count = np.count_nonzero(~np.isnan(rings), axis=1).astype(np.int64)
    ordered = np.sort(rings, axis=1)
    median = _middle(ordered, count)
    mad = _middle(np.sort(np.abs(rings - median[:, None]), axis=1), count)
    last = np.clip(count - 1, 0, None)[:, None]
    high = np.where(count > 0, np.take_along_axis(ordered, last, 1)[:, 0], np.nan)
    gaps = np.diff(ordered, axis=1)
    finest = np.min(np.where(gaps > 0, gaps, np.inf), axis=1, initial=np.inf)
    distinct = (np.count_nonzero(gaps > 0, axis=1) + ~np.isnan(ordered[:, 0])).astype(np.int64)  # NaN gaps: False
    return WindowStats(count, median, mad, ordered[:, 0], high, finest, distinct)
