"""The bus outbox in the system database: documents kept until their
acknowledgement, given back after a restart with the database's origin, the
bound that lets the oldest go, and a database that fails for a while (held
locked by another connection) or whose file is removed under the run, with
nothing lost."""
import logging
import os
import sqlite3

import pytest

from ixotools.bus.outbox import ORIGIN, PENDING, Outbox
from ixotools.detect.publish import ROOT, Publisher
from ixotools.detect.service_stats import ServiceStats
from ixotools.detect.trace_points import Tracer
from ixotools.platform import Database, PlatformError


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A database file and trace folder of the test's own; the database is
    the file's path."""
    monkeypatch.delenv("XDG_STATE_HOME", raising=False)
    monkeypatch.setenv("QUARN_DB", str(tmp_path / "state" / "quarn.db"))
    monkeypatch.setenv("MIRTEL_DIR", str(tmp_path / "traces"))
    monkeypatch.setenv("QUARN_BUSY_MS", "20")  # a locked database fails fast
    return tmp_path / "state" / "quarn.db"


class Run:
    """The service's publisher and outbox over the database, as one run makes them."""

    def __init__(self, bound=1000):
        self.tracer = Tracer()
        self.publisher = Publisher(ServiceStats(), self.tracer, ROOT)
        self.publisher.restore()
        self.outbox = Outbox(self.publisher, bound)

    def close(self):
        self.publisher.close()
        self.tracer.close()


@pytest.fixture
def runs(store):
    made = []

    def start(bound=1000):
        made.append(Run(bound))
        return made[-1]

    yield start
    for run in made:
        run.close()


def stored():
    """The outbox as the database holds it: the origin, and the pending documents by event id."""
    with Database(ROOT, read_only=True) as db:
        origin = db.get_value(ORIGIN).decode()
        items = [item.path[len(ROOT):] for item in db.list(PENDING)]
        return origin, {int(name[len(PENDING):]): db.get_value(name) for name in items}


def doc(n):
    return f'{{"event_id":{n},"description":"spike — {n}"}}'.encode()


def test_documents_wait_in_the_database_until_acknowledged(runs):
    run = runs()
    assert len(run.outbox.origin) == 16 and int(run.outbox.origin, 16) >= 0
    assert run.outbox.put(1, doc(1)) == []
    assert run.outbox.put(2, doc(2)) == []
    assert run.outbox.put(3, doc(3)) == []
    run.outbox.delete(2)
    run.outbox.delete(2)  # an acknowledgement that comes twice
    run.outbox.delete(99)  # one for an event not held
    assert run.outbox.pending() == [(1, doc(1)), (3, doc(3))]
    assert run.outbox.size == 2
    assert stored() == (run.outbox.origin, {1: doc(1), 3: doc(3)})
    assert run.publisher.stats.records_written == 4  # the origin and each document, once
    with pytest.raises(ValueError, match="1 or more, not 0"):
        run.outbox.put(0, doc(0))


def test_a_restart_gives_back_the_pending_documents_and_keeps_the_origin(runs, store):
    first = runs()
    for n in (4, 5, 6):
        first.outbox.put(n, doc(n))
    first.outbox.delete(5)
    first.close()
    again = runs()
    assert again.outbox.origin == first.outbox.origin
    assert again.outbox.pending() == [(4, doc(4)), (6, doc(6))]
    again.outbox.delete(4)
    assert stored() == (first.outbox.origin, {6: doc(6)})
    again.close()
    # A new database numbers its events from 1 again: it gets an origin of its own.
    for name in os.listdir(store.parent):
        os.unlink(store.parent / name)
    fresh = runs()
    assert fresh.outbox.origin != first.outbox.origin and fresh.outbox.pending() == []


def test_past_the_bound_the_oldest_goes_counted_and_said_once(runs, caplog):
    run = runs(bound=3)
    with caplog.at_level(logging.WARNING, logger="ixotools.bus.outbox"):
        dropped = [run.outbox.put(n, doc(n)) for n in range(1, 7)]
    assert dropped == [[], [], [], [1], [2], [3]]
    assert (run.outbox.size, run.outbox.dropped) == (3, 3)
    assert [n for n, _ in run.outbox.pending()] == [4, 5, 6]
    assert stored()[1] == {4: doc(4), 5: doc(5), 6: doc(6)}
    lines = [r.getMessage() for r in caplog.records]
    assert len(lines) == 1 and "holds at most 3 events" in lines[0] and "(event 1)" in lines[0]
    run.close()
    # A run with a smaller bound keeps the newest of what it finds.
    smaller = runs(bound=2)
    assert ([n for n, _ in smaller.outbox.pending()], smaller.outbox.dropped) == ([5, 6], 1)
    assert sorted(stored()[1]) == [5, 6]


class Lock:
    """Another connection holding the database's write lock."""

    def __init__(self, file):
        self.connection = sqlite3.connect(file, timeout=0, isolation_level=None)
        self.connection.execute("BEGIN EXCLUSIVE")

    def release(self):
        self.connection.execute("ROLLBACK")
        self.connection.close()


def test_a_locked_database_loses_nothing_and_takes_every_write_once_free(runs, store):
    run = runs()
    run.outbox.put(1, doc(1))
    run.outbox.put(2, doc(2))
    lock = Lock(store)
    try:
        run.outbox.put(3, doc(3))
        run.outbox.delete(1)
        run.publisher.statistics({})  # tried again, still locked
        assert run.publisher.unwritten == [f"{PENDING}3", f"{PENDING}1", "stats"]
        assert run.publisher.failures >= 3 and dict(run.publisher.writes.by_cause) == {"locked": run.publisher.failures}
        # What is pending stays what the run holds, whatever the database has taken.
        assert run.outbox.pending() == [(2, doc(2)), (3, doc(3))]
    finally:
        lock.release()
    run.publisher.statistics({})
    assert run.publisher.unwritten == []
    assert stored() == (run.outbox.origin, {2: doc(2), 3: doc(3)})


def test_a_database_locked_from_the_start_gets_its_origin_once_free(store, runs):
    with Database(ROOT, create=True):
        pass
    lock = Lock(store)
    try:
        run = runs()
        run.outbox.put(1, doc(1))
        assert f"{PENDING}1" in run.publisher.unwritten and ORIGIN in run.publisher.unwritten
    finally:
        lock.release()
    run.publisher.statistics({})
    assert stored() == (run.outbox.origin, {1: doc(1)})


@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_a_database_file_removed_or_replaced_gets_the_pending_documents_again(runs, store, change):
    run = runs()
    for n in (1, 2, 3):
        run.outbox.put(n, doc(n))
    run.outbox.delete(2)
    for name in os.listdir(store.parent):
        os.unlink(store.parent / name)
    if change == "replaced":
        with Database(ROOT, create=True) as other:
            other.set_value("unrelated", b"kept")
    with pytest.raises(PlatformError):
        stored()  # the file at the path has no outbox now
    run.publisher.statistics({})
    assert run.publisher.reopened == 1 and run.publisher.unwritten == []
    assert stored() == (run.outbox.origin, {1: doc(1), 3: doc(3)})
    run.outbox.delete(1)
    run.outbox.put(4, doc(4))
    assert stored()[1] == {3: doc(3), 4: doc(4)}
    if change == "replaced":
        with Database(ROOT, read_only=True) as db:
            assert db.get_value("unrelated") == b"kept"
