"""The detectors the service can run each round: the reference method, or a
user's function (ixotools.detector's protocol). Both give the service the
same Findings, so that their events are published and traced alike."""
from __future__ import annotations

import math
from typing import Protocol

import numpy as np

from ..detector import DetectorFailed, DetectorFunction
from ..driver import Round
from .method import AnomalyFinder, Finding, MethodSettings


class RoundDetector(Protocol):
    def realign(self, mask: bytes | bytearray) -> None:
        """Follows a vacuum (see ixotools.driver.FeatureState)."""

    def clock_was_set(self) -> None:
        """The device's clock moved: the time between two samples across it is no time that passed."""

    def findings(self, closed: Round) -> list[Finding]: ...


class ReferenceDetector:
    def __init__(self, settings: MethodSettings | None = None) -> None:
        self.finder = AnomalyFinder(settings)

    def realign(self, mask: bytes | bytearray) -> None:
        self.finder.realign(mask)

    def clock_was_set(self) -> None:
        self.finder.clock_was_set()

    def findings(self, closed: Round) -> list[Finding]:
        # Values and timestamps only: the driver realigns the finder at every
        # vacuum and clear, the only renumberings, so it needs no names to
        # follow the store, and an event names its features through the
        # engine. A million names would cost more than the round's values.
        values, timestamps = closed.readings()
        return self.finder.observe(values, timestamps)


class UserDetector:
    """A user's function; it keeps whatever state it wants itself, and its
    findings' data point is the feature's value at the round."""

    def __init__(self, function: DetectorFunction) -> None:
        self.function = function

    def realign(self, mask: bytes | bytearray) -> None:
        pass  # the snapshot it gets is already renumbered

    def clock_was_set(self) -> None:
        pass

    def findings(self, closed: Round) -> list[Finding]:
        s = closed.snapshot
        try:
            found = self.function(s)
            return [self._finding(item, len(s), s.values, s.timestamps) for item in found or ()]
        except Exception as e:
            raise DetectorFailed(closed.number, e) from e

    @staticmethod
    def _finding(item: object, features: int, values: np.ndarray, timestamps: np.ndarray) -> Finding:
        if isinstance(item, Finding):
            return item
        index, kind, explanation = (getattr(item, name) for name in ("index", "kind", "explanation"))
        if isinstance(index, bool) or not isinstance(index, (int, np.integer)) or not 0 <= index < features:
            raise ValueError(f"a finding's index must be a feature's index (0 to {features - 1}), got {index!r}")
        if not isinstance(kind, str) or not kind or not isinstance(explanation, str):
            raise ValueError(f"a finding's kind must be a text that is not empty and its explanation a text, "
                             f"got {kind!r} and {explanation!r}")
        i = int(index)
        value = float(values[i])
        return Finding(i, kind, bool(getattr(item, "counter", False)), value, math.nan, 0.0,
                       float(getattr(item, "score", 0.0)), explanation, values[i:i + 1].copy(),
                       timestamps[i:i + 1].copy())
