"""What the service publishes in the system database, under the service's
root ("/oper/ixo/gl/"): each event as "output/events/eventid_N", the list
"output/events/all", the statistics "stats" and "subscription_info"."""
from __future__ import annotations

import re
from collections import deque
from typing import Any

from ..platform import Database, PlatformError
from .events import Event, event_record, events_short_record
from .service_stats import ServiceStats
from .trace_points import Tracer

ROOT = "/oper/ixo/gl/"
EVENTS = "output/events"
_EVENT_ITEM = re.compile(EVENTS + r"/eventid_([0-9]+)")


class Publisher:
    """Writes the service's records. A database that fails (locked, full,
    gone) must not stop detection: the failure is traced and counted, and the
    next write tries again."""

    def __init__(self, stats: ServiceStats, tracer: Tracer, root: str = ROOT, keep_events: int = 1000) -> None:
        self.stats = stats
        self.tracer = tracer
        self.root = root
        self.failures = 0       # writes (and opening the database) that failed
        self.read_failures = 0  # what restore() could not read of an earlier run
        # The list names the newest events; older items are removed with it.
        self.events: deque[Event] = deque()
        self.keep_events = keep_events
        self._db: Database | None = None

    def _database(self) -> Database | None:
        if self._db is None:
            try:
                self._db = Database(self.root, create=True)
            except PlatformError as e:
                self.failures += 1
                self.tracer.platform_error(e, binding=True)
        return self._db

    def _set(self, name: str, type_name: str, record: dict[str, Any]) -> bool:
        db = self._database()
        if db is None:
            return False
        try:
            db.set(name, type_name, record)
            self.stats.records_written += 1
            self.stats.bytes_written += sum(item.length for item in db.list(name) if item.path == self.root + name)
            return True
        except PlatformError as e:
            self.failures += 1
            self.tracer.platform_error(e, binding=False)
            return False

    def _delete(self, name: str) -> None:
        db = self._database()
        if db is None:
            return
        try:
            db.delete(name)
        except PlatformError as e:
            self.failures += 1
            self.tracer.platform_error(e, binding=False)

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
        try:
            stored = set()
            for item in db.list(f"{EVENTS}/eventid_"):
                number = _EVENT_ITEM.fullmatch(item.path[len(self.root):])
                if number:
                    stored.add(int(number.group(1)))
            listed = self._listed(db)
            events = [listed[n] if n in listed else self._read_event(db, n) for n in sorted(stored)]
            kept = deque(e for e in events if e is not None)
        except PlatformError as e:
            self.read_failures += 1
            self.tracer.platform_error(e, binding=False)
            return 0
        while len(kept) > self.keep_events:
            self._delete(f"{EVENTS}/eventid_{kept.popleft().event_id}")
        self.events = kept
        if [e.event_id for e in kept] != list(listed):
            self._set(f"{EVENTS}/all", "ixo_events_short", events_short_record(kept))
        return max(stored | listed.keys(), default=0)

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
        self._set("stats", "ixo_statistics", record)

    def subscriptions(self, record: dict[str, Any]) -> None:
        self._set("subscription_info", "ixo_subscription_info", record)

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None
