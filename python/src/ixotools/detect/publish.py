"""What the service publishes in the system database, under the service's
root ("/oper/ixo/gl/"): each event as "output/events/eventid_N", the list
"output/events/all", the statistics "stats" and "subscription_info", and the
plain values others keep through it (the bus outbox).

Nothing the run publishes is lost to a database that fails for a while or
goes away. A write that fails is kept (the newest record of each item) and
written again at each statistics write, until it takes; a deleted or
replaced database file is noticed there too (its device and inode against
the file bound), and the connection is bound again, to the file now at the
path, and this run's events are written into it with the list, and the
plain values the run holds."""
from __future__ import annotations

import logging
import re
import types
from collections import deque
from collections.abc import Mapping
from typing import Any

from ..platform import Database, PlatformError, database_file, failure_cause
from .events import Event, event_record, events_short_record
from .service_stats import ServiceStats
from .trace_points import Tracer

ROOT = "/oper/ixo/gl/"
EVENTS = "output/events"
_EVENT_ITEM = re.compile(EVENTS + r"/eventid_([0-9]+)")

_log = logging.getLogger(__name__)

# An item to write: a record (its type and record) or a plain value.
_Item = tuple[str, dict[str, Any]] | bytes
# An item to write again, or None to delete it.
_Pending = _Item | None


class Publisher:
    """Writes the service's records. A database that fails (locked, full,
    gone) must not stop detection: the failure is traced and counted by
    cause, and the write is tried again."""

    def __init__(self, stats: ServiceStats, tracer: Tracer, root: str = ROOT, keep_events: int = 1000) -> None:
        self.stats = stats
        self.tracer = tracer
        self.root = root
        self.read_failures = 0  # what restore() could not read of an earlier run
        self.reopened = 0       # times the database file was found removed or replaced
        self.writes = stats.database_writes
        self.writes.also = tracer.error  # ixo/errors names the cause as the log does
        # The list names the newest events; older items are removed with it.
        self.events: deque[Event] = deque()
        self.keep_events = keep_events
        self._db: Database | None = None
        self._pending: dict[str, _Pending] = {}  # by item name, in the order the writes failed
        self._earlier_ids = 0  # events up to this id are earlier runs' (restored)
        self._write_run_again = False  # the file was lost: this run's events go into the one bound next
        self._values: dict[str, bytes] = {}  # the plain values the run holds, by item name

    @property
    def failures(self) -> int:
        """Writes (and bindings of the database) that failed."""
        return self.writes.total

    @property
    def unwritten(self) -> list[str]:
        """The items whose latest write has not taken yet."""
        return list(self._pending)

    def _database(self) -> Database | None:
        if self._db is None:
            try:
                self._db = Database(self.root, create=True)
            except PlatformError as e:
                self._failed(e, binding=True)
        return self._db

    def _failed(self, error: PlatformError, binding: bool) -> None:
        self.tracer.platform_error(error, binding=binding)
        file = self._db.file if self._db is not None else _database_file()
        self.writes.failed(failure_cause(error.code, file), error)

    @property
    def values(self) -> Mapping[str, bytes]:
        """The plain values the run holds (set, or read back, and not deleted
        since), by item name, whether or not their writes took yet."""
        return types.MappingProxyType(self._values)

    def set_value(self, name: str, data: bytes) -> bool:
        """Writes the plain value as one the run holds: while the database
        fails it is written again as records are, and into a database file
        bound anew. Whether the write took now."""
        self._values[name] = data
        return self._write(name, data)

    def delete_value(self, name: str) -> None:
        self._values.pop(name, None)
        self._delete(name)

    def read_values(self, prefix: str) -> dict[str, bytes] | None:
        """The plain values under prefix, by item name, held from now on as
        the run's own; None when they cannot be read (counted in
        read_failures)."""
        db = self._database()
        if db is None:
            return None
        try:
            found = {item.path[len(self.root):]: db.get_value(item.path[len(self.root):])
                     for item in db.list(prefix) if item.kind == 1}
        except PlatformError as e:
            self.read_failures += 1
            self.tracer.platform_error(e, binding=False)
            return None
        self._values.update(found)
        return found

    def _set(self, name: str, type_name: str, record: dict[str, Any]) -> bool:
        return self._write(name, (type_name, record))

    def _write(self, name: str, content: _Item, retry: bool = False) -> bool:
        # A write tried again that fails keeps its place among the pending.
        keep = self._pending.__setitem__ if retry else self._keep
        db = self._database()
        if db is None:
            keep(name, content)
            return False
        try:
            if isinstance(content, bytes):
                db.set_value(name, content)
            else:
                db.set(name, *content)
            self.stats.records_written += 1
            self.stats.bytes_written += sum(item.length for item in db.list(name) if item.path == self.root + name)
        except PlatformError as e:
            self._failed(e, binding=False)
            keep(name, content)
            return False
        self._pending.pop(name, None)
        self.writes.succeeded()
        return True

    def _delete(self, name: str) -> None:
        db = self._database()
        if db is None:
            self._keep(name, None)
            return
        try:
            db.delete(name, missing_ok=True)  # a database bound again may not have it
        except PlatformError as e:
            self._failed(e, binding=False)
            self._keep(name, None)
            return
        self._pending.pop(name, None)

    def _keep(self, name: str, pending: _Pending) -> None:
        # To the end: written again in the order of the latest writes, so the
        # list follows the events it names.
        self._pending.pop(name, None)
        self._pending[name] = pending

    def _write_pending(self) -> None:
        for name, pending in list(self._pending.items()):
            if name not in self._pending:
                continue
            if pending is None:
                self._delete(name)
            elif not self._write(name, pending, retry=True):
                return  # the rest would fail the same way; the next statistics write tries again

    def restore(self) -> int:
        """Takes over the events an earlier run left, so that a restart (even
        after a kill) keeps the history: the listed events whose items are
        still there, and items the list does not name yet (a run killed
        between writing an event and the list), the newest keep_events of
        them. Returns the highest event id found (0 for none), for the
        numbering to go on after it and never reuse an id."""
        db = self._database()
        if db is None:
            return 0
        found = self._stored_events(db)
        if found is None:
            return 0
        kept, listed, highest = found
        self.events = self._trimmed(kept)
        if [e.event_id for e in self.events] != listed:
            self._set(f"{EVENTS}/all", "ixo_events_short", events_short_record(self.events))
        self._earlier_ids = highest
        return highest

    def _stored_events(self, db: Database) -> tuple[list[Event], list[int], int] | None:
        # The readable events in the database, the ids its list names and the
        # highest id of either; None when they cannot be read.
        try:
            stored = set()
            for item in db.list(f"{EVENTS}/eventid_"):
                number = _EVENT_ITEM.fullmatch(item.path[len(self.root):])
                if number:
                    stored.add(int(number.group(1)))
            listed = self._listed(db)
            events = [listed[n] if n in listed else self._read_event(db, n) for n in sorted(stored)]
        except PlatformError as e:
            self.read_failures += 1
            self.tracer.platform_error(e, binding=False)
            return None
        return [e for e in events if e is not None], list(listed), max(stored | listed.keys(), default=0)

    def _trimmed(self, events: list[Event]) -> deque[Event]:
        kept = deque(events)
        while len(kept) > self.keep_events:
            self._delete(f"{EVENTS}/eventid_{kept.popleft().event_id}")
        return kept

    def _listed(self, db: Database) -> dict[int, Event]:
        # The list as the earlier run left it; none when it is missing or unreadable.
        try:
            record = db.get(f"{EVENTS}/all", "ixo_events_short")
        except PlatformError:
            return {}
        return {e["eventid"]: Event(e["eventid"], e["timestamp"], e["change_description"], ())
                for e in record["ixo_event"]}

    def _read_event(self, db: Database, event_id: int) -> Event | None:
        # An item the list does not name; one that cannot be read stays out of the list.
        try:
            record = db.get(f"{EVENTS}/eventid_{event_id}", "ixo_event_def")
        except PlatformError as e:
            self.read_failures += 1
            self.tracer.platform_error(e, binding=False)
            return None
        return Event(event_id, record["timestamp"], record["change_description"], ())

    def event(self, event: Event) -> None:
        self.events.append(event)
        self._set(f"{EVENTS}/eventid_{event.event_id}", "ixo_event_def", event_record(event))
        while len(self.events) > self.keep_events:
            self._delete(f"{EVENTS}/eventid_{self.events.popleft().event_id}")
        self._set(f"{EVENTS}/all", "ixo_events_short", events_short_record(self.events))

    def statistics(self, record: dict[str, Any]) -> None:
        """Also where the database is checked: bound again when its file was
        removed or replaced, and the writes that failed before tried again."""
        if self._db is not None and self._db.replaced():
            self._let_go(self._db)
        if self._write_run_again and (db := self._database()) is not None:
            self._write_run_into(db)
        self._write_pending()
        self._set("stats", "ixo_statistics", record)

    def _let_go(self, old: Database) -> None:
        self.reopened += 1
        _log.warning("the database %s was removed or replaced while the service ran; it is bound again and this "
                     "run's events are written into it", old.file)
        self.tracer.error(f"database {old.file} removed or replaced: bound again, this run's events written again")
        self._db = None
        self._write_run_again = True
        try:
            old.close_replaced()  # before binding: the old file's write-ahead log must not reach the new one
        except PlatformError as e:
            self._failed(e, binding=False)

    def _write_run_into(self, db: Database) -> None:
        # The new file's own earlier events stay listed; this run's are written again, whole.
        self._write_run_again = False
        ours = [e for e in self.events if e.event_id > self._earlier_ids]
        found = self._stored_events(db)
        theirs = [e for e in found[0] if e.event_id <= self._earlier_ids] if found is not None else []
        self.events = self._trimmed(sorted(theirs + ours, key=lambda e: e.event_id))
        for event in self.events:
            if event.event_id > self._earlier_ids:
                self._keep(f"{EVENTS}/eventid_{event.event_id}", ("ixo_event_def", event_record(event)))
        self._keep(f"{EVENTS}/all", ("ixo_events_short", events_short_record(self.events)))
        for name, data in self._values.items():
            self._keep(name, data)

    def subscriptions(self, record: dict[str, Any]) -> None:
        self._set("subscription_info", "ixo_subscription_info", record)

    def close(self) -> None:
        """Tries the writes that failed once more (what still fails is in
        unwritten, for the exit to report), then releases the database."""
        self._write_pending()
        if self._db is not None:
            self._db.close()
            self._db = None


def _database_file() -> str | None:
    # Where a bind that failed was going, for its cause; None when even that is unknown.
    try:
        return database_file()
    except PlatformError:
        return None
