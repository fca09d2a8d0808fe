"""The reference detector's graded scores: each feature's anomaly of the
latest round in [0, 1], highest where the anomaly is, 0 for a feature
without a new sample; the novelty score they come from (only the past
counts, the unit does not, all features at once score as each alone would);
and the window statistics the events are built on, against numpy's own
per-row answers."""
import numpy as np
import pytest

from ixotools import feature_table
from ixotools.detect.method import AnomalyFinder
from ixotools.detect.novelty import NoveltyScorer, NoveltySettings, fade_counts, rarity_round_units
from ixotools.detect.window_stats import window_stats

STEP_MS = 30_000
START_MS = 1_700_000_000_000
ROUNDS = 300
AT = 250


def noisy(rng, level=1e9, noise=1e7):
    return level + rng.normal(0, noise, ROUNDS)


def spike(rng):
    x = noisy(rng)
    x[AT] += 2e8
    return x


def level_shift(rng):
    x = noisy(rng)
    x[AT:] += 1e8
    return x


def negative_dip(rng):
    """A gauge around zero carried as a signed value, dipping far below."""
    x = noisy(rng, level=0.0, noise=1e6)
    x[AT] -= 5e7
    return x


def burst(rng):
    """A counter whose rate jumps twentyfold for a round."""
    steps = rng.uniform(900, 1100, ROUNDS) * STEP_MS / 1000
    steps[AT] *= 20
    return 1e7 + np.cumsum(steps)


def scores_of(series):
    """Feeds the series (int64 readings carried as uint64) and returns the
    scores per round and feature."""
    finder = AnomalyFinder()
    out = np.zeros((ROUNDS, len(series)))
    for r in range(ROUNDS):
        values = np.array([int(s[r]) for s in series], np.int64).view(np.uint64)
        finder.observe(values, np.full(len(series), START_MS + r * STEP_MS, np.uint64))
        out[r] = finder.scores
    return out


CASES = {"spike": spike, "level shift": level_shift, "negative dip": negative_dip, "counter burst": burst}


@pytest.mark.parametrize("make", CASES.values(), ids=CASES.keys())
def test_the_anomaly_scores_above_every_ordinary_round(make):
    rng = np.random.default_rng(3)
    scores = scores_of([make(rng), noisy(rng)])
    assert ((scores >= 0) & (scores <= 1)).all()
    anomalous = scores[:, 0]
    assert anomalous[AT] > 0.5
    # Every other round of both features, past the warm-up, ranks below it.
    ordinary = np.concatenate([np.delete(anomalous[100:], AT - 100), scores[100:, 1]])
    assert ordinary.max() < anomalous[AT]


def observed(series, fresh):
    """Per round, what fired (index, kind, explanation) and the scores, with
    feature j given a new sample only where fresh[round, j]."""
    finder = AnomalyFinder()
    values = np.zeros(len(series), np.uint64)
    stamps = np.zeros(len(series), np.uint64)
    out = []
    for r in range(ROUNDS):
        now = np.array([int(s[r]) for s in series], np.int64).view(np.uint64)
        values, stamps = np.where(fresh[r], now, values), np.where(fresh[r], START_MS + r * STEP_MS, stamps)
        found = finder.observe(values, stamps)
        out.append(([(f.index, f.kind, f.explanation) for f in found], finder.scores.copy()))
    return out


@pytest.mark.parametrize("share", [1.0, 0.8], ids=["every feature steps", "some features step"])
def test_a_round_worked_in_blocks_finds_and_scores_as_in_one(monkeypatch, share):
    rng = np.random.default_rng(12)
    series = [make(rng) for make in CASES.values()] + [noisy(rng) for _ in range(3)]
    fresh = rng.random((ROUNDS, len(series))) < share
    whole = observed(series, fresh)
    monkeypatch.setattr(feature_table, "ROWS_PER_BLOCK", 3)
    blocked = observed(series, fresh)
    assert any(found for found, _ in whole)
    for r, ((found, scores), (found_in_blocks, scores_in_blocks)) in enumerate(zip(whole, blocked, strict=True)):
        assert found == found_in_blocks and np.array_equal(scores, scores_in_blocks), r


def test_a_lasting_anomaly_scores_high_once():
    rng = np.random.default_rng(5)
    scores = scores_of([level_shift(rng)])[:, 0]
    assert scores[AT] > 0.5
    assert scores[AT + 1:AT + 20].max() < 0.5 * scores[AT]


def test_a_feature_without_a_new_sample_scores_0():
    rng = np.random.default_rng(6)
    x = spike(rng)
    finder = AnomalyFinder()
    for r in range(AT + 1):
        finder.observe(np.array([int(x[r])], np.uint64), np.array([START_MS + r * STEP_MS], np.uint64))
    assert finder.scores[0] > 0.5
    finder.observe(np.array([int(x[AT])], np.uint64), np.array([START_MS + AT * STEP_MS], np.uint64))
    assert finder.scores[0] == 0


def test_scores_follow_the_store_through_a_vacuum():
    """The survivor keeps its novelty state: it scores on as if the other
    feature had never been there."""
    rng = np.random.default_rng(8)
    kept, dropped = spike(rng), noisy(rng)
    both, alone = AnomalyFinder(), AnomalyFinder()
    survivor = np.zeros(ROUNDS)
    for r in range(ROUNDS):
        stamp = START_MS + r * STEP_MS
        if r == 100:
            both.realign(bytearray([0, 1]))
        values = [dropped[r], kept[r]] if r < 100 else [kept[r]]
        both.observe(np.array(values, np.uint64), np.full(len(values), stamp, np.uint64))
        alone.observe(np.array([kept[r]], np.uint64), np.array([stamp], np.uint64))
        survivor[r] = both.scores[-1]
        assert survivor[r] == alone.scores[0], r
    assert survivor[AT] > 0.5


def test_a_counter_found_to_be_a_gauge_scores_as_a_new_feature():
    """Its rates said nothing about its values: from the fall on, it scores
    exactly as a scorer that only ever saw its values."""
    rng = np.random.default_rng(9)
    rising = np.cumsum(rng.uniform(1e6, 2e6, 40))   # classified a counter after its first samples
    wandering = rising[-1] * 0.9 + rng.normal(0, 1e6, 60)   # falls, then moves about: a gauge all along
    wandering[45] += 5e7
    x = np.concatenate([rising, wandering])
    finder, fresh = AnomalyFinder(), NoveltyScorer(AnomalyFinder().settings.novelty())
    fresh.grow(1)
    scores = np.zeros(len(x))
    for r, value in enumerate(x):
        finder.observe(np.array([int(value)], np.uint64), np.array([START_MS + r * STEP_MS], np.uint64))
        scores[r] = finder.scores[0]
        if r >= len(rising):
            assert scores[r] == np.float32(fresh.update(np.array([0]), np.array([float(int(value))]))[0]), r
    assert scores[len(rising) + 45] > 0.5


def novelty_scores(values, fresh=None):
    """Scores of a (rounds, features) matrix, fresh where a feature has a sample."""
    scorer = NoveltyScorer()
    scorer.grow(values.shape[1])
    fresh = np.ones(values.shape, bool) if fresh is None else fresh
    out = np.zeros(values.shape)
    for t in range(values.shape[0]):
        rows = np.flatnonzero(fresh[t])
        out[t, rows] = scorer.update(rows, values[t, rows])
    return out


def sine_with_spike(rng):
    x = np.sin(np.arange(300) / 7.0) * 3 + rng.normal(0, 0.2, 300)
    x[200] += 25.0
    return x


@pytest.mark.parametrize("k", [50, 150, 200, 250])
def test_novelty_looks_only_backwards(k):
    rng = np.random.default_rng(7)
    base = sine_with_spike(rng)
    changed = base.copy()
    changed[k:] = rng.normal(0, 50, 300 - k)
    a, b = novelty_scores(base[:, None])[:, 0], novelty_scores(changed[:, None])[:, 0]
    assert np.array_equal(a[:k], b[:k])
    assert not np.array_equal(a[k:], b[k:])


@pytest.mark.parametrize("scale, offset", [(1e6, 0.0), (1e-3, -5.0), (1e9, 3e9)])
def test_novelty_does_not_depend_on_the_unit(scale, offset):
    base = sine_with_spike(np.random.default_rng(7))
    a = novelty_scores(base[:, None])[:, 0]
    b = novelty_scores((base * scale + offset)[:, None])[:, 0]
    assert np.abs(a - b).max() < 1e-9
    assert a[200] > 0.5 and a[200] == a.max()


def test_all_features_at_once_score_as_each_alone():
    rng = np.random.default_rng(7)
    base = sine_with_spike(rng)
    values = np.stack([base, np.cumsum(rng.normal(0, 1, 300)), rng.exponential(5, 300) * 1e9, -base], 1)
    fresh = rng.random(values.shape) > 0.2
    together = novelty_scores(values, fresh)
    for j in range(values.shape[1]):
        alone = novelty_scores(values[fresh[:, j], j][:, None])[:, 0]
        assert np.array_equal(together[fresh[:, j], j], alone)
        assert (together[~fresh[:, j], j] == 0).all()


def test_dropping_and_adding_features_leaves_the_others_as_they_were():
    rng = np.random.default_rng(7)
    values = np.stack([sine_with_spike(rng), np.cumsum(rng.normal(0, 1, 300)), rng.normal(0, 1, 300)], 1)
    churned, steady = NoveltyScorer(), NoveltyScorer()
    churned.grow(3)
    steady.grow(2)
    for t in range(300):
        if t == 150:
            churned.keep(bytes([1, 0, 1]))
            churned.grow(1)
        row = values[t, [0, 2]]
        if t < 150:
            kept = churned.update(np.arange(3), values[t])[[0, 2]]
        else:  # feature 1 went; a new feature took the last row
            kept = churned.update(np.arange(3), np.append(row, values[t, 1]))[:2]
        assert np.array_equal(kept, steady.update(np.arange(2), row)), t


EXPLAINED = {
    "above": (14.5, "14.5 is above its range so far, 2 to 12"),
    "below": (-3.25, "-3.25 is below its range so far, 2 to 12"),
    "inside": (7.0, "7 is inside its range so far, 2 to 12"),
}


@pytest.mark.parametrize("signal, told", EXPLAINED.values(), ids=EXPLAINED.keys())
def test_novelty_explains_a_round_by_the_range_it_was_judged_by(signal, told):
    """The range told is the one before the round, though a signal outside
    it has moved a bound since; a later round not scored changes nothing."""
    scorer = NoveltyScorer()
    scorer.grow(2)
    for x in [2.0, 12.0, 5.0, 9.0]:
        scorer.update(np.array([0, 1]), np.array([x, x]))
    scorer.update(np.array([0, 1]), np.array([signal, 5.0]))
    scorer.update(np.array([1]), np.array([100.0]))
    assert told in scorer.explain(0)


@pytest.mark.parametrize("fade", [0.0003, 0.001, 0.003])
def test_the_fixed_point_rarity_fades_as_the_real_histogram(fade):
    """Hits on levels for 4,000 rounds, then on level 0 only: the rare
    levels fade below the few rounds' weight that a count rounded to the
    nearest unit would keep forever."""
    rng = np.random.default_rng(0)
    heights = np.minimum(rng.geometric(0.5, 6000) - 1, 9)
    heights[4000:] = 0
    units = rarity_round_units(fade)
    real, fixed = np.zeros(10), np.zeros((1, 10))
    for r, h in enumerate(heights):
        real *= 1 - fade
        real[h] += 1
        fixed = fade_counts(fixed, 1 - fade, np.array([r]))
        fixed[0, h] += units
        assert np.abs(fixed[0] / units - real).max() < 1, r
    assert (fixed < 2**16).all()


def still_scorer(fade, scored, rarity):
    """A scorer of one feature that has learnt the range of a signal that
    never moves and is given it again: every round then lands on level 0
    of its rarity, bar the first (all its facts are new)."""
    scorer = NoveltyScorer(NoveltySettings(rarity_fade=fade))
    scorer.grow(1)
    t = scorer.table
    t.lo[:], t.hi[:], t.scored[:], t.rarity[0] = 1.0, 1.0, scored, rarity
    return scorer


def test_a_full_rarity_level_saturates():
    """Without a fade a round weighs one unit: level 0 takes nine rounds
    more than it has room for, level 9 the first round's one."""
    scorer = still_scorer(0.0, 1000, 2**16 - 3)
    for _ in range(10):
        scorer.update(np.array([0]), np.array([1.0]))
    assert scorer.table.rarity[0].tolist() == [2**16 - 1] + [2**16 - 3] * 8 + [2**16 - 2]


def test_past_the_count_s_top_a_rare_level_still_fades():
    """The count goes on cycling above its gates, so the dither moves on."""
    fade, rounds = 0.001, 3000
    units = rarity_round_units(fade)
    scorer = still_scorer(fade, 2**16 - 500, np.eye(10)[5] * 5 * units)
    for _ in range(rounds):
        scorer.update(np.array([0]), np.array([1.0]))
    assert scorer.table.scored[0] >= scorer.settings.rarity_warm_up
    assert abs(scorer.table.rarity[0, 5] / units - 5 * (1 - fade) ** rounds) < 0.5


ROWS = {
    "full": [3.0, 1.0, 2.0, 10.0],
    "partly filled": [4.0, np.nan, 1.0, np.nan],
    "one entry": [7.0, np.nan, np.nan, np.nan],
    "repeated values": [2.0, 2.0, 5.0, 2.0],
}


def test_window_stats_agree_with_numpy_per_row():
    rings = np.array(list(ROWS.values()))
    stats = window_stats(rings)
    for i, row in enumerate(rings):
        kept = row[~np.isnan(row)]
        median = np.median(kept)
        gaps = np.diff(np.unique(kept))
        assert (stats.count[i], stats.median[i], stats.low[i], stats.high[i]) == (len(kept), median, kept.min(),
                                                                                     kept.max())
        assert stats.mad[i] == np.median(np.abs(kept - median))
        assert stats.finest_step[i] == (gaps.min() if len(gaps) else np.inf)


def test_window_stats_of_an_empty_row_are_unknown():
    stats = window_stats(np.full((1, 4), np.nan))
    assert stats.count[0] == 0 and np.isnan(stats.median[0]) and np.isnan(stats.high[0])
