"""At most so many lines per period: a flood of one kind of line (the
engine's complaints, the intake's refusals) must not bury the rest of a log
or a trace ring, while the counters beside it stay exact."""
from __future__ import annotations

import time
from collections.abc import Callable


class LineLimiter:
    """Lets through at most limit lines in each period (fixed windows); the
    lines refused in a window are counted, and reported once it has passed."""

    def __init__(self, limit: int, period: float, clock: Callable[[], float] = time.monotonic) -> None:
        self.limit = limit
        self.period = period
        self._clock = clock
        self._window_start = clock()
        self._passed = 0
        self._refused = 0

    def admit(self) -> tuple[bool, int]:
        """Whether the line now arriving passes, and how many lines the
        window that just ended refused (0 when none, or when the window goes
        on)."""
        now = self._clock()
        ended = 0
        if now - self._window_start >= self.period:
            ended, self._refused, self._passed, self._window_start = self._refused, 0, 0, now
        if self._passed < self.limit:
            self._passed += 1
            return True, ended
        self._refused += 1
        return False, ended

    def flush(self) -> int:
        """The lines the current window refused so far; the window starts afresh."""
        refused, self._refused, self._passed, self._window_start = self._refused, 0, 0, self._clock()
        return refused
