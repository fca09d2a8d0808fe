"""The events not yet acknowledged by the bus, kept in the system database
so that neither a reconnect nor a restart loses one: under the service's
root, "output/bus/pending/eventid_N" holds the document of event N until
the stream acknowledges it, and "output/bus/origin" the origin of this
database's event numbering (made once, 16 hex digits), which goes into each
message id, so that a new database numbering from 1 again repeats no id
the stream already holds.

The outbox writes through the service's Publisher, on its one connection:
a database that fails for a while keeps the writes and tries them again, and
one whose file was removed or replaced gets the pending documents again,
as the Publisher does for the events. It holds at most `bound` documents
(the event list's bound): past it the oldest goes unacknowledged, counted in
`dropped` and said in the log the first time. Not thread-safe: the service
thread calls it, acknowledgements included."""
from __future__ import annotations

import logging
import os
import re

from ..detect.publish import Publisher

FOLDER = "output/bus/"
ORIGIN = FOLDER + "origin"
PENDING = FOLDER + "pending/eventid_"
_PENDING_ITEM = re.compile(re.escape(PENDING) + r"([1-9][0-9]*)")
_ORIGIN_TEXT = re.compile(rb"[0-9a-f]{16}")

_log = logging.getLogger(__name__)


class Outbox:
    def __init__(self, publisher: Publisher, bound: int = 1000) -> None:
        """Takes over what an earlier run left: its origin and its pending
        documents. Made after publisher.restore(), which the numbering of
        new events goes on from. A database that cannot be read now starts
        a new origin (the numbering starts over too)."""
        if bound < 1:
            raise ValueError(f"an outbox holds at least one event, not {bound}")
        self._publisher = publisher
        self.bound = bound
        self.dropped = 0
        stored = publisher.read_values(FOLDER) or {}
        origin = stored.get(ORIGIN)
        if origin is None or not _ORIGIN_TEXT.fullmatch(origin):
            origin = os.urandom(8).hex().encode()
            publisher.set_value(ORIGIN, origin)
        self.origin = origin.decode()
        found = (_PENDING_ITEM.fullmatch(name) for name in stored)
        self._ids = dict.fromkeys(sorted(int(m.group(1)) for m in found if m))
        self._trim()

    @property
    def size(self) -> int:
        return len(self._ids)

    def put(self, event_id: int, payload: bytes) -> list[int]:
        """Keeps the document of event_id until delete(event_id). Returns the
        ids of the oldest documents let go to stay within the bound (the bus
        engine stops trying them), usually none."""
        if event_id < 1:
            raise ValueError(f"an event id is 1 or more, not {event_id}")
        self._publisher.set_value(f"{PENDING}{event_id}", payload)
        self._ids.pop(event_id, None)
        self._ids[event_id] = None
        return self._trim()

    def delete(self, event_id: int) -> None:
        """The stream acknowledged event_id (an id not held is no fault: an
        acknowledgement can come twice, or after the bound let it go)."""
        if self._ids.pop(event_id, 0) is None:
            self._publisher.delete_value(f"{PENDING}{event_id}")

    def pending(self) -> list[tuple[int, bytes]]:
        """The documents held, with their event ids, oldest first: after a
        restart, what the earlier run had not had acknowledged."""
        values = self._publisher.values
        return [(n, values[f"{PENDING}{n}"]) for n in sorted(self._ids)]

    def _trim(self) -> list[int]:
        dropped = []
        while len(self._ids) > self.bound:
            oldest = min(self._ids)
            del self._ids[oldest]
            self._publisher.delete_value(f"{PENDING}{oldest}")
            dropped.append(oldest)
            if self.dropped == 0:
                _log.warning("the bus outbox holds at most %d events not yet acknowledged: the oldest (event %d) "
                             "is let go unsent, and so each next one past the bound (counted as dropped)",
                             self.bound, oldest)
            self.dropped += 1
        return dropped
