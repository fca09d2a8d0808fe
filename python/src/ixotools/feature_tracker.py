"""Per-feature data that a detection process keeps beside the engine, indexed
like the engine's features: the previous value, the growth summed over the
replay and the first and last timestamps.

New features only ever take the next indices, so between vacuums the rows
grow at the end; a vacuum renumbers the survivors densely and hands back a
mask of the old indices, by which the table keeps its rows.
"""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .feature_table import Column, FeatureTable


class FeatureTracker:
    def __init__(self) -> None:
        self.table = FeatureTable({
            "previous": Column(np.uint64),
            "growth": Column(np.uint64),
            "first_seen": Column(np.uint64),
            "last_seen": Column(np.uint64),
        })

    def __len__(self) -> int:
        return len(self.table)

    def observe(self, values: npt.NDArray[np.uint64], timestamps: npt.NDArray[np.uint64]) -> None:
        """Takes the engine's current value and timestamp arrays. Growth counts
        only rises: a counter that went down was cleared, and its fall is not
        activity."""
        t, known = self.table, len(self.table)
        if len(values) < known:
            raise RuntimeError(f"the engine has {len(values)} features, fewer than the {known} tracked "
                               "without a vacuum in between")
        rise = values[:known] > t.previous
        t.growth[rise] += values[:known][rise] - t.previous[rise]
        t.grow(len(values) - known)
        t.previous = values
        t.first_seen[known:] = timestamps[known:]
        t.last_seen = timestamps

    def realign(self, mask: bytes | bytearray) -> None:
        """Follows the vacuum's mask (see FeatureTable.keep)."""
        self.table.keep(mask)

    def busiest(self, count: int) -> list[int]:
        """Indices of the features that grew most, largest first; ties go to the lower index."""
        order = np.lexsort((np.arange(len(self.table.growth)), ~self.table.growth))
        return [int(i) for i in order[:count] if self.table.growth[i] > 0]

    def rate_per_second(self, index: int) -> float:
        span_ms = int(self.table.last_seen[index]) - int(self.table.first_seen[index])
        return int(self.table.growth[index]) * 1000.0 / span_ms if span_ms > 0 else 0.0
