"""A recording appended to again: a torn last block, as a killed writer
leaves it, is cut (and said) before anything is appended, so that the whole
file reads; a block in the middle that cannot be one leaves the file as it
was; a new recording is created 0600; a rotated one is started anew. End to
end: ixo-detect --record killed with SIGKILL mid-stream, started again on
the same file, keeps both runs' messages."""
import os
import re
import signal
import stat
import subprocess

import pytest

import test_detect_live
from conftest import tool_command
from intake_harness import payloads, sample
from ixotools import tap
from log_lines import plain
from test_detect_live import TIMEOUT, send_with_ixo_send

live, recording = test_detect_live.live, test_detect_live.recording  # the live service's fixtures

WHOLE = [sample(1), sample(2)]


def blocks(messages):
    return b"".join(tap.HEADER.pack(*tap.HEADER_WORDS, len(m)) + m for m in messages)


@pytest.mark.parametrize("tail", [
    b"",
    b"\x00\x01\x00\x04\x00",                          # a header torn after 5 of its 12 bytes
    blocks([sample(3)])[:-4],                        # a payload torn 4 bytes short
    tap.HEADER.pack(*tap.HEADER_WORDS, 1000),        # a whole header, no payload
], ids=["whole", "torn header", "torn payload", "header alone"])
def test_a_torn_tail_is_cut_and_what_is_appended_reads(tmp_path, tail):
    path = tmp_path / "run.tap"
    path.write_bytes(blocks(WHOLE) + tail)
    out, torn = tap.open_for_append(path)
    with out:
        tap.write_block(out, sample(4))
    assert torn == (tap.TornTail(len(blocks(WHOLE)), len(tail)) if tail else None)
    assert payloads(path) == [*WHOLE, sample(4)]


def test_a_block_that_cannot_be_one_is_refused_and_the_file_left_as_it_was(tmp_path):
    path = tmp_path / "not-a-recording.tap"
    data = blocks(WHOLE[:1]) + tap.HEADER.pack(1, 4, 1, 0, tap.MAX_PAYLOAD + 1) + b"x" * 30
    path.write_bytes(data)
    with pytest.raises(tap.TapFormatError, match=f"offset {len(blocks(WHOLE[:1]))}: payload length"):
        tap.open_for_append(path)
    assert path.read_bytes() == data


@pytest.mark.parametrize("existing_mode, mode", [(None, 0o600), (0o640, 0o640)], ids=["new", "existing"])
def test_a_new_recording_is_private_and_an_existing_one_keeps_its_mode(tmp_path, existing_mode, mode):
    path = tmp_path / "run.tap"
    if existing_mode is not None:
        path.write_bytes(b"")
        path.chmod(existing_mode)
    old_umask = os.umask(0)  # the mode is the one asked for, not what a lax umask lets through
    try:
        out, _ = tap.open_for_append(path)
    finally:
        os.umask(old_umask)
    out.close()
    assert stat.S_IMODE(path.stat().st_mode) == mode


def test_a_rotated_recording_is_started_anew_and_one_in_place_is_kept(tmp_path):
    path, moved = tmp_path / "run.tap", tmp_path / "run.tap.1"
    out, _ = tap.open_for_append(path)
    with out:
        tap.write_block(out, WHOLE[0])
        assert tap.reopen_if_moved(out, path) == (False, None)
        path.rename(moved)
        assert tap.reopen_if_moved(out, path) == (True, None)
        tap.write_block(out, WHOLE[1])
    assert (payloads(moved), payloads(path)) == ([WHOLE[0]], [WHOLE[1]])


def test_a_service_killed_mid_stream_appends_its_next_run_to_a_whole_recording(live, recording, tmp_path):
    record = tmp_path / "record.tap"
    sent = payloads(recording)
    first = live("--clock", "telemetry", "--record", str(record), folder="first")
    sender = subprocess.Popen([*tool_command("ixo-send"), str(recording), first.urls["tcp"], "--rate", "1500"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        first.wait_for("serving device")
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(TIMEOUT)
    finally:
        sender.kill()
        sender.wait(TIMEOUT)
    kept = payloads(record)  # each block one write: a kill leaves none torn
    assert 0 < len(kept) < len(sent) and kept == sent[:len(kept)]
    # A writer killed inside a block (a disk that filled, a kernel that
    # stopped short) leaves this.
    torn = blocks([sent[len(kept)]])[:-7]
    with open(record, "ab") as f:
        f.write(torn)
    whole_size = os.path.getsize(record) - len(torn)

    second = live("--clock", "telemetry", "--record", str(record), folder="second")
    said = plain("".join(second.said))
    assert re.search(rf"ixo-detect: {re.escape(str(record))}: cut a torn last block of {len(torn)} bytes "
                     rf"at byte offset {whole_size}\n", said), said
    send_with_ixo_send(second.urls["tcp"], recording)
    second.wait_for("the device closed the connection")
    status, _ = second.stop()
    assert status == 0, "".join(second.said)
    assert payloads(record) == kept + sent
    assert stat.S_IMODE(record.stat().st_mode) == 0o600
