"""SIGHUP as a request to reload, never to stop: reopen the log file and the
recording (so that both can be rotated) and read --config again. The
handler only notes the request; the thread that owns the engine (the
intake's consumer loop, or the loop over a stream) takes it between two
messages and does the work, so nothing queued is lost and nothing the
reload touches is in use while it runs."""
from __future__ import annotations

import signal
from types import FrameType, TracebackType
from typing import Any, Self


class Hangups:
    """Within the with-block, SIGHUP is noted for take(); the previous
    handler is back afterwards."""

    def __init__(self) -> None:
        self._pending = False
        self._previous: Any = None

    def _receive(self, signum: int, frame: FrameType | None) -> None:
        self._pending = True

    def take(self) -> bool:
        """Whether a SIGHUP came since the last call."""
        pending, self._pending = self._pending, False
        return pending

    def __enter__(self) -> Self:
        self._previous = signal.signal(signal.SIGHUP, self._receive)
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        signal.signal(signal.SIGHUP, self._previous)
