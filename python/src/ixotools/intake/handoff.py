"""The bounded queue between the connections and the one consumer thread that
owns the engine. A reader that finds it full waits (and so stops reading its
socket or pulling its stream): nothing accepted is dropped and memory stays
bounded by the queue's size. The time spent waiting is counted.

Readers register while they run, so that on shutdown the consumer can tell
when nothing more can arrive: then, and only once the queue is empty, it is
done."""
from __future__ import annotations

import queue
import threading
import time
from collections import deque

from .intake_counters import IntakeCounters

DEFAULT_CAPACITY = 1024
NOTES_KEPT = 1000  # notes waiting for the consumer; counters stay exact beyond it


class Handoff:
    def __init__(self, counters: IntakeCounters, capacity: int = DEFAULT_CAPACITY) -> None:
        self.counters = counters
        self._queue: queue.Queue[bytes] = queue.Queue(maxsize=capacity)
        self._notes: deque[str] = deque(maxlen=NOTES_KEPT)
        self._readers = 0
        self._lock = threading.Lock()
        self.closing = threading.Event()

    def put(self, message: bytes) -> None:
        try:
            self._queue.put_nowait(message)
        except queue.Full:
            start = time.monotonic()
            self._queue.put(message)
            self.counters.add("wait_seconds", time.monotonic() - start)

    def get(self, timeout: float) -> bytes | None:
        try:
            return self._queue.get(timeout=timeout)
        except queue.Empty:
            return None

    def get_nowait(self) -> bytes | None:
        try:
            return self._queue.get_nowait()
        except queue.Empty:
            return None

    def note(self, text: str) -> None:
        """A line for the trace, written later by the consumer thread."""
        self._notes.append(text)

    def take_notes(self) -> list[str]:
        notes = []
        while self._notes:
            notes.append(self._notes.popleft())
        return notes

    def reader_started(self, connection: bool = True) -> None:
        """connection False for a reader that is not a device's connection
        (an acceptor), which can still bring one."""
        with self._lock:
            self._readers += 1
        if connection:
            self.counters.add("connections")
            self.counters.add("open_connections")

    def reader_ended(self, connection: bool = True) -> None:
        with self._lock:
            self._readers -= 1
        if connection:
            self.counters.add("open_connections", -1)

    def drained(self) -> bool:
        """True once closing, with no reader left and nothing queued."""
        with self._lock:
            readers = self._readers
        return self.closing.is_set() and readers == 0 and self._queue.empty()
