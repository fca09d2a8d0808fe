"""ixo-events against a real nats-server and real files: the stream and an
--events-jsonl file holding the same documents give the same lines; --device
and --since choose; --json gives the documents byte for byte; --follow on
the bus resumes, under the same --name, after what it printed before a
Ctrl-C, and on a file follows its growth and its rotation; a document that
is no event is named and skipped; a bus that is not there ends the tool with
one line, in bounded time.

The tool runs as `python -m ixotools.bus.events_cli` (the package is used
from PYTHONPATH here, without its console scripts installed)."""
import asyncio
import datetime as dt
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import nats
import pytest

from ixotools.bus.event_stream_reader import CONNECT_TIMEOUT_S
from ixotools.bus.events_cli import main
from ixotools.bus.local_server import LocalServer, ServerAuth, free_port
from ixotools.bus.settings import EVENTS_STREAM, EVENTS_SUBJECTS, TOKEN_ENVIRONMENT, events_subject

TOOL = [sys.executable, "-m", "ixotools.bus.events_cli"]
TIMEOUT = 60
BASE_MS = 1_799_123_728_123  # 2027-01-05T04:35:28.123Z


def iso(ms):
    return dt.datetime.fromtimestamp(ms / 1000, dt.UTC).strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


def feature(leaf, **key_tags):
    return {"name": f"{leaf}|{'|'.join(key_tags.values())}", "encoding_path": "interfaces/interface",
            "key_tags": key_tags, "tags": ",".join(f"{k}={v}" for k, v in key_tags.items()), "leaf": leaf,
            "leaf_path": f"state/{leaf}", "value_kind": "counter", "kind": "rate spike", "score": 9.5,
            "observed": 120.0, "median": 10.0, "mad": 1.5, "explanation": "far above its median",
            "data_points": [{"value": 7, "time_ms": BASE_MS - 1000, "time": iso(BASE_MS - 1000)}]}


def event(device, event_id, time_ms=BASE_MS, kind="rate spike", features=None):
    features = features if features is not None else [feature("bytes-received", name="ethernet0/1/2")]
    return {"version": 1, "device": device, "event_id": event_id, "time": iso(time_ms), "time_ms": time_ms,
            "kind": kind, "kinds": sorted(kind.split(" and ")), "score": 9.5,
            "description": f"{kind} on {device}", "features": features}


def text(doc):
    """A document as a sender might lay it out: key order and blanks its
    own, which --json must keep."""
    return json.dumps(doc, indent=None, separators=(", ", ":"))


# Two devices whose subject tokens share a prefix, one whose name holds a
# subject separator and a blank; an event of several kinds and features.
FLEET = [
    event("router-a", 1),
    event("router-ab", 1, BASE_MS + 1000, "level shift"),
    event("edge 1.west", 7, BASE_MS + 2000, "counter reset and frozen",
          [feature("bytes-sent", name="ge-0/0/1", unit="0"), *(feature(f"errors-{k}", name="ge-0/0/2")
                                                                for k in range(4))]),
    event("router-a", 2, BASE_MS + 3000, "frozen", []),
]
FLEET_LINES = [
    "router-a  2027-01-05T04:35:28.123Z  rate spike  ethernet0/1/2 bytes-received",
    "router-ab  2027-01-05T04:35:29.123Z  level shift  ethernet0/1/2 bytes-received",
    ("edge 1.west  2027-01-05T04:35:30.123Z  counter reset and frozen  ge-0/0/1 0 bytes-sent, ge-0/0/2 errors-0, "
     "ge-0/0/2 errors-1 (+2 more)"),
    "router-a  2027-01-05T04:35:31.123Z  frozen",
]


async def _publish(url, payloads, create, token):
    nc = await nats.connect(url, token=token)
    try:
        js = nc.jetstream()
        if create:
            await js.add_stream(name=EVENTS_STREAM, subjects=[EVENTS_SUBJECTS])
        for k, (device, payload) in enumerate(payloads):
            ack = await js.publish(events_subject(device), payload,
                                   headers={"Nats-Msg-Id": f"{device}/{k}/{time.time_ns()}"})
            assert not ack.duplicate
    finally:
        await nc.close()


def publish(url, docs, create=False, token=None):
    """Puts each document (or raw payload, with its device) in the stream."""
    asyncio.run(_publish(url, [item if isinstance(item, tuple) else (item["device"], text(item).encode())
                               for item in docs], create, token))


def consumer(url, name):
    async def info():
        nc = await nats.connect(url)
        try:
            return await nc.jetstream().consumer_info(EVENTS_STREAM, name)
        finally:
            await nc.close()
    return asyncio.run(info())


@pytest.fixture
def bus(tmp_path):
    """A JetStream server holding the (empty) events stream, as the service
    creates it."""
    server = LocalServer(tmp_path / "nats")
    server.start()
    try:
        publish(server.url, [], create=True)
        yield server.url
    finally:
        server.stop()


def jsonl(path, docs):
    path.write_text("".join(text(d) + "\n" for d in docs))
    return path


def run(*args, env=None):
    result = subprocess.run([*TOOL, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert "Traceback" not in result.stderr, result.stderr
    return result


@pytest.fixture
def sources(bus, tmp_path):
    """put(docs) stores documents in both the stream and a file; the tool is
    then run on either."""
    file = tmp_path / "events.jsonl"

    def put(docs):
        publish(bus, docs)
        jsonl(file, docs)
        return {"bus": bus, "file": file}
    return put


@pytest.mark.parametrize("options, expected", [
    ([], FLEET_LINES),
    (["--json"], [text(d) for d in FLEET]),
    (["--device", "router-a"], [FLEET_LINES[0], FLEET_LINES[3]]),
    (["--device", "edge 1.west", "--json"], [text(FLEET[2])]),
    (["--device", "nowhere"], []),
])
def test_the_bus_and_the_file_give_the_same_lines(sources, options, expected):
    where = sources(FLEET)
    for source in ("bus", "file"):
        result = run(where[source], *options)
        assert (result.returncode, result.stderr) == (0, ""), source
        assert result.stdout.splitlines() == expected, source


@pytest.mark.parametrize("since, kept", [
    ("2027-01-05T04:35:30.123Z", [7, 2]),        # at or after: the event at the very time is in
    ("2027-01-05T04:35:30.124", [2]),            # no zone: UTC
    ("2027-01-05T06:35:30.123+02:00", [7, 2]),   # an offset
    ("2027-01-06", []),
])
def test_since_takes_iso_times_on_the_file(tmp_path, since, kept):
    file = jsonl(tmp_path / "events.jsonl", FLEET)
    result = run(file, "--since", since, "--json")
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["event_id"] for line in result.stdout.splitlines()] == kept


@pytest.mark.parametrize("since, kept", [
    ("90s", ["30s", "89s"]),
    ("15m", ["30s", "89s", "14m"]),
    ("2h", ["30s", "89s", "14m", "119m"]),
    ("1.5d", ["30s", "89s", "14m", "119m", "1d"]),
])
def test_since_takes_spans_back_from_now_on_the_file(tmp_path, since, kept):
    now = time.time() * 1000
    ages = {"30s": 30e3, "89s": 89e3, "14m": 14 * 60e3, "119m": 119 * 60e3, "1d": 86400e3, "3d": 3 * 86400e3}
    docs = [event("router-a", k, round(now - age)) for k, age in enumerate(ages.values())]
    result = run(jsonl(tmp_path / "events.jsonl", docs), "--since", since, "--json")
    assert result.returncode == 0, result.stderr
    assert [list(ages)[json.loads(line)["event_id"]] for line in result.stdout.splitlines()] == kept


def test_since_on_the_bus_is_the_time_the_stream_stored_the_event(bus):
    publish(bus, FLEET[:2])
    time.sleep(1.2)
    cut = dt.datetime.now(dt.UTC)
    time.sleep(0.2)
    publish(bus, FLEET[2:])
    for since, expected in ((cut.isoformat(), FLEET_LINES[2:]),
                            (cut.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), FLEET_LINES[2:]), ("1h", FLEET_LINES)):
        result = run(bus, "--since", since)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == expected, since


BROKEN = [
    ("router-a", text(FLEET[0]).encode(), None),
    ("router-a", b"{not json", "not JSON"),
    ("router-a", b"\xff\xfe", "not JSON"),
    ("router-a", b"[1, 2]", "not a JSON object"),
    ("router-a", b"[" * 100_000, "not JSON"),
    ("router-a", text({k: v for k, v in FLEET[0].items() if k != "time_ms"}).encode(), "no time_ms (int)"),
    ("router-a", text({**FLEET[0], "version": 2}).encode(), "version 2 is not 1"),
    ("router-a", text({**FLEET[0], "features": [{"key_tags": {"name": "x"}}]}).encode(),
     "feature 0 has no leaf (text)"),
    ("router-b", text(FLEET[3]).encode(), None),
]


@pytest.mark.parametrize("source", ["bus", "file"])
def test_a_document_that_is_no_event_is_named_skipped_and_counted(bus, tmp_path, source):
    if source == "bus":
        publish(bus, [(device, payload) for device, payload, _ in BROKEN])
        target, where = bus, "stream sequence {}"
    else:
        target = tmp_path / "events.jsonl"
        target.write_bytes(b"".join(payload + b"\n" for _, payload, _ in BROKEN))
        where = f"{target}:{{}}"
    result = run(target)
    assert result.returncode == 0
    assert result.stdout.splitlines() == [FLEET_LINES[0], FLEET_LINES[3]]
    said = result.stderr.splitlines()
    faults = [(k + 1, why) for k, (_, _, why) in enumerate(BROKEN) if why is not None]
    assert len(said) == len(faults) + 1, said
    for line, (number, why) in zip(said[:-1], faults, strict=True):
        assert line.startswith(f"ixo-events: {where.format(number)}: skipped, {why}"), line
    assert said[-1] == f"ixo-events: skipped {len(faults)} documents that are no event"


MAX_LINE = 8 << 20


@pytest.mark.parametrize("length, why", [
    (MAX_LINE, "version None is not 1"),               # at the bound: read, and judged as a document
    (MAX_LINE + 1, f"longer than {MAX_LINE} bytes"),   # its newline within the first read
    (9 << 20, f"longer than {MAX_LINE} bytes"),
])
def test_an_over_long_file_line_is_skipped_without_losing_the_next(tmp_path, length, why):
    file = tmp_path / "events.jsonl"
    file.write_bytes(b'{"pad": "' + b"x" * (length - 11) + b'"}\n' + text(FLEET[0]).encode() + b"\n")
    result = run(file)
    assert result.stdout.splitlines() == [FLEET_LINES[0]]
    assert result.stderr.splitlines()[0] == f"ixo-events: {file}:1: skipped, {why}"


@pytest.mark.parametrize("follow", [[], ["--follow"]])
def test_a_bus_that_is_not_there_is_one_line_and_exit_1_in_bounded_time(follow):
    started = time.monotonic()
    result = run(f"nats://127.0.0.1:{free_port()}", *follow)
    assert time.monotonic() - started < CONNECT_TIMEOUT_S + 10
    assert result.returncode == 1
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and "cannot reach the bus" in result.stderr, result.stderr


TOKEN = "s3cret-token"


@pytest.mark.parametrize("environment, token_file, listed", [
    (TOKEN, None, True),
    (None, TOKEN, True),
    ("not-the-token", None, False),
    (None, None, False),
])
def test_a_token_from_the_environment_or_a_file_and_one_line_when_it_is_wrong(tmp_path, environment, token_file,
                                                                               listed):
    env = {k: v for k, v in os.environ.items() if k != TOKEN_ENVIRONMENT}
    options = []
    if environment is not None:
        env[TOKEN_ENVIRONMENT] = environment
    if token_file is not None:
        (tmp_path / "token").write_text(token_file + "\n")
        options = ["--bus-token-file", tmp_path / "token"]
    with LocalServer(tmp_path / "nats", auth=ServerAuth(token=TOKEN)) as server:
        publish(server.url, FLEET[:1], create=True, token=TOKEN)
        result = run(server.url, *options, env=env)
    if listed:
        assert (result.returncode, result.stdout, result.stderr) == (0, FLEET_LINES[0] + "\n", "")
    else:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr.splitlines() == [(f"ixo-events: the bus at {server.url} refused the credentials: "
                                               f"nats: 'Authorization Violation'")]
        assert TOKEN not in result.stderr and (environment is None or environment not in result.stderr)


def test_a_bus_without_the_stream_and_an_empty_stream(tmp_path, bus):
    with LocalServer(tmp_path / "bare") as bare:
        result = run(bare.url)
        assert result.returncode == 1
        assert result.stderr.splitlines() == [(f"ixo-events: the bus holds no stream {EVENTS_STREAM} "
                                               f"(no service has published to it)")]
    started = time.monotonic()
    result = run(bus)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert time.monotonic() - started < 10  # an empty stream ends the listing at once


@pytest.mark.parametrize("argv, said", [
    (["nats://user:secret@127.0.0.1:4222"], "carries no user or password"),
    (["http://127.0.0.1:4222"], "is no bus URL"),
    (["events.jsonl", "--since", "yesterday"], "--since: 'yesterday' is no time"),
    (["events.jsonl", "--since", "5w"], "--since: '5w' is no time"),
    (["nats://127.0.0.1:4222", "--name", "a.b"], "--name 'a.b'"),
    (["events.jsonl", "--bus-ca", "ca.pem"], "go with a bus URL, not a file"),
    (["nats://127.0.0.1:4222", "--bus-cert", "c.pem"], "--bus-cert and --bus-key go together"),
    ([], "the following arguments are required: SOURCE"),
])
def test_usage_errors_exit_2(capsys, argv, said):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 2
    assert said in capsys.readouterr().err


class Following:
    """The tool running with --follow; its output lines as they come."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([*TOOL, *map(str, args), "--follow"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.rstrip("\n")) for line in self.proc.stdout],
                         daemon=True).start()

    def take(self, count, seconds=20.0):
        deadline = time.monotonic() + seconds
        got = []
        while len(got) < count:
            try:
                got.append(self.lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                raise AssertionError(f"{len(got)} of {count} lines after {seconds} s: {got}") from None
        return got

    def quiet_for(self, seconds):
        try:
            extra = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError(f"an unexpected line: {extra}")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(TIMEOUT)
        finally:
            self.kill()
        return status, self.proc.stderr.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


def test_follow_on_the_bus_resumes_after_what_it_printed(bus):
    first = Following(bus, "--name", "desk")
    try:
        publish(bus, FLEET[:2])
        assert first.take(2) == FLEET_LINES[:2]
        publish(bus, FLEET[2:3])
        assert first.take(1) == FLEET_LINES[2:3]
    finally:
        status, said = first.interrupt()
    assert (status, said) == (0, "")
    place = consumer(bus, "desk")  # each printed event acknowledged before the stop
    assert (place.num_ack_pending, place.num_pending, place.ack_floor.stream_seq) == (0, 0, 3)

    publish(bus, FLEET[3:])
    again = Following(bus, "--name", "desk")
    other = Following(bus, "--name", "other-desk", "--device", "router-a")
    try:
        assert again.take(1) == FLEET_LINES[3:]
        again.quiet_for(2.0)  # nothing printed before the stop comes again
        assert other.take(2) == [FLEET_LINES[0], FLEET_LINES[3]]  # a new name starts at the beginning
    finally:
        assert again.interrupt() == (0, "")
        assert other.interrupt() == (0, "")
    result = run(bus, "--follow", "--name", "desk", "--device", "router-a")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [(f"ixo-events: the reader 'desk' follows {EVENTS_SUBJECTS}, not "
                                           f"{events_subject('router-a')}: give another --name")]


def test_follow_on_a_file_takes_its_growth_and_its_rotation(tmp_path):
    file = jsonl(tmp_path / "events.jsonl", FLEET[:1])
    follower = Following(file)
    try:
        assert follower.take(1) == FLEET_LINES[:1]
        line = text(FLEET[1]).encode() + b"\n"
        with open(file, "ab") as f:  # a line written in two steps comes out once, whole
            f.write(line[:20])
            f.flush()
            follower.quiet_for(0.6)
            f.write(line[20:])
        assert follower.take(1) == FLEET_LINES[1:2]
        with open(file, "ab") as f:  # written just before the move: read from the old file
            f.write(text(FLEET[2]).encode() + b"\n")
        file.rename(tmp_path / "events.jsonl.1")
        assert follower.take(1) == FLEET_LINES[2:3]
        jsonl(file, FLEET[3:])
        assert follower.take(1) == FLEET_LINES[3:]
        file.write_text("")  # truncated in place, then written again
        time.sleep(0.6)
        jsonl(file, FLEET[:1])
        assert follower.take(1) == FLEET_LINES[:1]
    finally:
        status, said = follower.interrupt()
    assert (status, said) == (0, "")


def test_follow_on_the_bus_rides_over_a_server_restart(tmp_path):
    server = LocalServer(tmp_path / "nats")
    server.start()
    follower = None
    try:
        publish(server.url, FLEET[:1], create=True)
        follower = Following(server.url)
        assert follower.take(1) == FLEET_LINES[:1]
        server.stop()
        time.sleep(2.0)  # a few reconnect attempts fail meanwhile
        server.start()
        publish(server.url, FLEET[1:2])
        assert follower.take(1, seconds=30) == FLEET_LINES[1:2]
        follower.quiet_for(1.0)  # and the first is not given again
        assert follower.interrupt() == (0, "")
    finally:
        if follower is not None:
            follower.kill()
        server.stop()
