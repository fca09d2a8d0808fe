"""The events file for log shippers: whole JSON lines, a file created 0600,
rotation by rename or removal followed at the next line and by reopen()
(SIGHUP), and writes that fail (a full device, a folder gone) counted and
said without stopping anything."""
import json
import logging
import os
import stat
import subprocess
import sys

import pytest

from ixotools.bus.documents import encode
from ixotools.bus.jsonl_file import EventsFile


def doc(n):
    # A description with a newline and text beyond ASCII: still one line.
    return {"version": 1, "device": "r1", "event_id": n, "description": f"spike on\nethernet0/{n} — ü", "score": 2.5}


def lines(path):
    data = path.read_bytes()
    assert data.endswith(b"\n") or not data
    return [json.loads(line) for line in data.split(b"\n")[:-1]]


@pytest.fixture
def open_umask():
    """umask 0, so that the mode a file gets is the one it was opened with."""
    previous = os.umask(0)
    yield
    os.umask(previous)


def test_each_document_is_one_whole_line_in_a_file_made_0600(tmp_path, open_umask):
    path = tmp_path / "events.jsonl"
    out = EventsFile(path)
    try:
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        for n in (1, 2, 3):
            assert out.append(doc(n))
        assert path.read_bytes() == b"".join(encode(doc(n)) + b"\n" for n in (1, 2, 3))
        assert lines(path) == [doc(n) for n in (1, 2, 3)]
        assert (out.lines, out.unwritten, out.reopened) == (3, 0, 0)
    finally:
        out.close()
    # A second run appends; it keeps a mode the owner chose.
    path.chmod(0o640)
    again = EventsFile(path)
    try:
        again.append(doc(4))
    finally:
        again.close()
    assert [d["event_id"] for d in lines(path)] == [1, 2, 3, 4]
    assert stat.S_IMODE(path.stat().st_mode) == 0o640


# (case, what the rotation does to the file, whether the service's SIGHUP handling calls reopen())
ROTATIONS = [
    ("renamed, then a line", lambda p: p.rename(p.with_suffix(".1")), False),
    ("removed, then a line", lambda p: p.unlink(), False),
    ("renamed and a new file put in its place",
     lambda p: (p.rename(p.with_suffix(".1")), os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o600))), False),
    ("renamed, then SIGHUP", lambda p: p.rename(p.with_suffix(".1")), True),
]


@pytest.mark.parametrize("rotate,hangup", [c[1:] for c in ROTATIONS], ids=[c[0] for c in ROTATIONS])
def test_a_rotated_file_is_followed_to_the_new_one_at_the_path(tmp_path, open_umask, rotate, hangup):
    path = tmp_path / "events.jsonl"
    out = EventsFile(path)
    try:
        out.append(doc(1))
        out.append(doc(2))
        rotate(path)
        if hangup:
            out.reopen()
            assert stat.S_IMODE(path.stat().st_mode) == 0o600  # made at once, before any line
        assert out.append(doc(3))
        out.append(doc(4))
        assert out.reopened == 1
    finally:
        out.close()
    assert [d["event_id"] for d in lines(path)] == [3, 4]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    old = path.with_suffix(".1")
    if old.exists():
        assert [d["event_id"] for d in lines(old)] == [1, 2]


def test_sighup_without_rotation_appends_to_the_same_file(tmp_path):
    path = tmp_path / "events.jsonl"
    out = EventsFile(path)
    try:
        out.append(doc(1))
        out.reopen()
        out.append(doc(2))
    finally:
        out.close()
    assert [d["event_id"] for d in lines(path)] == [1, 2]


def test_lines_that_cannot_be_written_are_counted_and_said_once(tmp_path, caplog):
    full = EventsFile("/dev/full")  # every write fails: no space
    try:
        with caplog.at_level(logging.WARNING):
            assert [full.append(doc(n)) for n in range(5)] == [False] * 5
        assert (full.lines, full.unwritten) == (0, 5)
        assert dict(full.failures.by_cause) == {"no_space": 5}
        said = [r.getMessage() for r in caplog.records]
        assert said == ["events file writes fail (no space): /dev/full: No space left on device"]
    finally:
        full.close()


def test_a_folder_removed_under_the_file_is_written_again_once_it_is_back(tmp_path, caplog):
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "events.jsonl"
    out = EventsFile(path)
    try:
        out.append(doc(1))
        path.unlink()
        folder.rmdir()
        with caplog.at_level(logging.WARNING):
            assert not out.append(doc(2))
            out.reopen()  # SIGHUP while the folder is gone: no error, the next line tries again
            assert not out.append(doc(3))
            folder.mkdir()
            assert out.append(doc(4))
        assert (out.lines, out.unwritten) == (2, 2)
        assert dict(out.failures.by_cause) == {"other": 3}
        said = [r.getMessage() for r in caplog.records]
        assert said[0].startswith("events file writes fail (input/output failure): ") and "No such file" in said[0]
        assert said[-1].startswith("events file writes work again (3 failed in all")
    finally:
        out.close()
    assert [d["event_id"] for d in lines(path)] == [4]


def test_a_path_that_cannot_be_opened_is_an_error_at_start(tmp_path):
    with pytest.raises(FileNotFoundError):
        EventsFile(tmp_path / "missing" / "events.jsonl")


FILL_TO_THE_LIMIT = """
import json, resource, signal, sys
from ixotools.bus.jsonl_file import EventsFile
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # past the limit a write fails with EFBIG instead
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
out = EventsFile(sys.argv[1])
written = [out.append({"event_id": n, "description": "x" * 90}) for n in range(20)]
print(json.dumps({"written": written, "by_cause": dict(out.failures.by_cause)}))
"""


def test_a_line_written_in_part_at_a_file_size_limit_is_cut_off(tmp_path):
    path = tmp_path / "events.jsonl"
    run = subprocess.run([sys.executable, "-c", FILL_TO_THE_LIMIT, str(path)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    whole = result["written"].count(True)
    assert result["written"] == [True] * whole + [False] * (20 - whole) and 0 < whole < 20
    assert result["by_cause"] == {"no_space": 20 - whole}
    # The line that reached the limit part way left nothing behind: every line is whole.
    assert [d["event_id"] for d in lines(path)] == list(range(whole))
    assert path.stat().st_size < 1000
