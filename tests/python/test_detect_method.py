"""The reference detector's method on synthetic series: each anomaly kind
fires where it is and nowhere else, ordinary noise stays quiet, and the
per-feature state follows the store through vacuums and new features."""
import numpy as np
import pytest

from ixotools.detect.method import AnomalyFinder, MethodSettings

STEP_MS = 30_000
START_MS = 1_700_000_000_000
ROUNDS = 80
AT = 50  # the round where anomalies start


def counter(rng, rate=1000.0, burst=None, reset=None):
    """A counter's cumulative values with noisy rate; burst=(round, length,
    factor) multiplies the rate; reset=round drops it to near zero."""
    value, out = 10_000_000.0, []
    for r in range(ROUNDS):
        step = rate * rng.uniform(0.9, 1.1) * STEP_MS / 1000
        if burst and burst[0] <= r < burst[0] + burst[1]:
            step *= burst[2]
        value = 17.0 if reset == r else value + step
        out.append(value)
    return out


def gauge(rng, level=5e8, noise=2e5, climb=None, freeze=None):
    """A gauge wandering around its level; climb=(round, per_round) adds a
    steady rise from that round; freeze=round repeats the value from there."""
    value, out = level, []
    for r in range(ROUNDS):
        if freeze is not None and r >= freeze:
            out.append(out[-1])
            continue
        value = level + rng.normal(0, noise)
        if climb and r >= climb[0]:
            value += climb[1] * (r - climb[0] + 1)
        out.append(value)
    return out


def run(series, settings=None):
    """Feeds the series (one list per feature) round by round; returns the
    findings as (round, feature index, kind)."""
    finder = AnomalyFinder(settings)
    found = []
    for r in range(ROUNDS):
        values = np.array([s[r] for s in series], np.uint64)
        stamps = np.full(len(series), START_MS + r * STEP_MS, np.uint64)
        found += [(r, f.index, f.kind) for f in finder.observe(values, stamps)]
    return found


CASES = {
    "burst": (lambda rng: counter(rng, burst=(AT, 3, 20)), [(AT, "rate spike")]),
    "counter reset": (lambda rng: counter(rng, reset=AT), [(AT, "counter reset")]),
    # 2 % of the level is the least scale: 8 x 1e7 is passed in the second
    # round of the climb, which also leaves the window's range widened by
    # half; later rounds stay near the climb's own recent values.
    "memory climb": (lambda rng: gauge(rng, climb=(AT, 5e7)), [(AT + 1, "level rise")]),
    # Frozen from round AT on: the sixth repeat fires, and the run fires
    # again after each cooldown while it lasts.
    "frozen sensor": (lambda rng: gauge(rng, freeze=AT),
                      [(AT + 5, "frozen"), (AT + 15, "frozen"), (AT + 25, "frozen")]),
    "steady counter": (counter, []),
    "steady gauge": (gauge, []),
}


@pytest.mark.parametrize("make,expected", CASES.values(), ids=CASES.keys())
def test_each_kind_fires_once_where_it_is(make, expected):
    rng = np.random.default_rng(7)
    # The anomalous feature sits among quiet ones, which must stay quiet.
    series = [counter(rng), make(rng), gauge(rng)]
    assert run(series) == [(r, 1, kind) for r, kind in expected]


def test_ordinary_noise_raises_no_alarm():
    rng = np.random.default_rng(11)
    wander = np.cumsum(rng.normal(0, 1e5, ROUNDS)) + 4e8  # a random walk, as free memory moves
    sparse = np.cumsum(np.where(rng.random(ROUNDS) < 0.1, rng.integers(1, 500, ROUNDS), 0))  # error counter
    series = [counter(rng, rate=r) for r in (1, 50, 10_000, 1e6)] + [gauge(rng, noise=n) for n in (1, 1e3)]
    series += [list(wander), list(sparse), [42] * ROUNDS]
    assert run(series) == []


def test_long_burst_fires_once():
    """After the cooldown the burst's own rates are in the window's range."""
    rng = np.random.default_rng(3)
    found = run([counter(rng, burst=(AT, 15, 20))], MethodSettings(cooldown=10))
    assert [r for r, _, _ in found] == [AT]


def test_feature_fires_only_after_its_minimum_history():
    rng = np.random.default_rng(5)
    late = [0] * 30 + counter(rng)[:ROUNDS - 30]  # appears at round 30 (0 = not yet sampled)
    late_stamps_start = 30
    finder = AnomalyFinder(MethodSettings(min_history=10))
    found = []
    for r in range(ROUNDS):
        present = r >= late_stamps_start
        values = np.array([late[r]] if present else [], np.uint64)
        stamps = np.array([START_MS + r * STEP_MS] if present else [], np.uint64)
        if r == late_stamps_start + 5:  # a burst in its first rounds is not judged
            values = values * 3
        found += finder.observe(values, stamps)
    assert found == []


def test_state_follows_the_store_through_a_vacuum():
    rng = np.random.default_rng(9)
    doomed, burst = counter(rng), counter(rng, burst=(AT, 2, 20))
    finder = AnomalyFinder()
    found = []
    for r in range(ROUNDS):
        if r == 40:  # the first feature expires: the second moves to index 0
            finder.realign(bytearray([0, 1]))
        series = [burst] if r >= 40 else [doomed, burst]
        values = np.array([s[r] for s in series], np.uint64)
        stamps = np.full(len(series), START_MS + r * STEP_MS, np.uint64)
        found += [(r, f.index, f.kind) for f in finder.observe(values, stamps)]
    assert found == [(AT, 0, "rate spike")]
    # A mask also covers the features created since the last look, which
    # have no state yet: the followed feature keeps its state.
    finder.realign(bytearray([1, 0, 1]))
    assert len(finder) == 1 and finder.samples[0] == ROUNDS - 1


def test_finding_explains_itself_and_carries_its_data_points():
    rng = np.random.default_rng(1)
    series = counter(rng, burst=(AT, 1, 20))
    finder = AnomalyFinder(MethodSettings(points=5))
    findings = []
    for r in range(AT + 1):
        findings += finder.observe(np.array([series[r]], np.uint64),
                                   np.array([START_MS + r * STEP_MS], np.uint64))
    (f,) = findings
    assert f.counter and 15 < f.observed / f.median < 25
    assert "rate" in f.explanation and "median" in f.explanation and "threshold 8" in f.explanation
    # The novelty that let it through says why, in the rate's own terms.
    assert "novelty peaking at" in f.explanation and "outside the range it has shown" in f.explanation
    assert list(f.values) == [int(v) for v in series[AT - 5:AT + 1]]
    assert list(f.timestamps) == [START_MS + r * STEP_MS for r in range(AT - 5, AT + 1)]


@pytest.mark.parametrize("bad", [dict(window=2), dict(min_history=40, window=30), dict(threshold=0),
                                 dict(freeze_rounds=1), dict(points=0), dict(event_novelty=1.5),
                                 dict(novelty_table_bits=1000), dict(novelty_levels=1)])
def test_settings_refuse_nonsense(bad):
    with pytest.raises(ValueError):  # noqa: PT011 - each row is refused for its own reason
        MethodSettings(**bad)
