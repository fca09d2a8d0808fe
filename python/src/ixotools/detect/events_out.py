"""Events and statistics leaving the device: each event as a JSON document
to the message bus (exactly once, as the fleet sees it) and to a JSONL
file for log shippers, and the service's statistics to the bus every
round.

Exactly once: the system database is the outbox. An event's document goes
into the outbox before the bus hears of it, and leaves it only once the
stream has acknowledged it; whatever the outbox still holds at a start is
published again, and JetStream drops, by the message id (device, the
outbox's origin, the event id), what it had stored already. The document is
put in the outbox before the event's own record, so that a kill between the
two writes loses nothing to the bus (the event numbering goes on after the
highest id of either). Nothing here waits for the network: the bus engine
publishes from its own thread, and its acknowledgements are taken here, on
the service's thread, at each round."""
from __future__ import annotations

import json
import logging
import socket
import time
from pathlib import Path
from typing import Any

from ..bus.documents import RUNNING, STOPPED, encode, event_document, status_document
from ..bus.engine import BusEngine, open_bus
from ..bus.jsonl_file import EventsFile
from ..bus.outbox import Outbox
from ..bus.settings import BusSettings, events_subject, message_id, status_subject
from .events import Event
from .publish import Publisher

_log = logging.getLogger(__name__)
CLOSE_TIMEOUT_S = 5.0  # what the bus has left to acknowledge at the stop, waited for this long
CLOSE_GRACE_S = 1.0    # for the last status to leave


class EventsOut:
    """Also the bus figures the metrics and the status line read."""

    def __init__(self, publisher: Publisher, bus: BusSettings | None, jsonl: Path | None,
                 device: str | None, keep_events: int) -> None:
        """Opens the JSONL file (OSError when it cannot be) and starts the
        bus engine, which connects on its own thread."""
        self._publisher = publisher
        self._keep_events = keep_events
        self._named_device = device
        self._node: str | None = None
        self.jsonl = EventsFile(jsonl) if jsonl is not None else None  # its write failures: jsonl.failures
        self.bus: BusEngine | None = open_bus(bus) if bus is not None else None
        self._outbox: Outbox | None = None  # read at start, after the publisher restored the events
        self._in_flight: dict[str, int] = {}  # message id -> event id, until acknowledged
        self.published = 0  # events handed to the bus, again after a restart too
        self._closed = False

    @property
    def device(self) -> str | None:
        """--device, else the node the telemetry names, else (telemetry that
        names none) this host; None before the first message."""
        return self._named_device or self._node

    def message_seen(self, node: str) -> None:
        if self._node is None:
            self._node = node or socket.gethostname()

    def start(self) -> int:
        """Publishes again what the outbox holds; the highest event id in it
        (0 for none), for the numbering to go on after it."""
        if self.bus is None:
            return 0
        self._outbox = Outbox(self._publisher, bound=self._keep_events)
        pending = self._outbox.pending()
        for event_id, payload in pending:
            self._publish(event_id, _device_of(payload) or self.device or socket.gethostname(), payload)
        if pending:
            _log.info("%d events from before the start not acknowledged by the bus yet: published again",
                      len(pending))
        return max((event_id for event_id, _ in pending), default=0)

    def event(self, event: Event) -> None:
        """Called before the event's own record is written (see above)."""
        device = self.device or socket.gethostname()  # known by now: a round follows a message
        document = event_document(event, device)
        if self._outbox is not None:
            payload = encode(document)
            for dropped in self._outbox.put(event.event_id, payload):
                self._withdraw(dropped)
            self._publish(event.event_id, device, payload)
        if self.jsonl is not None:
            self.jsonl.append(document)

    def status(self, time_ms: int, running: bool, **figures: Any) -> None:
        """The statistics to the bus, once the device is known (a fleet view
        must not see a device under two names)."""
        device = self.device
        if self.bus is None or device is None:
            return
        document = status_document(device, time_ms, RUNNING if running else STOPPED, outbox=self.outbox,
                                   outbox_dropped=self.outbox_dropped, bus_connected=self.connected, **figures)
        self.bus.send(status_subject(device), encode(document))

    def poll(self) -> None:
        """Takes the acknowledgements: their events leave the outbox."""
        if self.bus is None or self._outbox is None:
            return
        for acked in self.bus.acknowledged():
            event_id = self._in_flight.pop(acked, None)
            if event_id is not None:
                self._outbox.delete(event_id)

    def reopen(self) -> None:
        if self.jsonl is not None:
            self.jsonl.reopen()

    def drain(self, timeout_s: float = CLOSE_TIMEOUT_S) -> None:
        """At the stop: waits up to timeout_s for the bus to acknowledge
        what it holds, taking the acknowledgements."""
        if self.bus is None:
            return
        deadline = time.monotonic() + timeout_s
        while self.bus.pending and time.monotonic() < deadline:
            time.sleep(0.02)
        self.poll()

    def close(self) -> None:
        """Lets the bus and the file go; once only."""
        if self._closed:
            return
        self._closed = True
        if self.bus is not None:
            self.bus.close(CLOSE_GRACE_S)
            if self.outbox:
                _log.warning("%d events not acknowledged by the bus at the stop: they stay in the outbox and are "
                             "published at the next start", self.outbox)
        if self.jsonl is not None:
            self.jsonl.close()

    @property
    def connected(self) -> bool:
        return self.bus is not None and self.bus.connected

    @property
    def pending(self) -> int:
        return self.bus.pending if self.bus is not None else 0

    @property
    def outbox(self) -> int:
        """Events in the outbox: not acknowledged by the bus yet."""
        return self._outbox.size if self._outbox is not None else 0

    @property
    def acknowledged(self) -> int:
        return self.bus.counters().acknowledged if self.bus is not None else 0

    @property
    def outbox_dropped(self) -> int:
        return self._outbox.dropped if self._outbox is not None else 0

    def _publish(self, event_id: int, device: str, payload: bytes) -> None:
        assert self.bus is not None and self._outbox is not None
        key = message_id(device, self._outbox.origin, event_id)
        self._in_flight[key] = event_id
        self.published += 1
        self.bus.publish(events_subject(device), payload, key)

    def _withdraw(self, event_id: int) -> None:
        for key, held in list(self._in_flight.items()):
            if held == event_id:
                del self._in_flight[key]
                assert self.bus is not None
                self.bus.withdraw(key)


def _device_of(payload: bytes) -> str | None:
    # The device a document from an earlier run names (it may have been another's name then).
    try:
        device = json.loads(payload).get("device")
    except (ValueError, AttributeError):
        return None
    return device if isinstance(device, str) and device else None
