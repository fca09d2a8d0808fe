"""SIGTERM and SIGINT (Ctrl-C) as a request to stop the service in order:
the first one raises StopRequested in the main thread, so that the service
publishes that it stopped and closes the database, as it does at the end of
its stream; a kill that cannot be caught (SIGKILL) leaves the state as it
was, which is how a reader tells the two apart."""
from __future__ import annotations

import signal
from types import FrameType, TracebackType
from typing import Any, Self

SIGNALS = (signal.SIGTERM, signal.SIGINT)


class StopRequested(BaseException):
    """Not an Exception: no handler of errors on the way may swallow it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class StopSignals:
    """Within the with-block, a stop signal raises StopRequested while armed
    and is only noted once disarmed (while the service stops, so that the
    stop runs to its end); signum is the first one received. The previous
    handlers are back afterwards."""

    def __init__(self) -> None:
        self.signum: int | None = None
        self._armed = True
        self._previous: dict[int, Any] = {}

    def _receive(self, signum: int, frame: FrameType | None) -> None:
        if self.signum is None:
            self.signum = signum
        if self._armed:
            self._armed = False
            raise StopRequested(signum)

    def disarm(self) -> None:
        self._armed = False

    def __enter__(self) -> Self:
        for s in SIGNALS:
            self._previous[s] = signal.signal(s, self._receive)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        for s, handler in self._previous.items():
            signal.signal(s, handler)
