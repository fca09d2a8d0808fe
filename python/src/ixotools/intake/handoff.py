"""The bounded queue between the connections and the one consumer thread that
owns the engine. Readers hand over batches (all the frames one read brought,
each with its header), so that the cost of the queue is paid per read and not
per message; the bound counts messages. A reader that finds no room waits
(and so stops reading its socket or pulling its stream): nothing accepted is
dropped and memory stays bounded by the queue's size. The time spent waiting
is counted for the listener that waited.

Readers register while they run, so that on shutdown the consumer can tell
when nothing more can arrive: then, and only once the queue is empty, it is
done."""
from __future__ import annotations

import threading
import time
from collections import deque

from ..telemetry_header import Header
from .intake_counters import IntakeCounters

DEFAULT_CAPACITY = 1024
NOTES_KEPT = 1000  # notes waiting for the consumer; counters stay exact beyond it

Admitted = tuple[bytes, Header]  # a message and the header read from it


class Handoff:
    def __init__(self, capacity: int = DEFAULT_CAPACITY) -> None:
        if capacity < 1:
            raise ValueError(f"the queue must hold at least one message, got {capacity}")
        self.capacity = capacity
        self._batches: deque[list[Admitted]] = deque()
        self._queued = 0  # messages in _batches
        self._changed = threading.Condition(threading.Lock())
        self._notes: deque[str] = deque(maxlen=NOTES_KEPT)
        self._readers = 0
        self.closing = threading.Event()

    def put(self, batch: list[Admitted], counters: IntakeCounters) -> None:
        """Queues batch in order, in pieces no larger than the queue, each
        waiting for room, and counts each piece as accepted once queued."""
        for first in range(0, len(batch), self.capacity):
            self._put(batch[first:first + self.capacity], counters)

    def _put(self, piece: list[Admitted], counters: IntakeCounters) -> None:
        with self._changed:
            if self._queued + len(piece) > self.capacity:
                start = time.monotonic()
                while self._queued + len(piece) > self.capacity:
                    self._changed.wait()
                counters.add("wait_seconds", time.monotonic() - start)
            self._batches.append(piece)
            self._queued += len(piece)
            counters.accepted(len(piece), sum(len(message) for message, _ in piece))
            self._changed.notify_all()

    def get(self, timeout: float) -> list[Admitted] | None:
        """The oldest batch, waiting up to timeout seconds for one."""
        with self._changed:
            if not self._batches and not self._changed.wait_for(lambda: bool(self._batches), timeout):
                return None
            batch = self._batches.popleft()
            self._queued -= len(batch)
            self._changed.notify_all()
            return batch

    def note(self, text: str) -> None:
        """A line for the trace, written later by the consumer thread."""
        self._notes.append(text)

    def take_notes(self) -> list[str]:
        notes = []
        while self._notes:
            notes.append(self._notes.popleft())
        return notes

    def reader_started(self) -> None:
        with self._changed:
            self._readers += 1

    def reader_ended(self) -> None:
        with self._changed:
            self._readers -= 1

    def drained(self) -> bool:
        """True once closing, with no reader left and nothing queued."""
        with self._changed:
            return self.closing.is_set() and self._readers == 0 and not self._batches
