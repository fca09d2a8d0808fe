"""The reference detector's method: robust statistics per feature, simple
enough that an operator can follow why an event fired, computed for all
features at once with numpy.

Each round every feature that got a new sample gives one signal value:
- a counter (a feature whose values never fell during its first
  `min_history` samples) gives its rate, the increase per second since its
  previous sample;
- any other feature (a gauge) gives its value (read as a signed 64-bit
  number, so that a negative reading stays below zero).

Per feature the method keeps its last `window` signals, a few dozen numbers
more, its last data points and the novelty state of its signal: about 530
bytes with the defaults, whatever the length of its life. The signals are
kept as float16 deviations from a recent median (see `signal_ring`): a
window's statistics are judged against a scale of at least `relative_floor`
of the median, far above that rounding of the signals near the median.

Two outputs come from them each round:
- a graded score in [0, 1] (`AnomalyFinder.scores`): how new the pattern of
  the signal is by the feature's own past (see `novelty`). It ranks signals
  across features. A feature whose signal changes meaning (an unclassified
  feature found to be a counter, a "counter" found to be a gauge) starts
  its novelty anew: a range of values says nothing about rates;
- events, each explained. A signal fires when the robust z-score
  |x - median| / scale over the recent window exceeds `threshold` and the
  signal leaves the range of those signals (widened by `range_margin` x its
  width: bursty series have rare big moves that the MAD does not see), scale
  being 1.4826 x the median absolute deviation (MAD), which estimates the
  standard deviation of well-behaved data without being dragged by the
  outliers being looked for. A near-constant or coarse series has a MAD of
  about 0, and a tiny wobble must not count as a huge z, so the scale is
  never less than `relative_floor` x |median|, nor than the series' own
  graininess: for a counter the square root of the events it counts in a
  step (random arrivals vary that much), for a gauge the smallest gap
  between the values it took.

A series is classified once it has `min_history` samples and has moved:
a counter if it never fell, else a gauge. Besides the z-score, two kinds of
event need no statistics:
- an active counter (median rate above 0) that falls below half its value
  has been reset (or wrapped); a "counter" that falls otherwise was a gauge
  all along and is judged as one from then on;
- a gauge that moved in most of its samples and then repeats its value for
  at least `freeze_rounds` new samples, a run less likely than
  `freeze_chance` given how often it stayed put before and more than twice
  as long as any it had before, is frozen. A gauge whose whole life makes
  the run that unlikely (it seldom or never sat still in its life of at
  least `freeze_life` samples, and never twice in a row) is frozen after
  `freeze_least_rounds` repeats already: its own life is the evidence a
  window of `window` samples cannot give.

What a feature's steps say it is (see `feature_kinds`) changes how it is
judged:
- a clock (`clock_steps` rises in a row by the time that passed: "seconds
  since", uptime) gives no rate, level or reset events; one that starts
  over after a run of at least `clock_steps` samples, having seldom done so
  in its life (less than once per `window` samples), has restarted; one
  that stands for `freeze_rounds` samples at a value it could not reach by
  starting over within the step is frozen;
- a timestamp (its latest rise landed at about the sample's time) gives no
  events: jumping forward is a refresh;
- a count of things (a gauge below `count_limit` that changed in at most
  `count_changes` of its recent samples and of its life) fires on any step
  of at most `count_step` from a value held for `count_hold` samples to one
  held as long ("count rose", "count fell"), whatever the cooldown;
- a gauge with at most `idle_values` distinct values in its window, or a
  range within `idle_span` of its magnitude, or that repeats 0 or a value
  filling `usual_share` of its window, is idle, not frozen.

A feature needs `min_history` signals before it can fire, and a level or
rate event needs the feature to have shown something rare for it lately too:
the fading peak of its novelty cues (see `novelty`) at least `event_novelty`
(a bursty feature deviates far every so often, but little of that is rare
by its own past; a lasting change may cross the z-score threshold a few
rounds after it began, so the peak, not this round's score, is what counts).
It fires at most once per `cooldown` rounds (a lasting anomaly fires again
after each), and a counter that counts less than once a step (median:
errors, drops, routing updates) does not fire on rate, since occasional
bursts are its normal life; nor does a gauge that changed in fewer than half
of its samples (an identifier, a state, a setting) fire on its level. Those
still score. A counter's reset gives no rate and so no score that round.
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, fields

import numpy as np
import numpy.typing as npt

from ..feature_table import Column, FeatureTable
from . import bit_ring
from .feature_kinds import clock_unit, refreshed, restarted, small_count
from .novelty import NoveltyScorer, NoveltySettings
from .signal_ring import WINDOW_ROUNDING, SignalRing
from .window_stats import WindowStats, distinct_values, window_stats

Floats = npt.NDArray[np.float64]
Indices = npt.NDArray[np.intp]

MAD_TO_SIGMA = 1.4826
_NOVELTY = NoveltySettings()


@dataclass(frozen=True)
class MethodSettings:
    window: int = 64
    min_history: int = 20
    threshold: float = 8.0
    relative_floor: float = 0.02
    range_margin: float = 0.5
    freeze_rounds: int = 6
    freeze_chance: float = 1e-6  # a run of repeats less likely than this, by the feature's own past, is a freeze
    cooldown: int = 10
    points: int = 12  # data points kept per feature for the events
    event_novelty: float = 0.87  # a level or rate event needs the recent peak of its novelty cues to reach this
    # The novelty score (see novelty.NoveltySettings).
    novelty_levels: int = _NOVELTY.levels
    novelty_grids: int = _NOVELTY.grids
    novelty_history: int = _NOVELTY.history
    novelty_table_bits: int = _NOVELTY.table_bits
    novelty_range_scale: float = _NOVELTY.range_scale
    novelty_rarity_levels: int = _NOVELTY.rarity_levels
    novelty_rarity_fade: float = _NOVELTY.rarity_fade
    novelty_rarity_warm_up: int = _NOVELTY.rarity_warm_up
    novelty_damp_halflife: float = _NOVELTY.damp_halflife
    novelty_seed: int = _NOVELTY.seed
    clock_steps: int = 8  # rises in a row that match the time that passed make a feature a clock
    count_limit: int = 1 << 12  # values below this may be counts of things (sessions, interfaces)
    count_changes: float = 0.02  # a count changes in at most this share of its recent samples
    count_step: int = 16  # and by at most this much at a time (an identifier jumps)
    count_hold: int = 2  # samples a count's new value, and the one before, must hold before it fires
    idle_values: int = 3  # a gauge taking no more distinct values than this is idle when it repeats one
    idle_span: float = 1e-4  # so is one whose range is within this share of its magnitude
    usual_share: float = 0.5  # and one repeating a value it took in at least this share of its samples
    freeze_least_rounds: int = 2  # repeats that make a freeze when the feature's whole life makes them unlikely
    freeze_life: int = 500  # samples of life before its life speaks for a run shorter than freeze_rounds

    def __post_init__(self) -> None:
        if self.window < 3 or self.min_history < 2 or self.min_history > self.window:
            raise ValueError("need window >= 3 and 2 <= min_history <= window")
        if not 2 <= self.freeze_least_rounds <= self.freeze_rounds or self.freeze_life < 0:
            raise ValueError("need 2 <= freeze_least_rounds <= freeze_rounds and freeze_life >= 0")
        if self.threshold <= 0 or self.relative_floor < 0 or self.freeze_rounds < 2 or self.cooldown < 0:
            raise ValueError("threshold must be positive, relative_floor not negative, freeze_rounds at least 2")
        if not 0 < self.freeze_chance < 1:
            raise ValueError("freeze_chance must lie between 0 and 1")
        if self.points < 1:
            raise ValueError("points must be at least 1")
        if not 0 <= self.event_novelty <= 1:
            raise ValueError("event_novelty must lie in [0, 1]")
        if not 2 <= self.clock_steps <= 127 or not 1 <= self.count_limit <= 1 << 63:
            raise ValueError("clock_steps must lie in [2, 127] and count_limit in [1, 2**63]")
        if not 0 <= self.count_changes < 1 or self.idle_values < 0 or self.idle_span < 0 \
                or not 0 < self.usual_share <= 1:
            raise ValueError("count_changes must lie in [0, 1), usual_share in (0, 1], idle_values and idle_span "
                             "must not be negative")
        if self.count_step < 1 or not self.count_hold >= 2 or 2 * self.count_hold - 1 > self.points:
            raise ValueError("count_step must be at least 1, count_hold at least 2 and points at least "
                             "2 x count_hold - 1")
        self.novelty()  # refuses its own settings

    def novelty(self) -> NoveltySettings:
        prefix = "novelty_"
        return NoveltySettings(**{f.name[len(prefix):]: getattr(self, f.name) for f in fields(self)
                                  if f.name.startswith(prefix)})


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


_STAMP_REACH = 1 << 31  # ms a kept point may lie before the latest


def _full_stamps(low: npt.NDArray[np.uint32], latest: npt.NDArray[np.uint64]) -> npt.NDArray[np.int64]:
    """Stamps from their low 32 bits and the latest stamp, at most
    _STAMP_REACH before or after it."""
    offset = (low.astype(np.int64) - (latest & np.uint64(0xFFFFFFFF)).astype(np.int64)).astype(np.int32)
    return latest.astype(np.int64) + offset


def _longest_false_run(flags: np.ndarray) -> int:
    longest = run = 0
    for flag in flags:
        run = 0 if flag else run + 1
        longest = max(longest, run)
    return longest


def _fmt(x: float) -> str:
    return f"{x:.4g}"


class _RoundMasks:
    """Boolean masks over the features for one round, in buffers kept from
    round to round (their capacity doubles as the store grows)."""

    def __init__(self, count: int) -> None:
        self._buffer = np.zeros((count, 0), bool)

    def take(self, n: int) -> tuple[npt.NDArray[np.bool_], ...]:
        """The masks, n entries each; what they held before means nothing."""
        count, capacity = self._buffer.shape
        if n > capacity:
            self._buffer = np.zeros((count, max(n, 2 * capacity)), bool)
        return tuple(self._buffer[k, :n] for k in range(count))


class AnomalyFinder:
    """Per-feature state in one feature table (the novelty scorer's columns
    beside the method's), row i for the store's feature i; realign it with
    the store's vacuum mask, and it grows as features appear.

    Beside the state it keeps the name of the feature each index belonged to
    when the state began (None when observe was given no names). With names,
    every look checks that index i still names the same feature: a store
    renumbered without a mask (a clear) keeps the state of the leading
    features that still match and starts the rest anew, so the state of one
    feature never carries over to another."""

    def __init__(self, settings: MethodSettings | None = None) -> None:
        s = self.settings = settings or MethodSettings()
        self.table = FeatureTable({
            "last_value": Column(np.uint64),
            "last_stamp": Column(np.uint64),
            "samples": Column(np.int32),                    # fresh samples seen
            "kind": Column(np.int8, fill=UNKNOWN),
            "monotone": Column(bool, fill=True),
            "signals": Column(np.int32),                    # signals recorded in the ring since it was last cleared
            # Whether each sample differed from the one before: a ring of bits, bit = sample number % window.
            "changed": Column(np.uint64, (bit_ring.words(s.window),)),
            "repeats": Column(np.int32),                    # consecutive samples equal to the one before
            "stays": Column(np.int32),                      # samples in its life equal to the one before
            "stalled": Column(bool),                        # it repeated a value twice in a row before the current run
            "quiet": Column(np.int32),                      # rounds left before the feature may fire again
            # Its last data points, a ring written in place. A stamp keeps its
            # low 32 bits: with the latest stamp they give it back exactly, as
            # the points stay within 2**31 ms (24 days) of the latest.
            "point_values": Column(np.uint64, (s.points,)),
            "point_stamps": Column(np.uint32, (s.points,)),
            "point_next": Column(np.int16),                 # where the ring takes its next point
            "points_kept": Column(np.int16),                # points in the ring
            "rebase": Column(bool),                         # the next sample starts over on a clock that was set
            "scores": Column(np.float32),                   # the latest round's graded score, 0 without a new sample
            # What its steps say it is (see feature_kinds).
            "clock_unit": Column(np.int8),                  # the clock unit its latest rises matched (0: none)
            "clock_votes": Column(np.int8),                 # rises in a row that matched it (saturating)
            "clock_run": Column(np.int16),                  # clock rises since it last started over (saturating)
            "clock_starts": Column(np.int16),               # times it started over in its life (saturating)
            "stamp": Column(bool),                          # its latest rise was a timestamp's refresh
        })
        self.ring = SignalRing(self.table, s.window)
        self.novelty = NoveltyScorer(self.settings.novelty(), self.table)
        self._masks = _RoundMasks(5)

    @property
    def names(self) -> list[str | None]:
        """The feature each index followed when its state began (None without names)."""
        return self.table.names

    @property
    def scores(self) -> npt.NDArray[np.float32]:
        """This round's graded score of each feature, 0 for one without a new sample."""
        return self.table.scores

    def __len__(self) -> int:
        return len(self.table)

    def realign(self, mask: bytes | bytearray) -> None:
        """Keeps the state of the features the vacuum kept, renumbered as the
        store renumbers them (see FeatureTable.keep for a mask longer or
        shorter than the state)."""
        self.table.keep(mask)

    def clock_was_set(self) -> None:
        """The device's clock was set: the time from each feature's last
        sample to its next one on the new clock is no time that passed, so
        that next sample gives no rate or step, only a new start (and it
        counts as new even when it is dated before the last one)."""
        t = self.table
        t.rebase[:] = True

    def _forget_signals(self, rows: Indices) -> None:
        """The rows' signals change meaning (values become rates, or rates
        values): what was learnt from the old ones goes."""
        self.table.forget(rows, (*SignalRing.COLUMNS, "signals"))
        self.novelty.forget(rows)

    def observe(self, values: np.ndarray, timestamps: np.ndarray,
                names: Sequence[str] | None = None) -> list[Finding]:
        """Takes the store's values and timestamps of this round (index
        order), and its feature names if the state is to be checked against
        them, and returns what fired; `scores` then holds this round's
        graded scores."""
        t = self.table
        if names is not None:
            if len(names) != len(values):
                raise ValueError(f"{len(names)} names for {len(values)} features")
            t.follow(names)
        elif len(values) < len(t):
            raise ValueError(f"the store shrank from {len(t)} to {len(values)} features without a vacuum mask")
        else:
            t.grow(len(values) - len(t))
        values = np.asarray(values, np.uint64)
        timestamps = np.asarray(timestamps, np.uint64)
        np.subtract(t.quiet, 1, out=t.quiet, where=t.quiet > 0)
        t.scores[:] = 0

        # This round's masks, written into buffers kept from round to round.
        fresh, step, fell, same, spare = self._masks.take(len(t))
        np.not_equal(timestamps, t.last_stamp, out=fresh)
        fresh &= t.rebase
        fresh |= np.greater(timestamps, t.last_stamp, out=step)
        np.greater(t.last_stamp, 0, out=step)
        step &= fresh
        np.copyto(step, False, where=t.rebase)
        np.less(values, t.last_value, out=fell)
        fell &= step
        np.equal(values, t.last_value, out=same)
        same &= step
        np.equal(t.kind, UNKNOWN, out=spare)
        spare &= fell
        np.copyto(t.monotone, False, where=spare)

        # Judged a block of rows at a time, so that its temporaries stay a
        # block's size; each kind of finding still comes in index order.
        rows = np.flatnonzero(step)
        kinds: list[list[Finding]] = []
        for _, part in t.blocks(rows):
            block = rows[part]
            judged = self._judge(block, values, timestamps, fell[block], same[block])
            kinds = [found + more for found, more in zip(kinds, judged, strict=True)] if kinds else judged
        findings = [f for found in kinds for f in found]

        self._record(fresh, step, same, spare, values, timestamps)
        return findings

    def _signal(self, rows: Indices, values: np.ndarray, timestamps: np.ndarray) -> tuple[Floats, Floats]:
        """The rows' signals (rate for a counter, signed value otherwise) and
        the seconds since their previous samples."""
        t = self.table
        seconds = (timestamps[rows].astype(np.float64) - t.last_stamp[rows].astype(np.float64)) / 1000.0
        now, before = values[rows], t.last_value[rows]
        # No rate across a fall: it is a reset, or the feature was no counter.
        rate = np.where(now >= before, (now - np.minimum(now, before)).astype(np.float64), np.nan)
        rate /= np.where(seconds > 0, seconds, 1.0)
        level = now.view(np.int64).astype(np.float64)
        return np.where(t.kind[rows] == COUNTER, rate, level), seconds

    def _judge(self, rows: Indices, values: np.ndarray, timestamps: np.ndarray, fell: npt.NDArray[np.bool_],
               same: npt.NDArray[np.bool_]) -> list[list[Finding]]:
        """Scores the rows that stepped this round and returns what fired,
        by kind of finding (restarts, resets, count steps, freezes, stopped
        clocks, levels and rates)."""
        s, t = self.settings, self.table
        x, seconds = self._signal(rows, values, timestamps)
        recent = window_stats(self.ring.decode(rows))
        counter = t.kind[rows] == COUNTER
        now = values[rows]
        # A clock is judged by what it showed before this step, a timestamp
        # from its first refresh on.
        clock = t.clock_votes[rows] >= s.clock_steps
        # Reads no more than the time since the last sample: it may have started over within the step.
        fresh_start = restarted(now.astype(np.float64), t.clock_unit[rows], seconds)
        starts_over = fell & fresh_start
        restarts = self._restarts(rows, clock & starts_over, values, timestamps)
        self._follow_clocks(rows, now, seconds, fell, same, fresh_start, timestamps)
        special = clock | t.stamp[rows]

        # A counter that fell: reset, or a gauge all along (a clock that
        # started over stays what it was).
        fell_counter = counter & fell
        reset = fell_counter & ~special & (recent.median > 0) & (now < t.last_value[rows] // 2)
        resets = []
        for i in rows[reset & (t.quiet[rows] == 0)]:
            previous, value = int(t.last_value[i]), int(values[i])
            resets.append(self._finding(int(i), "counter reset", float(value), float(previous), 0.0,
                                          float(previous - value),
                                          f"counter fell from {previous} to {value}: reset or wrapped",
                                          values, timestamps))
        regauge = fell_counter & ~reset & ~(clock & starts_over)
        regauged = rows[regauge]
        t.kind[regauged] = GAUGE
        self._forget_signals(regauged)
        changes = bit_ring.count(t.changed[rows])  # in the window, before this sample
        steps = self._count_steps(rows, values, timestamps, same, special, changes)
        # A new start for them: their value is their first signal as a gauge.
        x[regauge] = values[regauged].view(np.int64).astype(np.float64)

        floor = self._floor(counter, recent, seconds)
        known = ~np.isnan(x)  # a reset gives no rate
        t.scores[rows[known]] = self.novelty.update(rows[known], x[known])

        history = ~fell_counter & known & (recent.count >= s.min_history)
        ready = history & (t.kind[rows] != UNKNOWN) & (t.quiet[rows] == 0)
        idle = recent.high - recent.low <= s.idle_span * np.abs(recent.median)
        candidates = ready & ~counter & same & ~special & ~idle
        frozen = self._frozen(rows[candidates], changes[candidates], values, timestamps)
        stopped = self._clocks_stopped(rows[ready & clock & same & ~fresh_start], values, timestamps)
        peak = self.novelty.recent_peak(rows)
        levels = self._level_findings(rows, x, counter, ready & ~special & (peak >= s.event_novelty), peak,
                                      recent, floor, seconds, changes, values, timestamps)
        kinds = [restarts, resets, steps, frozen, stopped, levels]
        for found in kinds:
            for f in found:
                t.quiet[f.index] = s.cooldown
        self._remember(rows, x, recent)
        return kinds

    def _follow_clocks(self, rows: Indices, now: npt.NDArray[np.uint64], seconds: Floats,
                       fell: npt.NDArray[np.bool_], same: npt.NDArray[np.bool_], fresh_start: npt.NDArray[np.bool_],
                       timestamps: np.ndarray) -> None:
        """What this step says of the rows as clocks and timestamps: a rise
        matching the time that passed is a vote for a clock in that unit; a
        move to a value the clock could have reached by starting over within
        the step is a new start; any other move ends the votes. A rise is a
        timestamp's refresh when it lands at about now."""
        t = self.table
        before = t.last_value[rows]
        rise = (now - np.minimum(now, before)).astype(np.float64)
        rose = ~fell & ~same
        unit = clock_unit(rise, seconds)
        ticks = rose & (unit > 0)
        starts_over = ~same & ~ticks & fresh_start
        broken = ~same & ~ticks & ~fresh_start
        votes = t.clock_votes[rows].astype(np.int64)
        votes = np.where(ticks, np.where(unit == t.clock_unit[rows], np.minimum(votes + 1, 127), 1),
                         np.where(broken, 0, votes))
        run = t.clock_run[rows].astype(np.int64)
        t.clock_starts[rows] = np.minimum(t.clock_starts[rows].astype(np.int64) + starts_over, 32767)
        t.clock_run[rows] = np.where(ticks, np.minimum(run + 1, 32767), np.where(same, run, 0))
        t.clock_votes[rows] = votes
        t.clock_unit[rows] = np.where(ticks, unit, np.where(broken, 0, t.clock_unit[rows]))
        t.stamp[rows[fell]] = False
        up = rows[rose]
        t.stamp[up] = refreshed(now[rose].astype(np.float64), t.last_stamp[up].astype(np.float64),
                                   timestamps[up].astype(np.float64))

    def _restarts(self, rows: Indices, fell_to_zero: npt.NDArray[np.bool_], values: np.ndarray,
                  timestamps: np.ndarray) -> list[Finding]:
        """Clocks that started over after running for a while, and seldom
        did before (less than once per window of their life): an uptime, a
        "seconds since" that had been counting up, restarted. One that
        starts over often (a port's "seconds since a packet") is living its
        life."""
        s, t = self.settings, self.table
        run, starts = t.clock_run[rows], t.clock_starts[rows]
        fire = (fell_to_zero & (run >= s.clock_steps) & (starts.astype(np.int64) * s.window <= t.samples[rows])
                & (t.samples[rows] >= s.min_history) & (t.quiet[rows] == 0))
        findings = []
        for i, r, b in zip(rows[fire], run[fire], starts[fire], strict=True):
            previous, value = int(t.last_value[i]), int(values[i])
            findings.append(self._finding(
                int(i), "restart", float(value), float(previous), 0.0, float(r),
                f"gauge of elapsed time fell from {previous} to {value} after rising with the time for {r} samples "
                f"(it started over {b} times in its {int(t.samples[i])} samples before): it started over",
                values, timestamps))
        return findings

    def _clocks_stopped(self, candidates: Indices, values: np.ndarray, timestamps: np.ndarray) -> list[Finding]:
        """Clocks that always advanced with the time and now repeat a value."""
        s, t = self.settings, self.table
        repeats = t.repeats[candidates] + 1  # with this sample
        findings = []
        for i, run in zip(candidates[repeats >= s.freeze_rounds], repeats[repeats >= s.freeze_rounds], strict=True):
            value = int(t.last_value[i])
            findings.append(self._finding(
                int(i), "frozen", float(value), float(value), 0.0, float(run),
                f"gauge of elapsed time stopped at {value} for its last {run} samples; before that it rose with the "
                f"time in {int(t.clock_votes[i])} samples in a row", values, timestamps))
        return findings

    def _count_steps(self, rows: Indices, values: np.ndarray, timestamps: np.ndarray, same: npt.NDArray[np.bool_],
                     special: npt.NDArray[np.bool_], changes: npt.NDArray[np.intp]) -> list[Finding]:
        """Counts of things (small integers that seldom change, by a few at
        a time) alert on any step from a value held for `count_hold` samples
        to one that holds as long, whatever the cooldown: a session down is
        one step, where a load that blips for one sample is noise. A feature never seen falling is
        no count yet (it may be a rare event's counter counting)."""
        s, t = self.settings, self.table
        # Only a gauge whose new value has just held long enough can fire: the rest is asked of those few.
        pick = np.flatnonzero(same & (t.repeats[rows] == s.count_hold - 2) & ~special
                              & (t.kind[rows] == GAUGE) & (t.samples[rows] >= s.min_history))
        rows = rows[pick]
        now = values[rows]
        # The last points: the value before the step, held as long as the new one.
        held, stamps = self._last_points(rows, 2 * s.count_hold - 1)
        before = held[:, 0]
        settled = np.all(held[:, :s.count_hold] == before[:, None], axis=1) & (stamps[:, 0] > 0)
        valid = np.minimum(t.samples[rows], s.window)
        changes = changes[pick] - 1  # the step's own change left out
        # Its whole life too: a load that drifts with the day's traffic steps
        # as seldom as a count within one window, but not over hours.
        lived = t.samples[rows]
        life_changes = lived - t.stays[rows] - 1
        size = np.maximum(now, before) - np.minimum(now, before)
        fire = (settled & (now != before) & small_count(now, s.count_limit) & small_count(before, s.count_limit)
                & (size <= np.uint64(s.count_step)) & (changes <= s.count_changes * valid)
                & (life_changes <= s.count_changes * lived))
        findings = []
        for j in np.flatnonzero(fire):
            i, previous, value = int(rows[j]), int(before[j]), int(now[j])
            kind = "count fell" if value < previous else "count rose"
            findings.append(self._finding(
                i, kind, float(value), float(previous), 0.0, float(abs(value - previous)),
                f"{kind} from {previous} to {value} and stayed there for {s.count_hold} samples; before, it changed "
                f"in {changes[j]} of its last {valid[j]} samples and {life_changes[j]} of the {lived[j]} of its life",
                values, timestamps))
        return findings

    def _floor(self, counter: npt.NDArray[np.bool_], recent: WindowStats, seconds: Floats) -> Floats:
        """The least scale a series' own graininess allows. A counter counts
        events: over a step of t seconds at rate r it moves by about r t, give
        or take the square root of that (as for random arrivals), and by at
        least 1. A gauge moves in steps no finer than the smallest gap between
        the values it took (1 for a gauge that never moved). Neither scale
        goes below relative_floor x |median|."""
        t = np.where(seconds > 0, seconds, 1.0)
        counts = np.sqrt(np.maximum(np.nan_to_num(recent.median) * t, 1.0)) / t
        steps = np.where(np.isfinite(recent.finest_step), recent.finest_step, 1.0)
        return np.maximum(np.where(counter, counts, steps),
                          self.settings.relative_floor * np.abs(np.nan_to_num(recent.median)))

    def _level_findings(self, rows: Indices, x: Floats, counter: npt.NDArray[np.bool_],
                        ready: npt.NDArray[np.bool_], peak: Floats, recent: WindowStats, floor: Floats,
                        seconds: Floats, changes: npt.NDArray[np.intp], values: np.ndarray,
                        timestamps: np.ndarray) -> list[Finding]:
        s, t = self.settings, self.table
        scale = np.maximum(MAD_TO_SIGMA * recent.mad, floor)
        z = (x - recent.median) / scale
        # Beyond by more than the coded window's rounding of its signals
        # (see signal_ring): a signal on the very edge is not beyond it.
        margin = (s.range_margin + WINDOW_ROUNDING) * (recent.high - recent.low)
        beyond = (x < recent.low - margin) | (x > recent.high + margin)
        moves = changes >= 0.5 * np.minimum(t.samples[rows], s.window)
        # A counter counting less than once a step has bursts as its normal
        # life; a gauge that seldom moves is a state, not a measurement.
        lively = np.where(counter, recent.median * seconds >= 1.0, moves)
        fire = ready & lively & (np.abs(z) >= s.threshold) & beyond & (t.quiet[rows] == 0)
        findings = []
        for j in np.flatnonzero(fire):
            i, median, mad, zj = int(rows[j]), float(recent.median[j]), float(recent.mad[j]), float(z[j])
            if counter[j]:
                kind = "rate spike" if zj > 0 else "rate drop"
                what = f"rate {_fmt(x[j])}/s against a median of {_fmt(median)}/s"
            else:
                kind = "level rise" if zj > 0 else "level fall"
                what = f"value {_fmt(x[j])} against a median of {_fmt(median)}"
            why = (f"{what} (MAD {_fmt(mad)}) over its last {int(recent.count[j])} samples: {abs(zj):.1f} robust "
                   f"deviations, above the threshold {s.threshold:g}, and beyond their range "
                   f"{_fmt(recent.low[j])} to {_fmt(recent.high[j])}; and rare for it lately, its novelty "
                   f"peaking at {peak[j]:.2f} (at least {s.event_novelty:g}); this sample: {self.novelty.explain(i)}")
            findings.append(self._finding(i, kind, float(x[j]), median, mad, abs(zj), why, values, timestamps))
        return findings

    def _frozen(self, candidates: Indices, changes: npt.NDArray[np.intp], values: np.ndarray,
                timestamps: np.ndarray) -> list[Finding]:
        """Gauges repeating their value: frozen when the run is long and
        unlikely by their own past (worded per feature: they are few);
        changes: how many samples of each one's window changed."""
        s, t = self.settings, self.table
        repeats = t.repeats[candidates] + 1  # with this sample
        valid = np.minimum(t.samples[candidates], s.window)
        before = valid - (repeats - 1)  # the samples before the repetition began
        # How often it stayed put before, smoothed so that a series that
        # always moved still has a small chance of a repeat.
        p_same = np.clip((before - changes + 1) / np.maximum(before + 2, 1), 0.0, 1.0)
        # The same over its whole life, which may be far longer than the window;
        # it speaks for a short run only where repeats never came in runs
        # before (a gauge idling at a bound repeats in runs: one is its life).
        lived = t.samples[candidates] - (repeats - 1)
        p_life = np.clip((t.stays[candidates] - (repeats - 1) + 1) / np.maximum(lived + 2, 1), 0.0, 1.0)
        p_life = np.where(t.stalled[candidates] | (lived < s.freeze_life), 1.0, p_life)
        run = repeats.astype(np.float64)
        chance = np.where(repeats >= s.freeze_rounds, np.minimum(p_same, p_life), p_life) ** run
        likely = ((repeats >= s.freeze_least_rounds) & (before >= s.min_history) & (changes >= 0.5 * before)
                  & (chance < s.freeze_chance))
        # A gauge taking a few values only (an idle port's rate at 0 or 2) is idle.
        likely[likely] = distinct_values(self.ring.decode(candidates[likely])) > s.idle_values
        findings = []
        for i, run, b, c, life, p in zip(candidates[likely], repeats[likely], before[likely], changes[likely],
                                         lived[likely], chance[likely], strict=True):
            # A slow series that sat still that long before is not frozen.
            changed = bit_ring.unpack(t.changed[i], s.window)
            longest = _longest_false_run(self._chronological(int(t.samples[i]), changed)[:b])
            if run <= 2 * longest or self._usual(int(i), int(run)):
                continue
            previous = int(t.last_value[i])
            findings.append(self._finding(
                int(i), "frozen", float(previous), float(previous), 0.0, float(run),
                f"value {previous} did not change in its last {run} samples; before that it changed in {c} of "
                f"its last {b} and never sat still for more than {longest}, and sat still in "
                f"{int(t.stays[i]) - (run - 1)} of the {life} samples of its life, so a run this long had a "
                f"chance of {p:.1e}",
                values, timestamps))
        return findings

    def _usual(self, i: int, run: int) -> bool:
        """Feature i's repeated value is 0 (an idle rate, a "seconds since"
        on a busy port) or one it often took before the run: repeating it is
        no freeze."""
        t = self.table
        if t.last_value[i] == 0:
            return True
        signals = self._chronological(int(t.signals[i]), self.ring.decode(np.array([i]))[0])
        before = signals[:max(len(signals) - run, 0)]
        return bool(np.count_nonzero(before == signals[-1]) >= self.settings.usual_share * max(len(before), 1))

    def _finding(self, i: int, kind: str, observed: float, median: float, mad: float, score: float, why: str,
                 values: np.ndarray, timestamps: np.ndarray) -> Finding:
        kept_values, kept_stamps = self.data_points(i)
        return Finding(i, kind, bool(self.table.kind[i] == COUNTER), observed, median, mad, score, why,
                       np.append(kept_values, values[i]), np.append(kept_stamps, timestamps[i]))

    def data_points(self, i: int) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """Feature i's kept data points (values, timestamps), oldest first."""
        values, stamps = self._last_points(np.array([i]), self.settings.points)
        kept = stamps[0] > 0
        return values[0][kept], stamps[0][kept]

    def _last_points(self, rows: Indices, k: int) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """The rows' last k ring entries (values, timestamps), oldest first;
        a stamp of 0 where the ring holds no point."""
        t, points = self.table, self.settings.points
        back = np.arange(points - k, points)
        at = (t.point_next[rows, None].astype(np.intp) + back) % points
        stamps = _full_stamps(np.take_along_axis(t.point_stamps[rows], at, 1), t.last_stamp[rows, None])
        stamps[points - back > t.points_kept[rows, None]] = 0
        return np.take_along_axis(t.point_values[rows], at, 1), stamps.astype(np.uint64)

    def _chronological(self, filled: int, row: np.ndarray) -> np.ndarray:
        """A ring row's filled entries, oldest first (filled: entries written to it)."""
        window = self.settings.window
        if filled < window:
            return row[:filled]
        return np.roll(row, -(filled % window))

    def _remember(self, rows: Indices, x: Floats, recent: WindowStats) -> None:
        """Puts the rows' signals into their rings (values while a feature is
        still unclassified); recent: the rings' statistics before them."""
        s, t = self.settings, self.table
        n = t.signals[rows]
        self.ring.put(rows, (n % s.window).astype(np.intp), x, recent.median, recent.mad)
        t.signals[rows] = n + 1

    def _record(self, fresh: npt.NDArray[np.bool_], step: npt.NDArray[np.bool_], same: npt.NDArray[np.bool_],
                spare: npt.NDArray[np.bool_], values: np.ndarray, timestamps: np.ndarray) -> None:
        """Keeps this round's samples and classifies the features that now
        can be (spare: a mask buffer it may write)."""
        s, t = self.settings, self.table
        moved = np.greater(step, same, out=spare)  # stepped to another value
        t.stalled |= moved & (t.repeats >= 2)  # a run of repeats just ended
        np.copyto(t.repeats, 0, where=moved)
        t.repeats += same
        t.stays += same
        rows = np.flatnonzero(step)
        bit_ring.put(t.changed, rows, t.samples[rows] % s.window, ~same[rows])
        rows = np.flatnonzero(fresh)
        at = t.point_next[rows]
        kept = t.points_kept[rows]
        # Points from before a clock was set go, and so do those too old to
        # give back by their low bits once this point is the latest (they are
        # the oldest: asked only of the rows whose oldest point is one).
        oldest = _full_stamps(t.point_stamps[rows, (at - kept) % s.points], t.last_stamp[rows])
        kept[t.rebase[rows]] = 0
        # Rows without points (new features, a clock just set) have none to drop.
        far = np.flatnonzero((kept > 0) & (timestamps[rows].astype(np.int64) - oldest >= _STAMP_REACH))
        if len(far):
            _, stamps = self._last_points(rows[far], s.points)
            kept[far] = np.count_nonzero((stamps > 0) & (timestamps[rows[far], None] - stamps < _STAMP_REACH), axis=1)
        t.point_values[rows, at] = values[rows]
        t.point_stamps[rows, at] = timestamps[rows].astype(np.uint32)
        t.point_next[rows] = (at + 1) % s.points
        t.points_kept[rows] = np.minimum(kept + 1, s.points)
        t.samples += step
        np.copyto(t.last_value, values, where=fresh)
        np.copyto(t.last_stamp, timestamps, where=fresh)
        np.copyto(t.rebase, False, where=fresh)

        # A series that has not moved yet stays unclassified.
        waiting = np.flatnonzero((t.kind == UNKNOWN) & (t.samples >= s.min_history))
        newly = waiting[(t.changed[waiting] != 0).any(axis=1)]
        monotone = t.monotone[newly]
        t.kind[newly] = np.where(monotone, COUNTER, GAUGE)
        # A new counter's stored signals were values; from now on they are rates.
        self._forget_signals(newly[monotone])
