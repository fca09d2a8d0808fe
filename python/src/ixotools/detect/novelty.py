"""The graded anomaly score of each feature's signal: how new is the pattern
the feature shows right now, by its own past? All features are scored in one
call per round, 189 bytes of state each with the defaults, 128 of them the
table of patterns seen.

What an operator needs to know, per feature:
1. Learnt range: the lowest and highest signal the feature has ever shown.
   Everything is measured against it, so the score depends neither on the
   unit nor on the scale of the feature (signals may be negative).
2. Levels: the signal is placed on `levels` equal levels over that range, on
   `grids` grids shifted by a fraction of a level from one another, so that
   noise wobbling across one level's edge does not look new on every grid. A
   signal above or below the range gets a symbol of its own.
3. Patterns: with its last `history` levels the feature forms a few small
   facts, the pairs (level j rounds ago, level now) for each lag j, the
   lag-1 pair counted once more (the strongest sign of a change). Each fact
   is hashed into the feature's own table of `table_bits` bits: its memory of
   every pattern it has ever shown (two facts sharing a bit count as seen).
4. Novelty: the weighted share of this round's facts never seen before, on
   any grid.
5. Range cue: how far outside the learnt range the signal lies, in spans of
   the range, squashed into [0, 1) (`range_scale` spans give one half), so
   that a new record ranks above a small novelty.
6. Rarity: the larger of the two cues, weighed by how seldom this feature's
   own cues reached that height before (a fading histogram of them over
   `rarity_levels` levels, forgetting at `rarity_fade` per round, kept in
   16-bit fixed point with a dithered fade, see fade_counts): a feature
   that often shows new patterns needs a rarer one to score high. The first
   `rarity_warm_up` rounds do not count: while the range is still being
   learnt nearly every signal is new, which says nothing about the feature.
7. One anomaly, one high score: the score is the excess over a fading
   envelope of the recent weighed cues (halving every `damp_halflife`
   rounds), so the rounds just after a high score, while the same change
   settles in, stay low.

The score only ever uses the signal of its round and the rounds before it.
Why a score was high: `explain(i)` tells, for feature i's last scored round,
which cue dominated, the share of new facts, and the signal against the range
it was judged by. `recent_peak` is the highest weighed cue of the last rounds
(fading): whether a feature showed something rare for it lately, even where a
lasting change has stopped scoring."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..feature_table import Column, FeatureTable

Floats = npt.NDArray[np.float64]
Indices = npt.NDArray[np.intp]

_MIX = np.uint64(0x9E3779B97F4A7C15)   # odd 64-bit multipliers: multiplicative hashing
_SALT = np.uint64(0xBF58476D1CE4E5B9)
# The round count gates only the first rounds, and moves the rarity's dither
# on: exact up to _COUNT_TOP, it then cycles through _COUNT_CYCLE.._COUNT_TOP,
# above every gate.
_COUNT_TOP = int(np.iinfo(np.uint16).max)
_COUNT_CYCLE = (_COUNT_TOP + 1) // 2
# The rarity histogram's levels are uint16 counts; a round weighs
# rarity_round_units(fade) of them.
_RARITY_FULL = int(np.iinfo(np.uint16).max)
_DITHER_STEP = (5 ** 0.5 - 1) / 2       # the golden ratio's fraction: its multiples spread evenly over [0, 1)
_BELOW, _INSIDE, _ABOVE = -1, 0, 1      # where a signal lay against the range it was judged by
# The smallest span a range may have, relative to its values: a feature that
# never moved must not see a rounding wobble as a leap out of its range.
_LEAST_RELATIVE_SPAN = 1e-9


@dataclass(frozen=True)
class NoveltySettings:
    levels: int = 10            # equal levels over the learnt range
    grids: int = 2              # grids shifted by 1/grids of a level; a fact is new only if new on all
    history: int = 6            # levels remembered, the current one included
    table_bits: int = 1024      # bits of the seen-pattern table (a power of two)
    range_scale: float = 0.1    # spans outside the learnt range at which the range cue is one half
    rarity_levels: int = 10     # levels of the histogram of the feature's past cues
    rarity_fade: float = 0.001  # weight of a round in that histogram (it forgets over about 1/rarity_fade)
    rarity_warm_up: int = 20    # first rounds left out of that histogram
    damp_halflife: float = 20.0  # rounds for the envelope of recent cues to halve
    seed: int = 0               # hash salt

    def __post_init__(self) -> None:
        if self.table_bits < 64 or self.table_bits & (self.table_bits - 1):
            raise ValueError("the novelty table's bits must be a power of two, at least 64")
        if not 2 <= self.levels <= 250 or self.grids < 1 or self.history < 2 or self.rarity_levels < 1:
            raise ValueError("novelty needs 2 to 250 levels, at least 1 grid, a history of at least 2 and at "
                             "least 1 rarity level")
        if self.range_scale <= 0 or not 0 <= self.rarity_fade < 1 or self.damp_halflife <= 0:
            raise ValueError("novelty needs a positive range scale and damping half-life, and a rarity fade "
                             "in [0, 1)")
        if not 0 <= self.rarity_warm_up < _COUNT_CYCLE or self.history >= _COUNT_CYCLE:
            raise ValueError(f"the novelty's rarity warm-up must lie in 0 to {_COUNT_CYCLE - 1}, and its history "
                             f"below {_COUNT_CYCLE}: the count of rounds that gates them cycles above that")


def rarity_round_units(fade: float) -> int:
    """A round's weight in the fixed-point rarity histogram: as many units
    as let the heaviest a level can get, 1/fade rounds, just fit. Below a
    fade of 1/65535 a round weighs one unit, and a level saturates at 65535
    rounds."""
    return max(1, int(_RARITY_FULL * fade))


def fade_counts(counts: Floats, keep: float, rounds: npt.NDArray[np.int64]) -> Floats:
    """Fixed-point counts (one row of levels per feature) faded by `keep`,
    rounded down after adding a dither that moves on with each feature's
    rounds. Rounded to the nearest, a count whose fade is less than half a
    unit would never fade again; dithered, it fades as the real count would,
    on average."""
    dither = (rounds * _DITHER_STEP) % 1.0
    faded: Floats = np.floor(counts * keep + dither[:, None])
    return faded


class NoveltyScorer:
    """Per-feature state in a feature table, one row per feature: its own
    table, or its owner's (which then keeps the rows aligned with its
    features, and this scorer's columns beside its own)."""

    def __init__(self, settings: NoveltySettings | None = None, table: FeatureTable | None = None) -> None:
        s = self.settings = settings or NoveltySettings()
        self._symbols = s.levels + 3            # levels 0..levels (a shifted grid reaches one more), above, below
        self._above, self._below = s.levels + 1, s.levels + 2
        self._offsets = np.arange(s.grids) / s.grids
        self._shift = np.uint64(64 - int(np.log2(s.table_bits)))
        lags = s.history - 1
        self._facts = lags + 1                  # pairs at lags 1..history-1, and the lag-1 pair again
        self._needs = np.concatenate([np.arange(1, lags + 1), [1]])  # rounds of history each fact needs
        self._weights = np.concatenate([np.ones(lags), [2.0]])
        self._salt = ((np.arange(s.grids * self._facts, dtype=np.uint64) + np.uint64(1 + 1000 * s.seed))
                      * _SALT).reshape(s.grids, self._facts)
        self._decay = 0.5 ** (1.0 / s.damp_halflife)
        self._round_units = rarity_round_units(s.rarity_fade)
        self.columns = {
            "scored": Column(np.uint16),                         # rounds scored (cycling at the top)
            "lo": Column(np.float64),                            # the learnt range
            "hi": Column(np.float64),
            "levels_seen": Column(np.uint8, (s.grids, lags)),    # previous levels, newest first
            "seen": Column(np.uint64, (s.table_bits // 64,)),    # bits of the patterns seen
            "rarity": Column(np.uint16, (s.rarity_levels,)),     # fading histogram of past cues, fixed point
            "envelope": Column(np.float32),                      # fading peak of recent weighed cues
            # The last scored round, kept only to explain it, at the width its one line needs. The range it
            # was judged by is the learnt range now, but for the bound a signal outside it moved: that signal
            # is then the new bound, so one number holds either the signal (inside) or the bound it passed.
            "last_novelty": Column(np.float16),
            "last_range_cue": Column(np.float16),
            "last_side": Column(np.int8),                        # _BELOW, _INSIDE or _ABOVE the range
            "last_signal_or_bound": Column(np.float32),
        }
        self.table = FeatureTable() if table is None else table
        self.table.declare(self.columns)

    def __len__(self) -> int:
        return len(self.table)

    def grow(self, n: int) -> None:
        """Appends n features that know nothing yet (to a table of its own)."""
        self.table.grow(n)

    def keep(self, mask: bytes | bytearray) -> None:
        """Follows a vacuum's mask (to a table of its own; see FeatureTable.keep)."""
        self.table.keep(mask)

    def forget(self, rows: Indices) -> None:
        """The rows start anew: their signal changed meaning, so their range
        and patterns describe something else."""
        self.table.forget(rows, self.columns)

    def update(self, rows: Indices, signal: Floats) -> Floats:
        """Scores in [0, 1] of the given rows' signals this round (each row
        at most once), and learns from them. The rows are scored a block at
        a time, so that the temporaries stay a block's size whatever the
        number of features."""
        x = np.asarray(signal, np.float64)
        scores = np.empty(len(rows))
        for at, part in self.table.blocks(rows):
            scores[part] = self._update(at, x[part])
        return scores

    def _update(self, at: Indices | slice, x: Floats) -> Floats:
        """update for one block (at: its rows' index into the columns)."""
        s, t = self.settings, self.table
        m = len(x)
        pick = np.arange(m)
        count = t.scored[at].astype(np.int64)
        first = count == 0
        lo = np.where(first, x, t.lo[at])
        hi = np.where(first, x, t.hi[at])
        span = np.maximum(hi - lo, _LEAST_RELATIVE_SPAN * np.maximum(np.maximum(np.abs(hi), np.abs(lo)), 1.0))

        level = np.floor(np.clip((x - lo) / span, 0.0, 1.0)[:, None] * s.levels + self._offsets).astype(np.int64)
        level = np.where((x > hi)[:, None], self._above, np.where((x < lo)[:, None], self._below, level))
        outside = np.minimum(np.maximum(np.maximum(x - hi, lo - x), 0.0) / span, 1e12)
        range_cue = outside / (outside + s.range_scale)

        novelty = self._novelty(at, count, level)

        # The stronger cue, weighed by how seldom this feature's cues reached its height before.
        raw = np.maximum(novelty, range_cue)
        rarity = t.rarity[at].astype(np.float64)
        height = np.minimum((raw * s.rarity_levels).astype(np.intp), s.rarity_levels - 1)
        reached = np.cumsum(rarity[:, ::-1], axis=1)[:, ::-1][pick, height]
        units = self._round_units
        share = (reached + units) / (rarity.sum(axis=1) + units)   # one pseudo-round at the top: nothing is certain
        rarity = fade_counts(rarity, 1.0 - s.rarity_fade, count)
        rarity[pick, height] += units * (count >= s.rarity_warm_up)
        t.rarity[at] = np.minimum(rarity, _RARITY_FULL)
        raw = (1.0 - share) * raw

        envelope = t.envelope[at].astype(np.float64)
        score: Floats = np.clip(raw - envelope, 0.0, 1.0)
        t.envelope[at] = np.maximum(envelope * self._decay, raw)

        side = np.where(x > hi, _ABOVE, np.where(x < lo, _BELOW, _INSIDE))
        t.last_side[at] = side
        t.last_signal_or_bound[at] = np.where(side == _ABOVE, hi, np.where(side == _BELOW, lo, x))
        t.lo[at], t.hi[at] = np.minimum(lo, x), np.maximum(hi, x)
        previous = t.levels_seen[at]
        t.levels_seen[at] = np.concatenate([level[:, :, None], previous[:, :, :-1]], axis=2).astype(np.uint8)
        t.scored[at] = np.where(count < _COUNT_TOP, count + 1, _COUNT_CYCLE)
        t.last_novelty[at], t.last_range_cue[at] = novelty, range_cue
        return score

    def _novelty(self, at: Indices | slice, count: npt.NDArray[np.int64], level: npt.NDArray[np.int64]) -> Floats:
        """The weighted share of the rows' facts seen on no grid before;
        learns them."""
        t, m = self.table, len(count)
        previous = t.levels_seen[at].astype(np.int64)               # (m, grids, lags)
        k = self._symbols
        lags = np.arange(self.settings.history - 1)
        pairs = (lags * k + previous) * k + level[:, :, None]
        again = level[:, :, None] * k + previous[:, :, :1]              # the lag-1 pair, hashed another way
        keys = np.concatenate([pairs, again], axis=2).astype(np.uint64)  # (m, grids, facts)
        bit_at = ((keys + self._salt) * _MIX) >> self._shift
        word = (bit_at >> np.uint64(6)).astype(np.intp).reshape(m, -1)
        bit = (np.uint64(1) << (bit_at & np.uint64(63))).reshape(m, -1)
        table = t.seen[at]
        owner = np.broadcast_to(np.arange(m)[:, None], word.shape)
        seen = (table[owner, word] & bit) != 0
        new = ~seen.reshape(m, self.settings.grids, self._facts).any(axis=1)
        # A fact reaching back before the feature's first round is no fact.
        weights = self._weights * (count[:, None] >= self._needs)
        total = weights.sum(axis=1)
        np.bitwise_or.at(table, (owner, word), bit)  # two facts of a row may share a word
        if isinstance(at, np.ndarray):
            t.seen[at] = table
        return np.where(total > 0, (new * weights).sum(axis=1) / np.maximum(total, 1e-12), 0.0)

    def recent_peak(self, rows: Indices) -> Floats:
        """The rows' fading peak of their weighed cues, this round's included."""
        return self.table.envelope[rows].astype(np.float64)

    def explain(self, i: int) -> str:
        """Why feature i scored what it did in its last scored round, in one line."""
        t = self.table
        novelty, cue, side = float(t.last_novelty[i]), float(t.last_range_cue[i]), int(t.last_side[i])
        lo, hi, kept = float(t.lo[i]), float(t.hi[i]), float(t.last_signal_or_bound[i])
        if side == _ABOVE:
            x, hi = hi, kept
        elif side == _BELOW:
            x, lo = lo, kept
        else:
            x = kept
        where = {_ABOVE: "above", _BELOW: "below", _INSIDE: "inside"}[side]
        if max(cue, novelty) == 0:
            lead = "nothing new"
        else:
            lead = "outside the range it has shown" if cue >= novelty else "a pattern it never showed"
        return (f"{lead}: {x:.4g} is {where} its range so far, {lo:.4g} to {hi:.4g}, and {novelty:.0%} of the "
                f"moves between its last {self.settings.history} levels are new to it")
