"""The bounded queue between the connections and the one consumer thread that
owns the engine, and the one byte budget that the queue and the readers'
buffers share.

Readers hand over batches (all the frames one read brought, each with its
header), so that the cost of the queue is paid per read and not per
message. Two bounds hold at once: the messages queued (capacity) and the
payload bytes held (max_bytes), counting both what is queued and what the
TCP readers have reserved for frames they are still receiving. A reader
that finds no room waits (and so stops reading its socket or pulling its
stream): nothing accepted is dropped and memory stays bounded. The time
spent waiting is counted for the listener that waited.

A TCP reader reserves the bytes of a frame before reading it (reserve), so
that a frame it has begun can always be finished, and hands the frame's
payload over with its reservation (put(..., reserved=True)); the consumer's
get releases the bytes. A reservation of a whole frame is granted beyond the
budget when no other reader or queued message holds any, so one frame up to the payload limit
always passes, whatever the budget. Wakers registered by the selector-driven
readers are called when bytes free up after a reservation was refused.

Readers register while they run, so that on shutdown the consumer can tell
when nothing more can arrive: then, and only once the queue is empty, it is
done."""
from __future__ import annotations

import threading
import time
from collections import deque
from collections.abc import Callable

from ..telemetry_header import Header
from .intake_counters import IntakeCounters
from .limits import DEFAULT_MAX_BYTES

DEFAULT_CAPACITY = 1024
# Notes waiting for the consumer; beyond it the oldest go, and the next take
# says how many (the counters stay exact).
NOTES_KEPT = 1000

Admitted = tuple[bytes, Header]  # a message and the header read from it


class Handoff:
    def __init__(self, capacity: int = DEFAULT_CAPACITY, max_bytes: int = DEFAULT_MAX_BYTES) -> None:
        if capacity < 1:
            raise ValueError(f"the queue must hold at least one message, got {capacity}")
        if max_bytes < 1:
            raise ValueError(f"the intake must hold at least one byte, got {max_bytes}")
        self.capacity = capacity
        self.max_bytes = max_bytes
        self._batches: deque[tuple[list[Admitted], int]] = deque()  # each batch with its payload bytes
        self._queued = 0  # messages in _batches
        self._held = 0    # payload bytes queued or reserved by readers
        self._room_wanted = False
        self._wakers: list[Callable[[], None]] = []
        self._changed = threading.Condition(threading.Lock())
        self._notes: deque[str] = deque()
        self._notes_left_out = 0
        self._notes_lock = threading.Lock()
        self._readers = 0
        self.closing = threading.Event()

    @property
    def held_bytes(self) -> int:
        with self._changed:
            return self._held

    def add_waker(self, wake: Callable[[], None]) -> None:
        """wake() is called, from any thread, when bytes free up after a
        reservation was refused."""
        self._wakers.append(wake)

    def reserve(self, size: int, frame_of: int | None = None) -> bool:
        """Takes size bytes of the budget if they fit, or, for a whole frame
        of a reader that holds frame_of bytes already, if no one else holds
        any; False, and a wake once room frees, if not."""
        with self._changed:
            if self._held + size <= self.max_bytes or self._held == frame_of:
                self._held += size
                return True
            self._room_wanted = True
            return False

    def release(self, size: int) -> None:
        if size:
            with self._changed:
                self._held -= size
                wake = self._freed()
            self._wake(wake)

    def put(self, batch: list[Admitted], counters: IntakeCounters, reserved: bool = False) -> None:
        """Queues batch in order, in pieces no larger than the queue, each
        waiting for room, and counts each piece as accepted once queued.
        reserved: the payload bytes are already held (reserve) and pass to
        the queue; otherwise they wait for room in the budget too."""
        for first in range(0, len(batch), self.capacity):
            self._put(batch[first:first + self.capacity], counters, reserved)

    def _put(self, piece: list[Admitted], counters: IntakeCounters, reserved: bool) -> None:
        size = sum(len(message) for message, _ in piece)
        extra = 0 if reserved else size

        def full() -> bool:
            return self._queued + len(piece) > self.capacity or (
                extra > 0 and self._held + extra > self.max_bytes and self._held > 0)

        with self._changed:
            if full():
                start = time.monotonic()
                while full():
                    self._changed.wait()
                counters.add("wait_seconds", time.monotonic() - start)
            self._batches.append((piece, size))
            self._queued += len(piece)
            self._held += extra
            counters.accepted(len(piece), size)
            self._changed.notify_all()

    def get(self, timeout: float) -> list[Admitted] | None:
        """The oldest batch, waiting up to timeout seconds for one; its bytes
        leave the budget as the consumer takes it."""
        with self._changed:
            if not self._batches and not self._changed.wait_for(lambda: bool(self._batches), timeout):
                return None
            batch, size = self._batches.popleft()
            self._queued -= len(batch)
            self._held -= size
            wake = self._freed()
        self._wake(wake)
        return batch

    def _freed(self) -> bool:
        """Under the lock: tells the waiters; True when a waker is owed."""
        self._changed.notify_all()
        wake, self._room_wanted = self._room_wanted, False
        return wake

    def _wake(self, wake: bool) -> None:
        if wake:
            for waker in self._wakers:
                waker()

    def note(self, text: str) -> None:
        """A line for the trace, written later by the consumer thread; past
        NOTES_KEPT waiting, the oldest is left out and counted."""
        with self._notes_lock:
            if len(self._notes) >= NOTES_KEPT:
                self._notes.popleft()
                self._notes_left_out += 1
            self._notes.append(text)

    def take_notes(self) -> list[str]:
        """The waiting notes, oldest first, after a line counting those left
        out since the last take, if any."""
        with self._notes_lock:
            notes = list(self._notes)
            self._notes.clear()
            left_out, self._notes_left_out = self._notes_left_out, 0
        if left_out:
            notes.insert(0, f"{left_out} intake notes left out: more than {NOTES_KEPT} waited for the consumer "
                            "(the counters keep every one)")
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
