"""The reference detector's method: robust statistics per feature, simple
enough that an operator can follow why an event fired.

Each round every feature that got a new sample gives one signal value:
- a counter (a feature whose values never fell during its first
  `min_history` samples) gives its rate, the increase per second since its
  previous sample;
- any other feature (a gauge) gives its value.
A feature fires when its new signal lies far from what its own recent past
makes normal: the robust z-score |x - median| / scale over the last `window`
signals exceeds `threshold` and the signal leaves the range of those
signals (widened by `range_margin` x its width: bursty series have rare big
moves that the MAD does not see), scale being 1.4826 x the median absolute
deviation (MAD), which estimates the standard deviation of well-behaved data
without being dragged by the outliers being looked for. A near-constant or
coarse series has a MAD of about 0, and a tiny wobble must not count as a
huge z, so the scale is never less than `relative_floor` x |median|, nor
than the series' own graininess: for a counter the square root of the
events it counts in a step (random arrivals vary that much), for a gauge the
smallest gap between the values it took.

A series is classified once it has `min_history` samples and has moved:
a counter if it never fell, else a gauge. Besides the z-score, two kinds of
finding need no statistics:
- an active counter (median rate above 0) that falls below half its value
  has been reset (or wrapped); a "counter" that falls otherwise was a gauge
  all along and is judged as one from then on;
- a gauge that moved in most of its samples and then repeats its value for
  at least `freeze_rounds` new samples, a run less likely than
  `freeze_chance` given how often it stayed put before and more than twice
  as long as any it had before, is frozen.

A feature needs `min_history` signals before it can fire, fires at most once
per `cooldown` rounds (a lasting anomaly fires again after each), and a
counter that counts less than once a step (median: errors, drops, routing
updates) does not fire on rate, since occasional bursts are its normal life;
nor does a gauge that changed in fewer than half of its samples (an
identifier, a state, a setting) fire on its level.
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from itertools import compress

import numpy as np

MAD_TO_SIGMA = 1.4826


@dataclass(frozen=True)
class MethodSettings:
    window: int = 120
    min_history: int = 20
    threshold: float = 8.0
    relative_floor: float = 0.02
    range_margin: float = 0.5
    freeze_rounds: int = 6
    freeze_chance: float = 1e-6  # a run of repeats less likely than this, by the feature's own past, is a freeze
    cooldown: int = 10
    points: int = 12  # data points kept per feature for the events

    def __post_init__(self) -> None:
        if self.window < 3 or self.min_history < 2 or self.min_history > self.window:
            raise ValueError("need window >= 3 and 2 <= min_history <= window")
        if self.threshold <= 0 or self.relative_floor < 0 or self.freeze_rounds < 2 or self.cooldown < 0:
            raise ValueError("threshold must be positive, relative_floor not negative, freeze_rounds at least 2")
        if not 0 < self.freeze_chance < 1:
            raise ValueError("freeze_chance must lie between 0 and 1")
        if self.points < 1:
            raise ValueError("points must be at least 1")


UNKNOWN, COUNTER, GAUGE = 0, 1, 2


@dataclass(frozen=True)
class Finding:
    index: int           # the feature's index in the store this round
    kind: str            # "rate spike", "rate drop", "level rise", "level fall", "counter reset", "frozen"
    counter: bool        # the feature is a counter (else a gauge)
    observed: float      # the signal that fired (rate per second, or value)
    median: float        # the baseline it was held against
    mad: float
    score: float         # robust z, or for resets and freezes the size of the event
    explanation: str
    values: np.ndarray   # the feature's last data points, oldest first (uint64)
    timestamps: np.ndarray  # their times (uint64 milliseconds)


def _longest_false_run(flags: np.ndarray) -> int:
    longest = run = 0
    for flag in flags:
        run = 0 if flag else run + 1
        longest = max(longest, run)
    return longest


def _fmt(x: float) -> str:
    return f"{x:.4g}"


class AnomalyFinder:
    """Per-feature state in arrays indexed like the feature store; realign
    it with the store's vacuum mask, grow it as features appear.

    Beside the state it keeps the name of the feature each index belonged to
    when the state began (None when observe was given no names). With names,
    every look checks that index i still names the same feature: a store
    renumbered without a mask (a clear) keeps the state of the leading
    features that still match and starts the rest anew, so the state of one
    feature never carries over to another."""

    def __init__(self, settings: MethodSettings | None = None) -> None:
        self.settings = settings or MethodSettings()
        self.names: list[str | None] = []
        self._allocate(0)

    def _allocate(self, n: int) -> None:
        s = self.settings
        self.last_value = np.zeros(n, np.uint64)
        self.last_stamp = np.zeros(n, np.uint64)
        self.samples = np.zeros(n, np.int64)        # fresh samples seen
        self.kind = np.full(n, UNKNOWN, np.int8)
        self.monotone = np.ones(n, bool)
        self.signal = np.full((n, s.window), np.nan)  # ring, column = sample number % window
        self.changed = np.zeros((n, s.window), bool)   # whether each sample differed from the one before
        self.repeats = np.zeros(n, np.int64)        # consecutive samples equal to the one before
        self.quiet = np.zeros(n, np.int64)          # rounds left before the feature may fire again
        self.point_values = np.zeros((n, s.points), np.uint64)
        self.point_stamps = np.zeros((n, s.points), np.uint64)
        self.rebase = np.zeros(n, bool)             # the next sample starts over on a clock that was set

    _PER_FEATURE = ("last_value", "last_stamp", "samples", "kind", "monotone", "signal", "changed", "repeats",
                    "quiet", "point_values", "point_stamps", "rebase")

    def __len__(self) -> int:
        return len(self.samples)

    def realign(self, mask: bytes | bytearray) -> None:
        """Keeps the state of the features the vacuum kept, renumbered as the
        store renumbers them. The mask covers the store the vacuum found:
        features created there since the last look have no state yet (new
        ones only ever take the next indices, and the survivors among them
        come back as new features at the next look), and state beyond the
        mask belongs to no feature of that store (it was cleared), so it goes."""
        keep = np.frombuffer(bytes(mask), np.uint8).astype(bool)[:len(self)]
        for name in self._PER_FEATURE:
            setattr(self, name, getattr(self, name)[:len(keep)][keep])
        self.names = list(compress(self.names, keep))

    def clock_was_set(self) -> None:
        """The device's clock was set: the time from each feature's last
        sample to its next one on the new clock is no time that passed, so
        that next sample gives no rate or step, only a new start (and it
        counts as new even when it is dated before the last one)."""
        self.rebase[:] = True

    def _follow_names(self, names: Sequence[str]) -> None:
        """Cuts the state back to the leading features whose names still
        match the store's (all of them, unless the store was renumbered
        without a mask)."""
        known = len(self)
        if self.names == list(names[:known]):
            return
        common = min(known, len(names))
        differs = np.asarray(self.names[:common], object) != np.asarray(names[:common], object)
        first = int(np.argmax(differs)) if differs.any() else common
        for name in self._PER_FEATURE:
            setattr(self, name, getattr(self, name)[:first])
        del self.names[first:]

    def _grow(self, n: int, names: Sequence[str] | None) -> None:
        if n < len(self):
            raise ValueError(f"the store shrank from {len(self)} to {n} features without a vacuum mask")
        if n == len(self):
            return
        self.names += list(names[len(self):n]) if names is not None else [None] * (n - len(self))
        old = {name: getattr(self, name) for name in self._PER_FEATURE}
        self._allocate(n)
        for name, array in old.items():
            getattr(self, name)[:len(array)] = array

    def observe(self, values: np.ndarray, timestamps: np.ndarray,
                names: Sequence[str] | None = None) -> list[Finding]:
        """Takes the store's values and timestamps of this round (index
        order), and its feature names if the state is to be checked against
        them, and returns what fired."""
        s = self.settings
        if names is not None:
            if len(names) != len(values):
                raise ValueError(f"{len(names)} names for {len(values)} features")
            self._follow_names(names)
        self._grow(len(values), names)
        values = np.asarray(values, np.uint64)
        timestamps = np.asarray(timestamps, np.uint64)
        self.quiet = np.maximum(self.quiet - 1, 0)

        fresh = (timestamps > self.last_stamp) | (self.rebase & (timestamps != self.last_stamp))
        had_sample = self.last_stamp > 0
        step = fresh & had_sample & ~self.rebase
        rising = values >= self.last_value
        fell = step & ~rising
        same = step & (values == self.last_value)

        seconds = (timestamps.astype(np.float64) - self.last_stamp.astype(np.float64)) / 1000.0
        increase = (values - np.minimum(values, self.last_value)).astype(np.float64)  # 0 where it fell
        rate = np.where(step & rising, increase / np.where(seconds > 0, seconds, 1.0), np.nan)

        # Classification after the first min_history samples, fixed afterwards.
        unknown = self.kind == UNKNOWN
        self.monotone &= ~(fell & unknown)
        signal = np.where(self.kind == COUNTER, rate, values.astype(np.float64))

        findings: list[Finding] = []
        ready = step & (self.kind != UNKNOWN) & (self.quiet == 0)
        history = np.count_nonzero(~np.isnan(self.signal), axis=1)
        for i in np.flatnonzero(ready):
            finding = self._judge(int(i), float(signal[i]), bool(fell[i]), bool(same[i]), int(history[i]),
                                  float(seconds[i]), values, timestamps)
            if finding is not None:
                findings.append(finding)
                self.quiet[i] = s.cooldown

        # Record this round's sample.
        self.repeats = np.where(same, self.repeats + 1, np.where(step, 0, self.repeats))
        column = self.samples % s.window
        rows = np.flatnonzero(step)
        self.signal[rows, column[rows]] = np.where(self.kind[rows] == UNKNOWN, values[rows].astype(np.float64),
                                                   signal[rows])
        self.changed[rows, column[rows]] = ~same[rows]
        rows = np.flatnonzero(fresh)
        self.point_values[rows] = np.roll(self.point_values[rows], -1, axis=1)
        self.point_stamps[rows] = np.roll(self.point_stamps[rows], -1, axis=1)
        self.point_values[rows, -1] = values[rows]
        self.point_stamps[rows, -1] = timestamps[rows]
        self.samples += step
        self.last_value = np.where(fresh, values, self.last_value)
        self.last_stamp = np.where(fresh, timestamps, self.last_stamp)
        self.rebase &= ~fresh

        # A series that has not moved yet stays unclassified.
        moved = np.count_nonzero(self.changed, axis=1) > 0
        newly = unknown & (self.samples >= s.min_history) & moved
        self.kind[newly & self.monotone] = COUNTER
        self.kind[newly & ~self.monotone] = GAUGE
        # A new counter's stored signals were values; from now on they are rates.
        self.signal[newly & self.monotone] = np.nan
        return findings

    def _chronological(self, i: int, ring: np.ndarray) -> np.ndarray:
        """Feature i's filled ring entries, oldest first."""
        samples, window = int(self.samples[i]), self.settings.window
        row: np.ndarray = ring[i]
        if samples < window:
            return row[:samples]
        return np.roll(row, -(samples % window))

    @staticmethod
    def _resolution(counter: bool, past: np.ndarray, median: float, seconds: float) -> float:
        """The least scale a series' own graininess allows. A counter counts
        events: over a step of t seconds at rate r it moves by about r t, give
        or take the square root of that (as for random arrivals), and by at
        least 1. A gauge moves in steps no finer than the smallest gap between
        the values it took (1 for a gauge that never moved)."""
        if counter:
            return float(np.sqrt(max(median * seconds, 1.0)) / seconds)
        gaps = np.diff(np.unique(past))
        return float(gaps.min()) if len(gaps) else 1.0

    def _judge(self, i: int, x: float, fell: bool, same: bool, history: int, seconds: float,
               values: np.ndarray, timestamps: np.ndarray) -> Finding | None:
        s = self.settings
        counter = self.kind[i] == COUNTER
        previous = int(self.last_value[i])

        def finding(kind: str, median: float, mad: float, score: float, why: str) -> Finding:
            points = self.point_values[i], self.point_stamps[i]
            keep = points[1] > 0
            return Finding(i, kind, counter, x, median, mad, score, why,
                           np.append(points[0][keep], values[i]), np.append(points[1][keep], timestamps[i]))

        past = self.signal[i][~np.isnan(self.signal[i])]
        if counter and fell:
            now = int(values[i])
            if len(past) and np.median(past) > 0 and now < previous // 2:
                return finding("counter reset", float(previous), 0.0, float(previous - now),
                               f"counter fell from {previous} to {now}: reset or wrapped")
            # It only looked like a counter: judge it as a gauge from now on.
            self.kind[i] = GAUGE
            self.signal[i] = np.nan
            return None

        repeats = int(self.repeats[i]) + 1  # with this sample
        valid = self.changed[i][:min(int(self.samples[i]), s.window)]
        changes = int(np.count_nonzero(valid))
        if not counter and same and repeats >= s.freeze_rounds:
            before = len(valid) - (repeats - 1)  # the samples before the repetition began
            if before >= s.min_history and changes >= 0.5 * before:
                # How often it stayed put before, smoothed so that a series
                # that always moved still has a small chance of a repeat; a
                # slow series that sat still that long before is not frozen.
                p_same = (before - changes + 1) / (before + 2)
                longest = _longest_false_run(self._chronological(i, self.changed)[:before])
                if p_same ** repeats < s.freeze_chance and repeats > 2 * longest:
                    return finding("frozen", float(previous), 0.0, float(repeats),
                                   f"value {previous} did not change in its last {repeats} samples; before that "
                                   f"it changed in {changes} of {before} and never sat still for more than "
                                   f"{longest}, so a run this long had a chance of {p_same ** repeats:.1e}")

        if history < s.min_history or np.isnan(x):
            return None
        median = float(np.median(past))
        mad = float(np.median(np.abs(past - median)))
        if counter and median * seconds < 1.0:
            return None  # counts less than once a step: bursts are its normal life
        if not counter and changes < 0.5 * len(valid):
            return None  # an identifier, a state or a setting, not a measurement
        scale = max(MAD_TO_SIGMA * mad, s.relative_floor * abs(median), self._resolution(counter, past, median,
                                                                                          seconds))
        z = (x - median) / scale
        if abs(z) < s.threshold:
            return None
        # Bursty series have rare big moves that the MAD does not see; a move
        # counts only if it also leaves the whole range of the window, widened
        # by half its width.
        low, high = float(past.min()), float(past.max())
        margin = s.range_margin * (high - low)
        if low - margin <= x <= high + margin:
            return None
        if counter:
            kind = "rate spike" if z > 0 else "rate drop"
            what = f"rate {_fmt(x)}/s against a median of {_fmt(median)}/s"
        else:
            kind = "level rise" if z > 0 else "level fall"
            what = f"value {_fmt(x)} against a median of {_fmt(median)}"
        return finding(kind, median, mad, abs(z),
                       f"{what} (MAD {_fmt(mad)}) over its last {len(past)} samples: "
                       f"{abs(z):.1f} robust deviations, above the threshold {s.threshold:g}, and beyond "
                       f"their range {_fmt(low)} to {_fmt(high)}")
