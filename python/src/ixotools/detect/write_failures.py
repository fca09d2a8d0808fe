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
    database; never the trace's own failures, which it could not write)."""

    def __init__(self, store: str, also: Callable[[str], None] | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.store = store
        self.by_cause: Counter[str] = Counter()  # Cause values
        self.failing: Cause | None = None        # the cause of the latest write, while it failed
        self.also = also
        self._repeats = LineLimiter(1, REPEAT_PERIOD_S, clock)
        self._spell = 0  # failures since writes last worked

    @property
    def total(self) -> int:
        return self.by_cause.total()

    def failed(self, cause: Cause, error: object) -> None:
        self.by_cause[cause.value] += 1
        self._spell += 1
        if cause is not self.failing:
            self.failing = cause
            self._repeats.flush()
            self._repeats.admit()  # the window starts with this line
            self._say(logging.WARNING, f"{self.store} writes fail ({cause.text}): {error}")
        elif self._repeats.admit()[0]:
            self._say(logging.WARNING, f"{self.store} writes still fail ({cause.text}): {self._spell} failed "
                                       f"since they last worked, {self.total} in all")

    def succeeded(self) -> None:
        if self.failing is not None:
            self._say(logging.WARNING, f"{self.store} writes work again after {self._spell} failed "
                                       f"({self.failing.text})")
            self.failing, self._spell = None, 0

    def status(self) -> str:
        """The status line's part, while writes fail; "" otherwise."""
        if self.failing is None:
            return ""
        return f"{self.store}: {self.failing.text} ({self.total} writes failed)"

    def _say(self, level: int, text: str) -> None:
        _log.log(level, "%s", text)
        if self.also is not None:
            self.also(text)
