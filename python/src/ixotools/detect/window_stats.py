"""Robust statistics of many features' recent windows at once.

Each feature keeps its recent signals in one row of a ring (NaN where the
ring is not yet filled); the detector needs, per row, the median, the median
absolute deviation, the range and the finest step between the values. The
module's native loop gives them all from one sort of each row, without a
Python loop per feature and without the full-matrix sorts and temporaries a
numpy version would take every round. It reads the ring in place, only the
rows asked for, float64 or float32 (read exactly into float64), and writes
into arrays the caller may keep from round to round."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
import pyixo

Floats = npt.NDArray[np.float64]
Counts = npt.NDArray[np.int64]


@dataclass(frozen=True)
class WindowStats:
    count: Counts                   # filled entries per row
    median: Floats
    mad: Floats                     # median absolute deviation from the median
    low: Floats                     # smallest and largest entry (NaN for an empty row)
    high: Floats
    finest_step: Floats             # smallest gap between distinct entries (inf when there are fewer than two)
    distinct: Counts                # distinct entries per row

    @classmethod
    def empty(cls, rows: int) -> WindowStats:
        """Room for the statistics of this many rows, to be filled by
        window_stats(..., out=)."""
        return cls(np.empty(rows, np.int64), np.empty(rows), np.empty(rows), np.empty(rows), np.empty(rows),
                   np.empty(rows), np.empty(rows, np.int64))

    def head(self, rows: int) -> WindowStats:
        """The first rows of each column, as views: one buffer kept at the
        largest size serves every round."""
        return WindowStats(self.count[:rows], self.median[:rows], self.mad[:rows], self.low[:rows],
                           self.high[:rows], self.finest_step[:rows], self.distinct[:rows])


def window_stats(rings: npt.NDArray[np.floating], rows: npt.NDArray[np.intp] | None = None,
                 out: WindowStats | None = None) -> WindowStats:
    """Statistics of the non-NaN entries of the given rows of rings (every row
    when rows is None), written into out when given (one entry per row)."""
    if out is None:
        out = WindowStats.empty(len(rings) if rows is None else len(rows))
    pyixo.window_stats_into(rings, rows, out.count, out.median, out.mad, out.low, out.high, out.finest_step,
                            out.distinct)
    return out


def distinct_values(rings: npt.NDArray[np.floating], rows: npt.NDArray[np.intp] | None = None) -> Counts:
    """The number of distinct non-NaN entries of each row (of the given rows)."""
    return window_stats(rings, rows).distinct
