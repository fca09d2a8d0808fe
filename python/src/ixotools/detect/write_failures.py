"""Failed writes of one of the service's stores (the system database, the
trace buffers), by cause, as they happen: the status line, the metrics and
the statistics read the counts, and the log says when writes start to fail,
at most once a minute while they go on failing, and when they work again,
so that a full disk is seen while the service runs, not only at its exit."""
from __future__ import annotations

import logging
import time
from collections import Counter
from collections.abc import Callable

from ..platform import Cause
from .line_limiter import LineLimiter

_log = logging.getLogger(__name__)

# While writes go on failing, one line per period says so again.
REPEAT_PERIOD_S = 60.0


class WriteFailures:
    """store names the store in what is said ("database"); also, when set,
    receives each line the log gets (the trace's ixo/errors for the
    database; never the trace's own failures, which it could not write).

    Writes that fail and work in turn (a log that fills, then is emptied by
    a checkpoint) would say so at every round: at most one line of failure
    per period passes, naming the failures since the line before, and
    "work again" is said only after a failure that was said."""

    def __init__(self, store: str, also: Callable[[str], None] | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.store = store
        self.by_cause: Counter[str] = Counter()  # Cause values
        self.failing: Cause | None = None        # the cause of the latest write, while it failed
        self.also = also
        self._lines = LineLimiter(1, REPEAT_PERIOD_S, clock)
        self._latest: Cause = Cause.OTHER        # the cause of the latest failure
        self._said_failing = False               # the failures going on now were said
        self._unsaid = 0                         # failures since the last line that said any
        self._shown = 0                          # the total when the status line last showed it

    @property
    def total(self) -> int:
        return self.by_cause.total()

    def failed(self, cause: Cause, error: object) -> None:
        self.by_cause[cause.value] += 1
        self.failing = self._latest = cause
        self._unsaid += 1
        if self._lines.admit()[0]:
            earlier = (f" ({self._unsaid - 1} more failed since the line before, {self.total} in all)"
                       if self._unsaid > 1 else "")
            self._say(f"{self.store} writes fail ({cause.text}): {error}{earlier}")
            self._said_failing, self._unsaid = True, 0

    def succeeded(self) -> None:
        if self.failing is not None:
            if self._said_failing:
                self._say(f"{self.store} writes work again ({self.total} failed in all, the latest: "
                          f"{self.failing.text})")
            self.failing, self._said_failing = None, False

    def status(self) -> str:
        """The status line's part: the cause and the count while writes fail
        or when some failed since the line before; "" otherwise. Each call
        is a line: it marks the count shown."""
        if self.failing is None and self.total == self._shown:
            return ""
        self._shown = self.total
        return f"{self.store}: {self._latest.text} ({self.total} writes failed)"

    def _say(self, text: str) -> None:
        _log.warning("%s", text)
        if self.also is not None:
            self.also(text)
