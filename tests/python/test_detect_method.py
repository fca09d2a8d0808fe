"""The reference detector's method on synthetic series: each anomaly kind
fires where it is and nowhere else, ordinary noise stays quiet, and the
per-feature state follows the store through vacuums and new features."""
import tracemalloc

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


def run(series, settings=None, step_ms=STEP_MS):
    """Feeds the series (one list per feature, all as long) round by round;
    returns the findings as (round, feature index, kind)."""
    finder = AnomalyFinder(settings)
    found = []
    for r in range(len(series[0])):
        values = np.array([s[r] for s in series], np.uint64)
        stamps = np.full(len(series), START_MS + r * step_ms, np.uint64)
        found += [(r, f.index, f.kind) for f in finder.observe(values, stamps)]
    return found


CASES = {
    "burst": (lambda rng: counter(rng, burst=(AT, 3, 20)), [(AT, "rate spike")]),
    "counter reset": (lambda rng: counter(rng, reset=AT), [(AT, "counter reset")]),
    # 2 % of the level is the least scale: 8 x 1e7 is passed in the second
    # round of the climb, which also leaves the window's range widened by
    # half; later rounds stay near the climb's own recent values.
    "memory climb": (lambda rng: gauge(rng, climb=(AT, 5e7)), [(AT + 1, "level rise")]),
    # Frozen from round AT on: the sixth repeat fires (a life of AT samples
    # is too short to speak for fewer), and the run fires again after each
    # cooldown while it lasts.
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
    assert len(finder) == 1 and finder.table.samples[0] == ROUNDS - 1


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
                                 dict(novelty_table_bits=1000), dict(novelty_levels=1),
                                 dict(novelty_rarity_warm_up=2**15)])
def test_settings_refuse_nonsense(bad):
    with pytest.raises(ValueError):  # noqa: PT011 - each row is refused for its own reason
        MethodSettings(**bad)


# What a device's leaves look like in their ordinary life and in the events
# that matter, by kind of feature. Each maker takes the seconds per step and
# a random source and gives (series, the findings expected on it).

def idle_rate(step_s, rng):
    """An idle interface's rate gauge: 0 or 2 for a while, then 0 for long."""
    return [int(rng.choice([0, 2])) for _ in range(40)] + [0] * 40, []


def near_constant(step_s, rng):
    """A large gauge wobbling by a few units (a total), then still."""
    return [10**9 + int(rng.integers(0, 5)) for _ in range(50)] + [10**9 + 2] * 30, []


def rare_errors(step_s, rng):
    """An error counter at 0 for hours, then a single increment now and then."""
    return [0] * 40 + [1] * 20 + [2] * 20, []


def uptime(step_s, rng):
    """An uptime in hundredths of a second (read a little apart from the
    sample's time), restarted at AT: a restart, no counter reset."""
    ticks = [int((3600 + r * step_s + rng.uniform(-0.2, 0.2)) * 100) for r in range(AT)]
    return ticks + [int((r * step_s + 3) * 100) for r in range(ROUNDS - AT)], [(AT, "restart")]


def sawtooth_since(step_s, rng):
    """A "seconds since" that some periodic message sets back to 0."""
    return [int((r % 5) * step_s) for r in range(ROUNDS)], []


def since_packet(step_s, rng):
    """A "seconds since a packet came in": 0 while the interface is busy, it
    counts up while the interface is shut, and is back to 0 once enabled."""
    shut = AT - 20
    series = [0] * shut + [int(r * step_s) for r in range(1, AT - shut + 1)] + [0] * (ROUNDS - AT)
    return series, [(AT, "restart")]


def refreshed_stamp(per_ms):
    """A last-refresh time (epoch, in the given units per millisecond) that
    stays, and now and then jumps to about now."""
    def make(step_s, rng):
        now_ms = [START_MS + r * step_s * 1000 for r in range(ROUNDS)]
        value, out = START_MS - 86_400_000, []
        for r in range(ROUNDS):
            if rng.random() < 0.2:
                value = now_ms[r] - int(rng.uniform(0, step_s * 1000))
            out.append(int(value * per_ms))
        return out, []
    return make


def stopped_clock(step_s, rng):
    """A device's clock leaf in milliseconds that stops advancing at AT."""
    running = [START_MS + r * step_s * 1000 + 40 for r in range(AT)]
    return running + [running[-1]] * (ROUNDS - AT), [(AT + 5, "frozen"), (AT + 15, "frozen"), (AT + 25, "frozen")]


def sessions_up(step_s, rng):
    """Sessions up: 4, one goes down at AT and comes back 10 rounds later;
    each step fires once it held for a second sample."""
    return [4] * AT + [3] * 10 + [4] * (ROUNDS - AT - 10), [(AT + 1, "count fell"), (AT + 11, "count rose")]


def sessions_down(step_s, rng):
    """Sessions down: 0, then 1 from AT to AT + 10, and again from AT + 20.
    Its first rise reads as a rare event's counter counting (nothing tells
    them apart yet); once it fell it is a count. Its third step comes after
    two changes in its window: a count that moves that often is no longer
    news (a load flapping between two levels)."""
    series = [0] * AT + [1] * 10 + [0] * 10 + [1] * (ROUNDS - AT - 20)
    return series, [(AT + 11, "count fell")]


def integer_temperature(step_s, rng):
    """A temperature in whole degrees, wandering, that freezes at AT."""
    values = [int(v) for v in 40 + np.cumsum(rng.choice([-1, 1], AT))]
    return values + [values[-1]] * (ROUNDS - AT), [(AT + 5, "frozen"), (AT + 15, "frozen"), (AT + 25, "frozen")]


SHAPES = {
    "idle rate at 0 or 2": idle_rate,
    "near-constant total": near_constant,
    "rare error counter": rare_errors,
    "uptime restarts": uptime,
    "sawtooth seconds-since": sawtooth_since,
    "seconds since a packet": since_packet,
    "timestamp in s": refreshed_stamp(1e-3),
    "timestamp in ms": refreshed_stamp(1),
    "timestamp in us": refreshed_stamp(1e3),
    "timestamp in ns": refreshed_stamp(1e6),
    "clock leaf stops": stopped_clock,
    "sessions up": sessions_up,
    "sessions down": sessions_down,
    "frozen whole-degree temperature": integer_temperature,
}


@pytest.mark.parametrize("step_s", [10, 30])
@pytest.mark.parametrize("make", SHAPES.values(), ids=SHAPES.keys())
def test_each_kind_of_feature_is_judged_as_what_it_is(make, step_s):
    rng = np.random.default_rng(13)
    series, expected = make(step_s, rng)
    assert len(series) == ROUNDS
    # Beside a busy counter and a wandering gauge, which stay quiet.
    found = run([counter(rng), series, gauge(rng)], step_ms=step_s * 1000)
    assert found == [(r, 1, kind) for r, kind in expected]


def test_a_count_step_says_from_and_to():
    finder = AnomalyFinder()
    series, _ = sessions_up(30, None)
    findings = []
    for r, value in enumerate(series[:AT + 2]):
        findings += finder.observe(np.array([value], np.uint64), np.array([START_MS + r * STEP_MS], np.uint64))
    (f,) = findings
    assert f.kind == "count fell" and "from 4 to 3" in f.explanation


def test_state_per_feature_stays_within_the_device_budget():
    """What it knows of each feature's kind must not grow the state the
    device can afford (1,061 bytes a feature before clocks, timestamps and
    counts were told apart)."""
    finder = AnomalyFinder()
    series, _ = uptime(30, np.random.default_rng(2))
    for r, value in enumerate(series[:30]):
        finder.observe(np.array([value, 5], np.uint64), np.array([START_MS + r * STEP_MS] * 2, np.uint64))
    assert finder.table.bytes_per_row <= 1061


def _lived(rng, life, still_every, stall_at, run):
    """A gauge wandering for `life` samples, repeating its value once every
    `still_every` samples (never when 0) and twice in a row at sample
    `stall_at` (when given), then `run` repeats, then moving on."""
    values, value = [], 5e8
    for r in range(life):
        once = still_every and r % still_every == still_every // 2
        stalled = stall_at is not None and stall_at < r <= stall_at + 2
        if not (once or stalled):
            value = 5e8 + rng.normal(0, 2e5)
        values.append(value)
    return values + [values[-1]] * run + [5e8 + rng.normal(0, 2e5) for _ in range(5)]


@pytest.mark.parametrize("life,still_every,stall_at,repeats,fires_after", [
    (1000, 0, None, 3, 2),     # never sat still in 1,000 samples: the second repeat is news
    (1000, 20, None, 3, None),  # sat still once in 20: a few repeats are its normal life
    (1000, 20, None, 8, 5),    # though five such repeats in a row (1 in 20 each) are not
    (400, 0, None, 3, None),   # 400 samples are too short a life to speak for a run shorter than 6
    (400, 0, None, 8, 6),      # where the window's own rule still holds
    (1000, 0, 400, 3, None),   # it sat still twice in a row before: its repeats come in runs
])
def test_a_long_life_that_never_sat_still_makes_a_short_run_a_freeze(life, still_every, stall_at, repeats,
                                                                     fires_after):
    series = _lived(np.random.default_rng(5), life, still_every, stall_at, repeats)
    expected = [] if fires_after is None else [(life - 1 + fires_after, 0, "frozen")]
    assert run([series]) == expected


def _stepping(busy_hours):
    """A small integer over 1,000 samples that steps by one every 4 samples
    in the first 40 of each 200 when busy_hours (a load following the day's
    traffic), else twice near its start (a count of sessions); then, after
    a quiet stretch longer than the window, one step down that holds."""
    values, value = [], 20
    for r in range(1000):
        if (busy_hours and r % 200 < 40 and r % 4 == 0) or (not busy_hours and r in (30, 60)):
            value += 1 if (r // 4) % 2 else -1
        values.append(value)
    return values + [value - 1] * 5


@pytest.mark.parametrize("busy_hours,expected", [(True, []), (False, [(1001, 0, "count fell")])],
                         ids=["load busy by the hour", "count of sessions"])
def test_a_count_is_what_seldom_changes_over_its_whole_life(busy_hours, expected):
    assert run([_stepping(busy_hours)]) == expected


WRAP_MS = (START_MS | 0xFFFFFFFF) + 1 - 3 * STEP_MS  # the stamps' low 32 bits wrap at the fourth sample
DAYS_25_MS = 25 * 86_400_000


@pytest.mark.parametrize("stamps,kept", [
    ([WRAP_MS + r * STEP_MS for r in range(8)], 8),
    ([START_MS, START_MS + STEP_MS, START_MS + STEP_MS + DAYS_25_MS, START_MS + 2 * STEP_MS + DAYS_25_MS], 2),
    ([START_MS + r * DAYS_25_MS // 3 for r in range(7)], 3),
], ids=["low bits wrap", "a gap beyond reach", "a slow feature"])
def test_data_points_keep_their_exact_stamps_within_reach(stamps, kept):
    """A point's stamp comes back exactly from its low bits; points older
    than the reach of those bits before the latest are no longer carried."""
    finder = AnomalyFinder(MethodSettings(points=8))
    for r, stamp in enumerate(stamps):
        finder.observe(np.array([100 + r], np.uint64), np.array([stamp], np.uint64))
    values, got = finder.data_points(0)
    assert list(got) == stamps[-kept:]
    assert list(values) == [100 + r for r in range(len(stamps))][-kept:]


def test_a_clock_set_starts_the_data_points_anew():
    finder = AnomalyFinder(MethodSettings(points=8))
    for r in range(4):
        finder.observe(np.array([r], np.uint64), np.array([START_MS + r * STEP_MS], np.uint64))
    finder.clock_was_set()
    finder.observe(np.array([9], np.uint64), np.array([START_MS - DAYS_25_MS], np.uint64))
    values, stamps = finder.data_points(0)
    assert list(values) == [9] and list(stamps) == [START_MS - DAYS_25_MS]


@pytest.mark.parametrize("stamp_ms", [1_000, 1_700_000_000_000])  # near the epoch, and a device's real time
def test_a_first_look_at_many_features_allocates_little_beside_their_state(stamp_ms):
    # New features have no data points to drop however far their first stamp
    # lies from 0: a million of them must not cost their points twice over.
    n = 50_000
    finder = AnomalyFinder()
    values, stamps = np.arange(n, dtype=np.uint64), np.full(n, stamp_ms, np.uint64)
    tracemalloc.start()
    finder.observe(values, stamps)
    now, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert peak - now < 0.25 * n * finder.table.bytes_per_row
