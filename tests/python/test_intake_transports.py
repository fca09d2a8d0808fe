"""The live intake over its two transports, in the test process: a recording
arrives whole and in order; bad input is refused by reason while the other
connections go on; many connections at once; a consumer slower than the
senders holds them back instead of buffering; a stop drains what was
received; the recording option keeps what was accepted."""
import io
import signal
import subprocess
import threading

import pytest

from conftest import tool_command
from intake_harness import NODE, frame, grpc_args, payloads, running_intake, sample, send_grpc, send_tcp, wait_for
from ixotools.intake.admission import JSON_ADVICE
from ixotools.tap import MAX_PAYLOAD, read_blocks
from ixotools.telemetry_messages import Telemetry


def _generate(folder, ticks):
    path = folder / f"r{ticks}.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "-o", str(path), "--ticks", str(ticks), "--interfaces", "6"],
                   check=True, capture_output=True, timeout=60)
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return _generate(tmp_path_factory.mktemp("intake"), 12)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """Longer than what the socket buffers and the queue hold together."""
    return _generate(tmp_path_factory.mktemp("intake"), 120)


@pytest.mark.parametrize("scheme", ["tcp", "grpc"])
def test_ixo_send_delivers_a_recording_whole_and_in_order(recording, scheme):
    with running_intake() as run:
        sent = subprocess.run([*tool_command("ixo-send"), str(recording), run.url(scheme)],
                              capture_output=True, text=True, timeout=60)
        assert sent.returncode == 0, sent.stderr
        expected = payloads(recording)
        wait_for(lambda: len(run.received) == len(expected))
    assert run.received == expected
    c = run.counters
    assert (c.messages, c.connections, c.open_connections) == (len(expected), 1, 0)
    assert c.bytes == sum(map(len, expected)) and not run.intake.counters.refusals()


def test_the_generated_stub_streams_and_gets_no_answer(recording):
    expected = payloads(recording)
    with running_intake() as run:
        answers = send_grpc(run.port("grpc"), [grpc_args(p, req_id=i) for i, p in enumerate(expected)])
        wait_for(lambda: len(run.received) == len(expected))
    assert answers == [] and run.received == expected


OVERSIZE = frame(b"", length=MAX_PAYLOAD + 1)

# (transport, what the client sends, the counter it lands in, good messages of
# the same connection that must still arrive). Good messages are sample(1) and
# sample(2); the connection sends them around the bad input.
BAD_INPUT = [
    ("tcp", [frame(sample(1)), OVERSIZE, frame(sample(2))], "oversized", [1]),
    ("tcp", [frame(sample(1)), frame(b'{"a":1}', encapsulation=2), frame(sample(2))], "json_payloads", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(9), flags=1), frame(sample(2))], "flagged", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(9), encapsulation=7), frame(sample(2))], "unknown_header", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(9), version=2), frame(sample(2))], "unknown_header", [1, 2]),
    ("tcp", [frame(sample(1)), frame(b"\xff\xff\xff"), frame(sample(2))], "undecodable", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(9, node="router-b")), frame(sample(2))], "other_node", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(2)), frame(sample(9))[:20]], "torn", [1, 2]),
    ("tcp", [frame(sample(1)), frame(sample(2)), frame(sample(9))[:7]], "torn", [1, 2]),
    ("grpc", [grpc_args(sample(1)), grpc_args(b"\xff\xff\xff"), grpc_args(sample(2))], "undecodable", [1, 2]),
    ("grpc", [grpc_args(sample(1)), grpc_args(sample(9, node="router-b")), grpc_args(sample(2))],
     "other_node", [1, 2]),
    ("grpc", [grpc_args(sample(1)), grpc_args(sample(9), errors="subscription broken"), grpc_args(sample(2))],
     "device_errors", [1, 2]),
    ("grpc", [grpc_args(sample(1)), grpc_args(b' \n{"node_id_str": "router-a"}'), grpc_args(sample(2))],
     "json_payloads", [1, 2]),
    # Not an MdtDialoutArgs at all: the call goes on past it.
    ("grpc", [grpc_args(sample(1)), b"\xff\xff\xff", grpc_args(sample(2))], "bad_requests", [1, 2]),
]


@pytest.mark.parametrize("transport, sends, reason, kept", BAD_INPUT,
                         ids=[f"{t}-{r}-{i}" for i, (t, _, r, _) in enumerate(BAD_INPUT)])
def test_bad_input_is_refused_by_reason_and_the_intake_goes_on(transport, sends, reason, kept):
    with running_intake() as run:
        # Another device connection is open throughout and keeps being served.
        other = send_tcp(run.port("tcp"), frame(sample(100)), close=False)
        wait_for(lambda: len(run.received) == 1)
        if transport == "tcp":
            send_tcp(run.port("tcp"), b"".join(sends))
        else:
            send_grpc(run.port("grpc"), sends, raw=any(isinstance(s, bytes) for s in sends))
        wait_for(lambda: run.intake.counters.refusals().get(reason) == 1)
        other.sendall(frame(sample(101)))
        wait_for(lambda: len(run.received) == 2 + len(kept))
        other.close()
    assert run.received == [sample(100)] + [sample(n) for n in kept] + [sample(101)]
    assert run.intake.counters.refusals() == {reason: 1}
    # The device served, then the refusal for the trace; clean ends of
    # connections and calls are noted too, and are no refusal.
    refusal_notes = [n for n in run.notes if "all it sent is queued" not in n]
    assert len(refusal_notes) == 2, run.notes
    assert (JSON_ADVICE in refusal_notes[1]) == (reason == "json_payloads")  # one hint, on either transport


def test_heartbeats_are_skipped_without_a_refusal():
    with running_intake() as run:
        send_tcp(run.port("tcp"), frame(b"", kind=2) + frame(sample(1)) + frame(b"", kind=2, encapsulation=1))
        wait_for(lambda: run.counters.heartbeats == 2)
    assert run.received == [sample(1)] and not run.intake.counters.refusals()


def test_compact_rows_are_accepted_counted_and_explained_once():
    compact = Telemetry(node_id_str=NODE, encoding_path="demo:compact", msg_timestamp=5)
    compact.data_gpb.row.add(keys=b"\x01", content=b"\x02")
    with running_intake() as run:
        send_tcp(run.port("tcp"), frame(compact.SerializeToString(), encapsulation=3) * 3 + frame(sample(1)))
        wait_for(lambda: len(run.received) == 4)
    assert run.counters.compact_only == 3
    advice = [n for n in run.notes if "key-value encoding" in n]
    assert len(advice) == 1 and "demo:compact" in advice[0]


def _streaming_sender(recording, url, rate):
    return subprocess.Popen([*tool_command("ixo-send"), str(recording), url, "--rate", str(rate)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("scheme, reason", [("tcp", None), ("grpc", "broken_calls")])
def test_a_client_killed_mid_stream_loses_nothing_it_sent_whole(recording, scheme, reason):
    expected = payloads(recording)
    with running_intake() as run:
        sender = _streaming_sender(recording, run.url(scheme), 200)
        try:
            wait_for(lambda: len(run.received) >= 20)
        finally:
            sender.send_signal(signal.SIGKILL)
            sender.wait(10)
        wait_for(lambda: run.counters.open_connections == 0)
        # Still serving.
        send_tcp(run.port("tcp"), frame(expected[0]))
        wait_for(lambda: run.counters.messages == len(run.received))
    got = run.received[:-1]
    assert 20 <= len(got) < len(expected) and got == expected[:len(got)]
    assert set(run.intake.counters.refusals()) <= {reason, "torn"}


@pytest.mark.parametrize("scheme", ["tcp", "grpc"])
def test_two_hundred_connections_at_once(scheme):
    count = 200
    with running_intake() as run:
        port = run.port(scheme)
        release = threading.Event()

        def client(i):
            if scheme == "tcp":
                conn = send_tcp(port, frame(sample(i)), close=False)
                release.wait(30)
                conn.sendall(frame(sample(1000 + i)))
                conn.close()
            else:
                def requests():
                    yield grpc_args(sample(i))
                    release.wait(30)
                    yield grpc_args(sample(1000 + i))
                send_grpc(port, requests())

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        wait_for(lambda: run.counters.open_connections == count and len(run.received) == count, 60)
        release.set()
        for t in threads:
            t.join(60)
        wait_for(lambda: len(run.received) == 2 * count, 30)
    assert sorted(run.received) == sorted(sample(n) for i in range(count) for n in (i, 1000 + i))
    assert run.counters.connections == count and not run.intake.counters.refusals()


@pytest.mark.parametrize("scheme", ["tcp", "grpc"])
def test_a_slow_consumer_holds_the_senders_back(recording, scheme):
    capacity = 8
    expected = payloads(recording)
    with running_intake(consume_seconds=0.002, queue_capacity=capacity) as run:
        sender = subprocess.Popen([*tool_command("ixo-send"), str(recording), run.url(scheme)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        backlog = []
        while sender.poll() is None or len(run.received) < len(expected):
            # Accepted but not yet consumed: the queue, the piece a reader
            # holds while it waits for room, and the piece the consumer is
            # working through, each at most the queue's capacity.
            backlog.append(run.counters.messages - len(run.received))
            wait_for(lambda: True)
            if len(backlog) > 100_000:
                break
        assert sender.wait(30) == 0
    assert run.received == expected
    assert max(backlog) <= 3 * capacity and run.counters.wait_seconds > 0


@pytest.mark.parametrize("scheme", ["tcp", "grpc"])
def test_a_stop_mid_stream_hands_over_everything_accepted(long_recording, scheme):
    expected = payloads(long_recording)
    with running_intake(consume_seconds=0.003, queue_capacity=64) as run:
        sender = _streaming_sender(long_recording, run.url(scheme), 2000)
        wait_for(lambda: len(run.received) >= 30)
        run.stop()
        sender.kill()
        sender.wait(10)
    accepted = run.counters.messages
    assert len(expected) > accepted >= 30 and run.received == expected[:accepted]


def test_recording_keeps_every_accepted_message_in_order(recording):
    record = io.BytesIO()
    with running_intake(record=record) as run:
        send_tcp(run.port("tcp"), frame(sample(1)) + frame(b"\xff\xff") + frame(sample(2)))
        send_grpc(run.port("grpc"), [grpc_args(sample(3)), grpc_args(sample(4, node="router-b"))])
        wait_for(lambda: len(run.received) == 3 and len(run.intake.counters.refusals()) == 2)
    record.seek(0)
    assert [b.payload for b in read_blocks(record)] == run.received == [sample(1), sample(2), sample(3)]


def test_ticks_follow_the_wall_clock_while_nothing_arrives():
    import time
    with running_intake(tick_every_s=0.05) as run:
        before = time.time_ns() // 1_000_000
        wait_for(lambda: len(run.ticks) >= 3)
        after = time.time_ns() // 1_000_000
    assert run.ticks == sorted(run.ticks) and before <= run.ticks[0] and run.ticks[2] <= after


def test_listeners_that_stop_serving_are_named_down():
    """What readiness reports: none down while they serve, each once the intake closes."""
    with running_intake() as run:
        assert run.intake.down() == []
        run.intake.close()
        wait_for(lambda: len(run.intake.down()) == 2)
        assert sorted(run.intake.down()) == sorted(run.intake.urls)
