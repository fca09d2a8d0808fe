"""What a TCP peer can make the intake hold, over the real intake: the
connections above the limit are closed at once, silent and slow connections
go after their timeouts, and frames on every connection at once stay within
the byte budget and all still arrive, and notes past the ones kept are
counted; each bound is counted when reached and the real device is served
after."""
import socket
import threading
import time

import pytest

from intake_harness import frame, running_intake, sample, send_tcp, wait_for
from ixotools.tap import HEADER
from ixotools.telemetry_messages import leaf, message, row


def _open(port, data=b""):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    if data:
        conn.sendall(data)
    return conn


def test_connections_above_the_limit_are_closed_at_once_and_counted():
    with running_intake(max_connections=3, urls=("tcp://127.0.0.1:0",)) as run:
        port = run.port("tcp")
        held = [_open(port) for _ in range(3)]
        wait_for(lambda: run.counters.open_connections == 3)
        refused = [_open(port) for _ in range(2)]
        for conn in refused:  # closed by the listener: the read ends at once
            assert conn.recv(1) == b""
        held.pop().close()
        wait_for(lambda: run.counters.open_connections == 2)
        send_tcp(port, frame(sample(1)))
        wait_for(lambda: len(run.received) == 1)
        for conn in held + refused:
            conn.close()
    assert run.counters.connection_limit == 2 and run.intake.counters.refusals() == {"connection_limit": 2}


SLOW_FRAME = frame(sample(1))


# (what the peer sends before going quiet or dribbling, the counter)
@pytest.mark.parametrize("start, dribble, reason", [
    (b"", False, "idle"),
    (SLOW_FRAME[:5], True, "slow_frames"),          # inside the header
    (SLOW_FRAME[:HEADER.size + 3], True, "slow_frames"),  # inside the payload, one byte at a time
], ids=["idle", "slow header", "slow payload"])
def test_silent_and_slow_connections_are_closed_after_their_timeouts(start, dribble, reason):
    with running_intake(idle_timeout_s=0.6, frame_timeout_s=0.6, urls=("tcp://127.0.0.1:0",)) as run:
        port = run.port("tcp")
        conn = _open(port, start)
        wait_for(lambda: run.counters.open_connections == 1)
        sent = len(start)
        deadline = time.monotonic() + 10
        while run.counters.open_connections and time.monotonic() < deadline:
            if dribble and sent < len(SLOW_FRAME) - 1:
                try:
                    conn.sendall(SLOW_FRAME[sent:sent + 1])  # a byte every 0.1 s: never idle
                except OSError:
                    break
                sent += 1
            time.sleep(0.1)
        wait_for(lambda: run.counters.open_connections == 0)
        conn.close()
        send_tcp(port, frame(sample(2)))
        wait_for(lambda: len(run.received) == 1)
    assert run.received == [sample(2)]
    assert run.intake.counters.refusals() == {reason: 1}


def _big(n, size):
    return message("demo:big", [row({"if": "eth0"}, [leaf("blob", "x" * size, "string")])],
                   msg_timestamp=1_700_000_000_000 + n, node_id_str="router-a").SerializeToString()


def test_frames_on_every_connection_at_once_stay_within_the_byte_budget():
    budget, connections = 8 << 20, 16
    frames = [frame(_big(i, 3 << 20)) for i in range(connections)]
    held = []
    with running_intake(max_bytes=budget, urls=("tcp://127.0.0.1:0",)) as run:
        port = run.port("tcp")
        conns = [_open(port) for _ in range(connections)]
        release = threading.Event()

        def send(conn, data):
            conn.sendall(data[:-1])  # all but the last byte: every frame begun, none whole
            release.wait(30)
            conn.sendall(data[-1:])
            conn.close()

        threads = [threading.Thread(target=send, args=(c, f)) for c, f in zip(conns, frames, strict=True)]
        for t in threads:
            t.start()
        for _ in range(100):  # a second of every connection holding its part
            held.append(run.intake.handoff.held_bytes)
            time.sleep(0.01)
        release.set()
        for t in threads:
            t.join(30)
        wait_for(lambda: len(run.received) == connections, 30)
    # Without the budget the readers would hold 48 MiB; with it, one frame
    # past the budget at most, and still every frame arrives whole.
    assert max(held) <= budget
    assert sorted(run.received) == sorted(f[HEADER.size:] for f in frames)
    assert not run.intake.counters.refusals()


def test_a_frame_larger_than_the_whole_budget_still_passes():
    payload = _big(1, 3 << 20)
    with running_intake(max_bytes=1 << 20, urls=("tcp://127.0.0.1:0",)) as run:
        send_tcp(run.port("tcp"), frame(payload) + frame(sample(2)))
        wait_for(lambda: len(run.received) == 2)
    assert run.received == [payload, sample(2)]


def test_notes_past_the_kept_ones_are_counted_not_lost_silently():
    junk = 1500  # refusals noted while the consumer is busy: more than the notes kept
    with running_intake(consume_seconds=3.0, urls=("tcp://127.0.0.1:0",)) as run:
        port = run.port("tcp")
        send_tcp(port, frame(sample(1)))
        wait_for(lambda: run.counters.messages == 1)  # the consumer is now inside its slow message
        send_tcp(port, b"".join(frame(b"\xff\xff\xff") for _ in range(junk)))
        wait_for(lambda: run.counters.undecodable == junk)
        wait_for(lambda: len(run.received) == 1)
    counted = [n for n in run.notes if n.endswith("intake notes left out: more than 1000 waited for the consumer "
                                                  "(the counters keep every one)")]
    assert len(counted) == 1
    left_out = int(counted[0].split()[0])
    kept = [n for n in run.notes if n not in counted]
    # Every note is either kept or counted: the device's first message, its two
    # closed connections, and one per junk frame.
    assert left_out >= junk + 3 - 1000
    assert len(kept) + left_out == junk + 3
