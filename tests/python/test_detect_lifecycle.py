"""The detection service's life on one database: one service at a time, a
restart that keeps the history (after a kill too), a stop on SIGTERM or
Ctrl-C that says so, and the engine's lines for undecodable messages kept
off the service's output and counted as decode errors. The real ixo-detect
runs in a subprocess; every wait is bounded."""
import ctypes
import os
import random
import re
import signal
import subprocess
import time
from pathlib import Path

import pyixo
import pytest

from conftest import build, tool_command
from log_lines import plain

os.environ.setdefault("IXO_LIB_DIR", str(build / "lib"))

# Imported after the library folder is set.
from ixotools.detect.events import Event, event_record, events_short_record
from ixotools.detect.line_limiter import LineLimiter
from ixotools.detect.publish import Publisher
from ixotools.detect.service_stats import RUNNING, STOPPED, ServiceStats
from ixotools.detect.trace_points import Tracer
from ixotools.platform import Database, PlatformError
from ixotools.tap import write_block
from ixotools.telemetry_header import read_header
from ixotools.telemetry_messages import leaf, message, row

GL = "/oper/ixo/gl/"


@pytest.fixture
def env(tmp_path, monkeypatch):
    """A database and trace folder of the test's own, for ixo-detect and for
    the bindings in this process."""
    monkeypatch.delenv("XDG_STATE_HOME", raising=False)
    monkeypatch.setenv("QUARN_DB", str(tmp_path / "state" / "quarn.db"))
    monkeypatch.setenv("MIRTEL_DIR", str(tmp_path / "traces"))
    monkeypatch.setenv("TZ", "UTC")
    return dict(os.environ)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two hours of telemetry with a counter reset and, some rounds later, a
    burst: two events, so that a change between them shows on both sides."""
    tap = tmp_path_factory.mktemp("recording") / "reset.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(tap), "--duration", "7200",
                    "--interfaces", "1", "--seed", "3", "--anomalies", "counter-reset,burst"],
                   check=True, capture_output=True, timeout=300)
    return tap


def start(env, *args):
    """ixo-detect on a stream from this process (standard input, left open)."""
    return subprocess.Popen([*tool_command("ixo-detect"), "-", *map(str, args)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run(env, *args, timeout=300):
    return subprocess.run([*tool_command("ixo-detect"), *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


def until(condition, what, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


def read(name, type_name):
    try:
        with Database(GL, read_only=True) as db:
            return db.get(name, type_name)
    except PlatformError:
        return None


def service_state():
    stats = read("stats", "ixo_statistics")
    return stats and stats["DetectorStats"]["DetectorState"][0]


def events():
    """Each listed event id with the description its own item carries."""
    listed = read("output/events/all", "ixo_events_short")
    with Database(GL, read_only=True) as db:
        return [(e["eventid"], e["change_description"],
                 db.get(f"output/events/eventid_{e['eventid']}", "ixo_event_def")["change_description"])
                for e in (listed or {"ixo_event": []})["ixo_event"]]


def stop(process, signum):
    process.send_signal(signum)
    out, err = process.communicate(timeout=60)
    return process.returncode, out.decode(), err.decode()


# ---- one service per database

@pytest.mark.parametrize("spelling", ["same path", "symbolic link", "relative path"])
def test_a_second_service_is_refused_while_the_first_runs_and_starts_once_it_is_killed(env, tmp_path, spelling):
    holder = start(env)
    try:
        until(lambda: service_state() == RUNNING, "the first service to start")
        database = env["QUARN_DB"]
        other = dict(env)
        if spelling == "symbolic link":
            os.symlink(Path(database).parent, tmp_path / "link")
            other["QUARN_DB"] = str(tmp_path / "link" / "quarn.db")
        elif spelling == "relative path":
            other["QUARN_DB"] = os.path.relpath(database)
        refused = run(other)
        assert refused.returncode == 3, refused.stderr
        named = os.path.join(os.getcwd(), other["QUARN_DB"])  # a relative one as the working folder makes it
        assert plain(refused.stderr) == (f"ixo-detect: the database {named} is in use by another detection service "
                                  f"(process {holder.pid}); one detection service per database\n")
        assert service_state() == RUNNING  # the refused one published nothing, not even that it stopped
    finally:
        holder.kill()
        holder.wait(timeout=60)
    # The kernel dropped the lock with the killed holder.
    assert run(env).returncode == 0


# ---- a restart keeps the history

def stored():
    """Each event item's id and description, in id order."""
    with Database(GL, read_only=True) as db:
        ids = sorted(int(item.path.rsplit("_", 1)[1]) for item in db.list("output/events/eventid_"))
        return [(n, db.get(f"output/events/eventid_{n}", "ixo_event_def")["change_description"]) for n in ids]


def test_a_restart_after_a_kill_keeps_the_events_and_numbers_on(env, recording):
    first = start(env, "--mapping", recording.with_suffix(".l2kmap"), "--quiet")
    try:
        first.stdin.write(recording.read_bytes())
        first.stdin.flush()
        until(events, "the first service to publish an event")
    finally:
        first.kill()  # in the middle of its stream
        first.wait(timeout=60)
    assert service_state() == RUNNING  # a kill leaves the state as it was
    before = stored()

    again = run(env, recording, "--mapping", recording.with_suffix(".l2kmap"), "--quiet")
    assert again.returncode == 0, again.stderr
    new = int(re.search(r"(\d+) events\n", again.stdout).group(1))
    after = events()
    assert new and [e[0] for e in after] == list(range(1, len(before) + new + 1))
    assert [(n, item) for n, _, item in after[:len(before)]] == before
    assert all(listed == item for _, listed, item in after)


def stored_event(event_id):
    return Event(event_id, 1_700_000_000_000 + event_id, f"event {event_id}", ())


# What a run can leave behind: (items present, ids the list names) -> (ids listed after a restore, next id).
LEFT_BEHIND = [
    ("nothing", [], None, [], 1),
    ("list and items agree", [1, 2, 3], [1, 2, 3], [1, 2, 3], 4),
    ("killed after an item, before the list", [1, 2, 3], [1, 2], [1, 2, 3], 4),
    ("killed after trimming, before the list", [2, 3, 4], [1, 2, 3], [2, 3, 4], 5),
    ("list gone", [5, 9], None, [5, 9], 10),
    ("more than the bound", [1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [3, 4, 5], 6),
    ("the newest listed item lost", [1, 2], [1, 2, 3], [1, 2], 4),
]


@pytest.mark.parametrize("items, listed, kept, next_id", [c[1:] for c in LEFT_BEHIND],
                         ids=[c[0] for c in LEFT_BEHIND])
def test_restore_takes_over_what_an_earlier_run_left(env, items, listed, kept, next_id):
    with Database(GL, create=True) as db:
        for n in items:
            db.set(f"output/events/eventid_{n}", "ixo_event_def", event_record(stored_event(n)))
        if listed is not None:
            db.set("output/events/all", "ixo_events_short", events_short_record(map(stored_event, listed)))
    with Tracer() as tracer:
        publisher = Publisher(ServiceStats(), tracer, GL, keep_events=3)
        assert publisher.restore() + 1 == next_id
        publisher.close()
    assert [(n, d) for n, d, _ in events()] == [(n, f"event {n}") for n in kept]
    assert stored() == [(n, f"event {n}") for n in kept]
    assert (publisher.failures, publisher.read_failures) == (0, 0)


def test_an_unreadable_earlier_event_is_a_read_failure_not_a_write_failure(env):
    with Database(GL, create=True) as db:
        db.set("output/events/eventid_1", "ixo_event_def", event_record(stored_event(1)))
        # An item the list does not name, of another record type: it cannot be read as an event.
        db.set("output/events/eventid_2", "ixo_events_short", events_short_record([stored_event(2)]))
    with Tracer() as tracer:
        publisher = Publisher(ServiceStats(), tracer, GL)
        assert publisher.restore() == 2  # the id is not reused, though the event is not kept
        publisher.close()
    assert [n for n, _, _ in events()] == [1]
    assert (publisher.failures, publisher.read_failures) == (0, 1)


# ---- stop on request

@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "Ctrl-C"])
def test_a_stop_signal_publishes_that_the_service_stopped(env, signum):
    service = start(env)
    try:
        until(lambda: service_state() == RUNNING, "the service to start")
        status, out, err = stop(service, signum)
    finally:
        service.kill()
        service.wait(timeout=60)
    assert status == 128 + signum, err
    assert plain(err) == f"ixo-detect: stopped by {signal.Signals(signum).name}\n"
    assert out == "ixo-detect: 0 messages (0 bytes), 0 rounds, 0 features, 0 events\n"
    assert service_state() == STOPPED


# ---- the engine's lines for undecodable messages

def unpacks(payload):
    """Whether the engine's message bindings (exported by pyixo) take the bytes."""
    lib = ctypes.PyDLL(pyixo.__file__)
    lib.telemetry__telemetry__unpack.restype = ctypes.c_void_p
    lib.telemetry__telemetry__unpack.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    lib.telemetry__telemetry__free_unpacked.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    message = lib.telemetry__telemetry__unpack(None, len(payload), payload)
    lib.telemetry__telemetry__free_unpacked(message, None)
    return message is not None


def test_undecodable_messages_are_decode_errors_and_stay_off_the_output(env, tmp_path):
    rng = random.Random(5)
    # Without a message time, so that every one goes to the engine at once.
    payloads = [p for p in (rng.randbytes(rng.randint(1, 300)) for _ in range(3000))
                if read_header(p) is None or not read_header(p).msg_timestamp]
    # A well-formed top level (an encoding path) around a row that is not a message.
    payloads.append(b"\x32\x04path\x5a\x03\xff\xff\xff")
    assert read_header(payloads[-1]) is not None
    undecodable = sum(not unpacks(p) for p in payloads)
    assert not unpacks(payloads[-1]) and undecodable > 2900
    stream = tmp_path / "random.tap"
    with open(stream, "wb") as f:
        for p in payloads:
            write_block(f, p)

    r = run(env, stream)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"ixo-detect: {len(payloads)} messages ({sum(map(len, payloads))} bytes), 0 rounds, "
                        "0 features, 0 events\n")
    assert plain(r.stderr) == (f"ixo-detect: the engine wrote {undecodable} diagnostic lines, traced in ixo/internal "
                        f"({undecodable - 20} left out)\n")
    stats = subprocess.run([str(build / "bin" / "ixo_show_stats"), "statistics"], env=env,
                           capture_output=True, text=True, timeout=60).stdout
    assert re.search(r"Collect Error\s+: 0\n", stats), stats
    assert re.search(rf"Decode Error\s+: {undecodable}\n", stats), stats
    trace = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-I"], env=env, capture_output=True,
                           text=True, timeout=60).stdout
    assert trace.count("[P]: engine: telemetry unpack gives NULL pointer \n") == 20
    assert f"[P]: engine: {undecodable - 20} more lines left out (at most 20 per 60 s)" in trace


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_line_limiter_passes_a_window_s_share_and_counts_the_rest_once():
    clock = Clock()
    limiter = LineLimiter(limit=2, period=60.0, clock=clock)
    steps = [  # (time, passes, refused lines reported for the window that ended)
        (0.0, True, 0), (1.0, True, 0), (2.0, False, 0), (59.9, False, 0),
        (60.0, True, 2), (61.0, True, 0), (62.0, False, 0),
        (200.0, True, 1),
    ]
    for now, passes, reported in steps:
        clock.now = now
        assert limiter.admit() == (passes, reported), now
    assert limiter.flush() == 0


@pytest.fixture(scope="module")
def one_big_path(tmp_path_factory):
    """110,000 features on one encoding path, more than the engine's own
    per-path limit, sampled every 30 s five times."""
    tap = tmp_path_factory.mktemp("big") / "big.tap"
    with open(tap, "wb") as out:
        for r in range(5):
            rows = [row({"if": i}, [leaf(f"c{j}", i + j + r) for j in range(10)]) for i in range(11_000)]
            write_block(out, message("if/big", rows, msg_timestamp=1_700_000_000_000 + r * 30_000).SerializeToString())
    return tap


# The service's own limits, or the engine's own per-path limit given by the operator.
PATH_LIMITS = {
    "the service's defaults": ([], 110_000, False),
    "max_features given alone": (["--configure", "max_features=200000"], 110_000, False),
    "the engine's per-path default given": (["--configure", "max_features_per_path=100000"], 0, True),
}


@pytest.mark.parametrize("options, features, switched_off", PATH_LIMITS.values(), ids=PATH_LIMITS.keys())
def test_a_path_above_the_engine_s_own_per_path_limit_is_kept(env, one_big_path, options, features, switched_off):
    done = subprocess.run([*tool_command("ixo-detect"), str(one_big_path), "--vacuum-every", "1", "--quiet",
                           *options], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert f"5 messages ({one_big_path.stat().st_size - 5 * 12} bytes), 2 rounds, {features} features" in done.stdout
    assert ("encoding path if/big switched off" in done.stderr) is switched_off
