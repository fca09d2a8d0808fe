"""What a step of a feature says about the kind of thing it measures, read
from its behaviour alone (names differ between devices and models):
- a clock: a gauge of elapsed time ("seconds since", an uptime) rises by
  about the time that passed, in seconds, hundredths or thousandths of a
  second, and now and then falls to about 0 (it starts over);
- a timestamp: a value that reads as an epoch time (s, ms, us or ns) and
  jumps forward to about the time of the sample (a refresh);
- a count of things (sessions up, interfaces down): a small non-negative
  integer.

Each test looks at one step of many features at once (numpy arrays), so
it costs a few array operations per round and keeps no state of its own:
the method keeps what it needs per feature."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float64]
Bools = npt.NDArray[np.bool_]
Units = npt.NDArray[np.int8]

# Units of a clock, per second, by index (0: not a clock), and the rates
# per second between them (their geometric means) that pick the nearest.
CLOCK_UNITS = np.array([0.0, 1.0, 100.0, 1000.0])
_UNIT_EDGES = np.sqrt(CLOCK_UNITS[1:-1] * CLOCK_UNITS[2:])
# How far a clock's rise may stray from the time that passed: one unit (it
# is read in whole units) and a small share of the time (the sample's time
# and the moment the leaf was read differ a little). A counter of events
# varies more than that from step to step, unless it counts as steadily as
# a clock: then it is judged as one.
_CLOCK_SLACK_SHARE = 0.02
# A clock that starts over reads at most the time since the last sample,
# and the second or so by which its reading and the sample's time differ.
_RESTART_SLACK_S = 1.5
# Epoch units per millisecond: s, ms, us, ns, and the ratios between them.
_EPOCH_PER_MS = np.array([1e-3, 1.0, 1e3, 1e6])
_EPOCH_EDGES = np.sqrt(_EPOCH_PER_MS[:-1] * _EPOCH_PER_MS[1:])
# A refresh lands between the previous sample and this one, give or take
# the skew between the device's clocks.
_REFRESH_SLACK_MS = 60_000.0


def clock_unit(rise: Floats, seconds: Floats) -> Units:
    """The unit index of a clock whose rise over `seconds` this is (0 for
    none): the rise matches the time that passed in the unit nearest to it."""
    t = np.maximum(seconds, 0.0)
    per_second = rise / np.where(t > 0, t, 1.0)
    unit = (np.searchsorted(_UNIT_EDGES, per_second) + 1).astype(np.int8)
    expected = CLOCK_UNITS[unit] * t
    fits = (np.abs(rise - expected) <= 1.0 + _CLOCK_SLACK_SHARE * expected) & (t > 0)
    return np.where(fits, unit, np.int8(0)).astype(np.int8)


def restarted(value: Floats, unit: Units, seconds: Floats) -> Bools:
    """A clock in that unit now reads no more than the time that passed
    since its previous sample: it started over within the step."""
    per_second = CLOCK_UNITS[unit]
    fell_to_zero: Bools = (unit > 0) & (value <= per_second * (np.maximum(seconds, 0.0) + _RESTART_SLACK_S))
    return fell_to_zero


def refreshed(value: Floats, before_ms: Floats, now_ms: Floats) -> Bools:
    """The value reads as an epoch time, in the unit nearest to it, between
    the previous sample and this one: a timestamp that was just refreshed."""
    per_ms = _EPOCH_PER_MS[np.searchsorted(_EPOCH_EDGES, value / np.maximum(now_ms, 1.0))]
    as_ms = value / per_ms
    lands: Bools = (as_ms >= before_ms - _REFRESH_SLACK_MS) & (as_ms <= now_ms + _REFRESH_SLACK_MS) & (before_ms > 0)
    return lands


def small_count(value: npt.NDArray[np.uint64], limit: int) -> Bools:
    """Values that may be counts of things on a device."""
    small: Bools = value < np.uint64(limit)
    return small
