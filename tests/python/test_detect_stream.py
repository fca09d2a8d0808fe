"""The detection service over streams that misbehave as devices do: rows and
encoding paths that come and go (the detector's per-feature state must stay
with its feature through every creation, vacuum and clear), and message
timestamps far from the clock (one wrong timestamp must not move the round
clock; a clock that was really set must be followed)."""
import subprocess

import numpy as np
import pytest

from conftest import build
from ixotools.detect.engine_output import EngineOutput
from ixotools.detect.method import MethodSettings
from ixotools.detect.round_detectors import ReferenceDetector
from ixotools.detect.service import DetectionService, ServiceSettings
from ixotools.detect.trace_points import Tracer
from ixotools.driver import DriverSettings
from ixotools.features import Engine
from ixotools.telemetry_messages import leaf, message, row
from ixotools.timetext import utc_text

CADENCE_MS = 30_000
START_MS = 1_700_000_010_000  # a tick
STEP_S = 10                   # seconds between collections
CLEAR = object()              # in a stream: the engine's features are cleared here


@pytest.fixture
def platform(tmp_path, monkeypatch):
    """A fresh system database and trace folder for the service."""
    (tmp_path / "traces").mkdir()
    monkeypatch.setenv("QUARN_DB", str(tmp_path / "quarn.db"))
    monkeypatch.setenv("MIRTEL_DIR", str(tmp_path / "traces"))
    monkeypatch.setenv("TZ", "UTC")
    return tmp_path


def serve(items, engine_settings, vacuum_every=1, after_round=None):
    """Feeds the items (messages, or CLEAR) through a detection service;
    after_round(service) runs after each round. Returns the service."""
    with Engine(engine_settings) as engine, Tracer() as tracer, EngineOutput(tracer) as output:
        rounds = DriverSettings(cadence_ms=CADENCE_MS, vacuum_every=vacuum_every)
        service = DetectionService(engine, ServiceSettings(rounds=rounds), ReferenceDetector(), tracer, output)
        if after_round is not None:
            round_closed = service.round_closed

            def close_and_check(closed):
                round_closed(closed)
                after_round(service)
            service.round_closed = close_and_check
        service.start()
        for item in items:
            if item is CLEAR:
                service.driver.clear_features()  # as the service clears its store
                if after_round is not None:
                    after_round.cleared()
            else:
                service.feed(item.SerializeToString())
        service.finish()
    return service


def stamp(s):
    return START_MS + s * 1000


# Churn ----------------------------------------------------------------------

def processes(s):
    """Twenty steady rows; every value tells its row and time apart."""
    return message("proc/processes", [row({"pid": p}, [leaf("cpu", p * 1_000_000 + s), leaf("rss", 7_000 + p + s)])
                                      for p in range(20)], stamp(s))


def job(s, job_id):
    return message("sched/jobs", [row({"job": job_id}, [leaf("done", 9_000_000 + s)])], stamp(s))


def churn(extra, seconds=1200, clears=()):
    """Steady processes every STEP_S seconds, each collection followed by
    extra(s)'s messages; CLEAR before the collections of the seconds in
    clears, and from the first clear on extra(s)'s messages come first."""
    items = []
    for s in range(0, seconds, STEP_S):
        if s in clears:
            items.append(CLEAR)
        collection = [processes(s), *extra(s)]
        items += collection[1:] + collection[:1] if clears and s >= clears[0] else collection
    return items


# Per pattern: the stream, the engine's feature timeout and the rounds between vacuums.
CHURN = {
    # The stream, with the service's defaults: a job row appears
    # every 70 s and lives 30 s.
    "job row every 70 s for 30 s":
        (churn(lambda s: [job(s, s // 70)] if s % 70 <= 30 else []), 120_000, 4),
    # Born just after a look, expired and removed by the vacuum before the next.
    "row born and expired between two looks":
        (churn(lambda s: [message("flash", [row({"id": s}, [leaf("v", s)])], stamp(s))] if s % 30 == 10 else []),
         15_000, 1),
    "a new encoding path per message":
        (churn(lambda s: [message(f"dyn/p{s}", [row({"k": 1}, [leaf("v", 100 + s)])], stamp(s))]), 15_000, 1),
    # Every minute 300 new rows take over from the 300 before.
    "many rows at once":
        (churn(lambda s: [message("bulk", [row({"batch": s // 60, "i": i}, [leaf("v", i * 1000 + s)])
                                           for i in range(300)], stamp(s))]), 15_000, 1),
    # Rows only ever added: every vacuum removes nothing.
    "a vacuum that removes nothing":
        (churn(lambda s: [message("grow", [row({"i": i}, [leaf("v", i * 1000 + s)]) for i in range(s // 60 + 1)],
                                  stamp(s))]), 15_000, 1),
    # Cleared mid-round, and right before a round whose vacuum then sees a
    # smaller store than the detector followed; afterwards the jobs come
    # before the processes, so the indices change.
    "a clear":
        (churn(lambda s: [job(s, s // 70)] if s % 70 <= 30 else [], clears=(415, 600)), 15_000, 1),
}


class Alignment:
    """Checks after each round that the detector's state for index i is the
    state of the store's feature i: the data points it kept are the latest
    of that feature's own series (kept since the feature last appeared, or
    since a clear), which no other feature's series shares."""

    def __init__(self, points):
        self.points = points
        self.series = {}      # name -> [(timestamp, value)] as the looks saw it change
        self.since = {}       # name -> points seen since it last (re)appeared
        self.previous = set()
        self.rounds = 0

    def cleared(self):
        self.previous = set()

    def __call__(self, service):
        self.rounds += 1
        snapshot = service.engine.snapshot()
        finder = service.detector.finder
        assert len(finder.table) == len(snapshot)
        for i, name in enumerate(snapshot.names):
            series = self.series.setdefault(name, [])
            if name not in self.previous:
                self.since[name] = 0
            point = (int(snapshot.timestamps[i]), int(snapshot.values[i]))
            if not series or series[-1] != point:
                series.append(point)
                self.since[name] += 1
            values, stamps = finder.data_points(i)
            points = list(zip(stamps.tolist(), values.tolist(), strict=True))
            assert points == series[len(series) - len(points):], f"round {self.rounds}: {name}"
            assert len(points) >= min(self.points, self.since[name]), f"round {self.rounds}: {name} was reset"
        self.previous = set(snapshot.names)


@pytest.mark.parametrize("items, timeout_ms, vacuum_every", CHURN.values(), ids=CHURN.keys())
def test_detector_state_follows_the_store_through_churn(platform, items, timeout_ms, vacuum_every):
    check = Alignment(MethodSettings().points)
    service = serve(items, {"feature_timeout": timeout_ms}, vacuum_every, after_round=check)
    assert check.rounds == service.stats.rounds >= 35


# Clock ----------------------------------------------------------------------

def counters(rounds, burst_round, shift_from=None, shift_ms=0):
    """Four counters with a noisy rate, one bursting for a round; the
    timestamps of the messages from index shift_from on move by shift_ms."""
    rng = np.random.default_rng(4)
    totals = np.full(4, 10_000_000.0)
    items = []
    for n, s in enumerate(range(0, rounds * 30, STEP_S)):
        step = 1000 * STEP_S * rng.uniform(0.95, 1.05, 4)
        if s // 30 == burst_round:
            step[2] *= 20
        totals += step
        moved = shift_ms if shift_from is not None and n >= shift_from else 0
        items.append(message("if/counters", [row({"if": f"eth{i}"}, [leaf("in", int(t))])
                                             for i, t in enumerate(totals)], stamp(s) + moved))
    return items


TEN_YEARS_MS = 3652 * 86_400_000
DAY_MS = 86_400_000


def with_timestamp(items, index, timestamp_ms):
    items = list(items)
    changed = type(items[index])()
    changed.CopyFrom(items[index])
    changed.msg_timestamp = timestamp_ms
    items[index] = changed
    return items


def events(service):
    # Ids go on from the runs before in the same database.
    return [(e.timestamp_ms, e.description) for e in service.events]


ENGINE = {"feature_timeout": 120_000}
CLEAN = counters(70, burst_round=50)
# Index 61 (610 s) crosses no tick, so every look sees what it sees without it.
ONE_OFF = {"ten years ahead": stamp(610) + TEN_YEARS_MS, "a day behind": stamp(610) - DAY_MS}


@pytest.mark.parametrize("timestamp", ONE_OFF.values(), ids=ONE_OFF.keys())
def test_one_timestamp_far_from_the_clock_changes_nothing_but_is_counted_and_traced(platform, timestamp):
    clean = serve(CLEAN, ENGINE)
    assert len(clean.events) == 1
    service = serve(with_timestamp(CLEAN, 61, timestamp), ENGINE)
    assert (service.stats.rounds, events(service)) == (clean.stats.rounds, events(clean))
    assert service.stats.last_message_ms == clean.stats.last_message_ms == stamp(70 * 30 - STEP_S)
    assert (service.gate.outliers, service.gate.dropped, service.gate.moves) == (1, 1, 0)
    shown = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-W"], capture_output=True, text=True,
                           timeout=60, check=True).stdout
    assert f"held a message dated {utc_text(timestamp)}" in shown
    assert f"dropped a held message dated {utc_text(timestamp)}" in shown


def test_a_device_clock_set_ahead_is_followed(platform):
    # Set at 1500 s (round 50), once the counters have a history to judge
    # rates by: the day that did not pass must not read as a rate drop.
    clean = serve(counters(80, burst_round=62), ENGINE)
    service = serve(counters(80, burst_round=62, shift_from=150, shift_ms=DAY_MS), ENGINE)
    assert service.stats.last_message_ms == clean.stats.last_message_ms + DAY_MS
    assert (service.gate.outliers, service.gate.dropped, service.gate.moves) == (3, 0, 1)
    # The burst after the clock was set is found, a day later; no rounds run
    # for the day that did not pass (one tick is lost where the clock moved).
    assert len(clean.events) == 1
    assert [(t - DAY_MS, d) for t, d in events(service)] == events(clean)
    assert clean.stats.rounds - 1 <= service.stats.rounds <= clean.stats.rounds


# Names ----------------------------------------------------------------------

def test_the_service_reads_no_names_even_where_the_store_changed(platform, reads):
    # One row appears once, at 600 s, and expires two minutes later: the
    # store changes twice, and the finder follows it by the vacuum's mask.
    items = counters(40, burst_round=99)
    items.insert(60, message("extra", [row({"k": 1}, [leaf("v", 1)])], stamp(600)))
    generations = []

    def after_round(service):
        generations.append(service.engine.generation())
    service = serve(items, ENGINE, after_round=after_round)
    changed = [r for r in range(1, len(generations)) if generations[r] != generations[r - 1]]
    assert len(changed) == 2 and service.stats.rounds >= 35
    assert reads["get_counter_flat_names"] == 0 and reads["get_counter_metadata"] == 0
