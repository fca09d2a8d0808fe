"""Per-feature data that a detection process keeps beside the engine, indexed
like the engine's features: the previous value, the growth summed over the
replay and the first and last timestamps.

New features only ever take the next indices, so between vacuums the arrays
grow at the end; a vacuum renumbers the survivors densely and hands back a
mask of the old indices, by which the arrays are cut down to match again.
"""
from __future__ import annotations

import numpy as np
import numpy.typing as npt


class FeatureTracker:
    def __init__(self) -> None:
        self.previous = np.zeros(0, np.uint64)
        self.growth = np.zeros(0, np.uint64)
        self.first_seen = np.zeros(0, np.uint64)
        self.last_seen = np.zeros(0, np.uint64)

    def __len__(self) -> int:
        return len(self.previous)

    def observe(self, values: npt.NDArray[np.uint64], timestamps: npt.NDArray[np.uint64]) -> None:
        """Takes the engine's current value and timestamp arrays. Growth counts
        only rises: a counter that went down was cleared, and its fall is not
        activity."""
        known = len(self.previous)
        if len(values) < known:
            raise RuntimeError(f"the engine has {len(values)} features, fewer than the {known} tracked "
                               "without a vacuum in between")
        rise = values[:known] > self.previous
        self.growth[rise] += values[:known][rise] - self.previous[rise]
        self.previous = values.copy()
        self.growth = np.concatenate([self.growth, np.zeros(len(values) - known, np.uint64)])
        self.first_seen = np.concatenate([self.first_seen, timestamps[known:]])
        self.last_seen = timestamps.copy()

    def realign(self, mask: bytes | bytearray) -> None:
        """Keeps the entries whose mask byte is 1, as the vacuum kept the
        features. The mask may cover features created since the last look
        (they come after every tracked one and are tracked from the next)."""
        keep = np.frombuffer(bytes(mask), np.uint8).astype(bool)
        if len(keep) < len(self.previous):
            raise RuntimeError(f"vacuum mask covers {len(keep)} features, {len(self.previous)} are tracked")
        keep = keep[:len(self.previous)]
        for name in ("previous", "growth", "first_seen", "last_seen"):
            setattr(self, name, getattr(self, name)[keep])

    def busiest(self, count: int) -> list[int]:
        """Indices of the features that grew most, largest first; ties go to the lower index."""
        order = np.lexsort((np.arange(len(self.growth)), ~self.growth))
        return [int(i) for i in order[:count] if self.growth[i] > 0]

    def rate_per_second(self, index: int) -> float:
        span_ms = int(self.last_seen[index]) - int(self.first_seen[index])
        return int(self.growth[index]) * 1000.0 / span_ms if span_ms > 0 else 0.0
