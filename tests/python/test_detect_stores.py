"""The service's stores failing under it while it runs: the database file
removed or replaced, the trace folder removed, the database's disk full.
ixo-detect reads a recording fed on its standard input a chunk at a time,
the test waiting (on the metrics) until each chunk is taken, so that the
store fails at a known point of the stream; every wait is bounded."""
import contextlib
import os
import re
import resource
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import test_detect_lifecycle as lifecycle
from conftest import build, tool_command
from ixotools.detect.publish import Publisher
from ixotools.detect.service_stats import RUNNING, STOPPED, ServiceStats
from ixotools.detect.trace_points import Tracer
from ixotools.detect.write_failures import REPEAT_PERIOD_S, WriteFailures
from ixotools.platform import Cause, Database
from ixotools.tap import read_blocks, write_block

# The database, trace folder and recording of the lifecycle tests, and their readers.
env, recording = lifecycle.env, lifecycle.recording
events, service_state, until = lifecycle.events, lifecycle.service_state, lifecycle.until

CHUNK = 40  # blocks fed at a time: about a round of the recording


def scrape(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return {(s.name, s.labels.get("cause", "")): s.value
                for f in text_string_to_metric_families(response.read().decode()) for s in f.samples}


class FedService:
    """ixo-detect on standard input with its metrics served; standard error
    read as it comes, so that a test can look at the status lines."""

    def __init__(self, env, recording, preexec_fn=None):
        self.proc = subprocess.Popen(
            [*tool_command("ixo-detect"), "-", "--mapping", str(recording.with_suffix(".l2kmap")),
             "--metrics", "127.0.0.1:0"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=False,
            preexec_fn=preexec_fn)  # noqa: PLW1509 - it only sets a signal and a limit
        self.err_lines = []
        self._out = []
        threading.Thread(target=lambda: self.err_lines.extend(line.decode() for line in self.proc.stderr),
                         daemon=True).start()
        threading.Thread(target=lambda: self._out.append(self.proc.stdout.read()), daemon=True).start()
        line = until(lambda: next((x for x in self.err_lines if "metrics on " in x), None), "the metrics address")
        self.url = line.split("metrics on ", 1)[1].strip()
        with open(recording, "rb") as f:
            self.blocks = [b.payload for b in read_blocks(f)]
        self.fed = 0

    def figures(self):
        return scrape(self.url)

    def feed(self, blocks):
        """Feeds so many more blocks and waits until the service took them."""
        for payload in self.blocks[self.fed:self.fed + blocks]:
            write_block(self.proc.stdin, payload)
        self.proc.stdin.flush()
        self.fed = min(self.fed + blocks, len(self.blocks))
        until(lambda: self.figures()[("ixo_messages_total", "")] == self.fed, f"the service to take {self.fed} blocks")

    def feed_until(self, condition, what):
        while self.fed < len(self.blocks):
            self.feed(CHUNK)
            if condition():
                return
        raise AssertionError(f"the whole recording fed without {what}")

    def finish(self):
        """Ends the stream; the exit status, standard output and standard error."""
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
        until(lambda: self._out, "standard output to close")
        time.sleep(0.1)  # the reader thread takes the last lines of standard error
        return self.proc.returncode, self._out[0].decode(), "".join(self.err_lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=60)


@pytest.fixture
def fed(env, recording):
    services = []

    def start(preexec_fn=None):
        services.append(FedService(env, recording, preexec_fn))
        return services[-1]

    yield start
    for service in services:
        service.kill()


def printed_events(out):
    """Event id and description of each event the service printed."""
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r"^event +(\d+)  \S+ \S+ UTC  (.*)$", out, re.MULTILINE)]


def show_trace(env, option):
    r = subprocess.run([str(build / "bin" / "ixo_show_trace"), option], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


# ---- the database file removed or replaced

def remove(database, tmp_path):
    os.remove(database)


def replace_by_another(database, tmp_path):
    """Another database, holding an item of its own, moved over the file."""
    other = tmp_path / "other.db"
    os.environ["QUARN_DB"] = str(other)
    try:
        with Database("/oper/other/", create=True) as db:
            db.set("stats", "ixo_statistics", {})
    finally:
        os.environ["QUARN_DB"] = database
    os.replace(other, database)


@pytest.mark.parametrize("change", [remove, replace_by_another], ids=["removed", "replaced"])
def test_a_database_removed_or_replaced_mid_run_ends_with_every_event_of_the_run(env, fed, tmp_path, change):
    database = env["QUARN_DB"]
    service = fed()
    service.feed_until(events, "an event published")
    before = events()
    change(database, tmp_path)
    service.feed(len(service.blocks))
    status, out, err = service.finish()
    assert status == 0, err
    printed = printed_events(out)
    assert len(printed) > len(before)  # events before and after the change
    assert [(n, listed) for n, listed, _ in events()] == printed
    assert all(listed == item for _, listed, item in events())
    assert service_state() == STOPPED
    assert err.count(f"the database {database} was removed or replaced while the service ran") == 1
    if change is replace_by_another:  # the file now at the path is the one written, not cleared
        with Database("/oper/other/", read_only=True) as db:
            assert [item.path for item in db.list()] == ["/oper/other/stats"]


def test_a_trace_folder_removed_mid_run_is_made_anew_with_what_comes_after(env, fed):
    service = fed()
    service.feed_until(events, "an event published")
    traced_before = len(events())
    shutil.rmtree(env["MIRTEL_DIR"])
    service.feed(len(service.blocks))
    status, out, err = service.finish()
    assert status == 0, err
    assert "were removed or replaced while the service ran; they are made anew" in err
    after = [n for n, _ in printed_events(out) if n > traced_before]
    assert after  # an event came after the removal
    shown = show_trace(env, "-T")
    assert all(f"Id : {n}," in shown for n in after), shown
    assert "detection stopped" in show_trace(env, "-W")
    assert "removed or replaced: made anew" in show_trace(env, "-E")


# ---- a full disk under the database

STATUS_FAILING = re.compile(r"round \d+: .*, database: no space \((\d+) writes failed\)$")


class Tmpfs:
    """The database on a tmpfs of its own (room for its write-ahead log of
    4 MiB at most), filled by a file the test removes to give the space
    back."""

    can_free = True

    def __init__(self, folder):
        folder.mkdir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(folder)], capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here: {r.stderr.decode().strip()}")
        self.folder = folder
        self.filler = folder / "filler"

    def preexec(self):
        pass

    def fill(self):
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            with contextlib.suppress(OSError):  # ENOSPC: the disk is full
                while os.write(fd, b"\0" * 4096):
                    pass
        finally:
            os.close(fd)

    def free(self):
        self.filler.unlink()

    def close(self):
        subprocess.run(["umount", "-l", str(self.folder)], capture_output=True, timeout=60)


class FileSizeLimit:
    """The service's files limited in size (RLIMIT_FSIZE), SIGXFSZ ignored
    so that a write past the limit fails with EFBIG instead of killing it.
    The limit holds the database as it starts and a few writes; the space
    never comes back."""

    can_free = False
    LIMIT = 160 << 10

    def __init__(self, folder):
        folder.mkdir()
        self.folder = folder

    def preexec(self):
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.LIMIT, self.LIMIT))

    def fill(self):
        pass

    def close(self):
        pass


@pytest.fixture(params=[Tmpfs, FileSizeLimit], ids=["tmpfs", "file size limit"])
def small_disk(request, tmp_path, env, monkeypatch):
    disk = request.param(tmp_path / "disk")
    monkeypatch.setenv("QUARN_DB", str(disk.folder / "quarn.db"))
    env["QUARN_DB"] = str(disk.folder / "quarn.db")
    env["MIRTEL_SLOTS"] = "256"  # trace buffers within the file size limit
    yield disk
    disk.close()


def test_a_full_disk_is_named_while_the_service_runs_and_the_end_is_written_once_space_is_back(env, fed,
                                                                                                small_disk):
    started = time.monotonic()
    service = fed(small_disk.preexec)
    until(lambda: service_state() == RUNNING, "the service to start")
    small_disk.fill()
    service.feed_until(lambda: any(map(STATUS_FAILING.search, service.err_lines)), "a failing write named")
    # Nothing arrives now, so nothing is written: the counts hold still while they are compared.
    failing = [int(m.group(1)) for m in map(STATUS_FAILING.search, service.err_lines) if m][-1]
    figures = service.figures()
    assert figures[("ixo_database_write_failures_total", "no_space")] == failing > 0
    assert figures[("ixo_database_write_failures_total", "other")] == 0
    assert "database writes fail (no space)" in show_trace(env, "-E")
    assert "database writes fail (no space)" in "".join(service.err_lines)
    if small_disk.can_free:
        small_disk.free()
    service.feed(len(service.blocks))
    status, out, err = service.finish()
    assert status == 1, err  # failed writes are an error of the run, as they always were
    total = int(re.search(r"(\d+) database writes failed \((\d+) no space\)", err).group(1))
    assert total >= failing
    said = err.count("database writes fail (no space)")
    assert 1 <= said <= 1 + (time.monotonic() - started) // REPEAT_PERIOD_S < total  # once a period, not per write
    if small_disk.can_free:
        assert "database writes work again (" in err
        assert "not in the database" not in err, err
        assert service_state() == STOPPED  # the end of the run is written once there is room
        assert [(n, listed) for n, listed, _ in events()] == printed_events(out)
    else:
        assert re.search(r"not in the database, its writes having failed to the end: .*\bstats\b", err), err


# ---- what is said of failing writes

class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_writes_that_fail_and_work_in_turn_are_said_once_a_period_and_shown_in_each_status_line():
    clock = Clock()
    said = []
    writes = WriteFailures("database", also=said.append, clock=clock)
    assert writes.status() == ""
    statuses = []
    for second in range(0, 180, 30):  # a round every 30 s: one write fails, the next works
        clock.now = second
        writes.failed(Cause.NO_SPACE, "full")
        writes.succeeded()
        statuses.append(writes.status())
    assert statuses == [f"database: no space ({n} writes failed)" for n in range(1, 7)]
    assert said == [
        "database writes fail (no space): full",
        "database writes work again (1 failed in all, the latest: no space)",
        "database writes fail (no space): full (1 more failed since the line before, 3 in all)",
        "database writes work again (3 failed in all, the latest: no space)",
        "database writes fail (no space): full (1 more failed since the line before, 5 in all)",
        "database writes work again (5 failed in all, the latest: no space)",
    ]
    assert writes.status() == ""  # none failed since the line before
    assert dict(writes.by_cause) == {"no_space": 6}


def test_events_published_while_the_disk_is_full_are_written_once_there_is_room(env, tmp_path, monkeypatch):
    disk = Tmpfs(tmp_path / "disk")
    try:
        monkeypatch.setenv("QUARN_DB", str(disk.folder / "quarn.db"))
        with Tracer() as tracer:
            publisher = Publisher(ServiceStats(), tracer, lifecycle.GL)
            assert publisher.restore() == 0
            disk.fill()
            for n in (1, 2):
                publisher.event(lifecycle.stored_event(n))
            publisher.statistics({})
            assert publisher.unwritten == ["output/events/eventid_1", "output/events/eventid_2",
                                           "output/events/all", "stats"]
            assert publisher.writes.by_cause["no_space"] == publisher.failures > 0
            disk.free()
            publisher.statistics({})
            assert publisher.unwritten == []
            publisher.close()
        assert [(n, listed, item) for n, listed, item in events()] == [(1, "event 1", "event 1"),
                                                                         (2, "event 2", "event 2")]
    finally:
        disk.close()
