"""The engine's diagnostic lines, kept off the service's standard output.

The engine (C) writes its diagnostics with printf to file descriptor 1, one
line per message it cannot unpack, so bad input would bury the service's own
output (the events it prints, its summary). While an EngineOutput is in
force, fd 1 is an unlinked temporary file and sys.stdout writes to a copy of
the original fd 1. The service's loop calls poll(); at most once a second it
moves what the engine wrote into the trace buffer of the engine's internals
(ixo/internal, shown by ixo_show_trace -I): at most `limit` lines per
`period` seconds, plus one line counting those left out.

The engine says which messages it could not unpack only by its line for
each ("telemetry unpack gives NULL pointer "; its counters grow alike for
every message), so the lines of that text are counted here: the service's
decode errors, exact at each collection.

The trace buffers are the service's log: bounded, read by the operator with
the trace display beside the service's own errors. A file rather than a pipe
drained by a thread: the engine writes while it holds the interpreter lock,
so a full pipe would stop it with the draining thread unable to run; the
file never blocks, and it is emptied each time it is read."""
from __future__ import annotations

import fcntl
import os
import sys
import tempfile
import time
from collections.abc import Callable
from types import TracebackType
from typing import BinaryIO, Self, TextIO

from ..features import _flush_c_stdio
from .line_limiter import LineLimiter
from .trace_points import Tracer

# The engine's line for a message that does not unpack, without its line end.
UNPACK_FAILED = b"telemetry unpack gives NULL pointer "


class EngineOutput:
    """fd 1 is the engine's own for the life of the with-block. The totals:
    lines the engine wrote, undecodable messages among them, left_out of
    the trace."""

    def __init__(self, tracer: Tracer, limit: int = 20, period: float = 60.0, poll_interval: float = 1.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.tracer = tracer
        self.limiter = LineLimiter(limit, period, clock)
        self.lines = 0
        self.undecodable = 0
        self.left_out = 0
        self._poll_interval = poll_interval
        self._clock = clock
        self._last_poll = clock()
        self._partial = b""  # a line the engine has not ended yet
        self._file: BinaryIO | None = None
        self._saved: int | None = None
        self._stdout: TextIO | None = None

    def __enter__(self) -> Self:
        sys.stdout.flush()
        _flush_c_stdio()  # what the engine wrote before belongs on the real output
        self._file = file = tempfile.TemporaryFile()
        # Appending: every write lands at the end, also after the file is emptied.
        fcntl.fcntl(file.fileno(), fcntl.F_SETFL, fcntl.fcntl(file.fileno(), fcntl.F_GETFL) | os.O_APPEND)
        self._saved = os.dup(1)
        os.dup2(file.fileno(), 1)
        self._stdout = sys.stdout
        sys.stdout = open(self._saved, "w", encoding=sys.stdout.encoding, errors=sys.stdout.errors,
                          closefd=False, buffering=1 if sys.stdout.line_buffering else -1)
        return self

    def poll(self) -> None:
        """Collects when a poll interval has passed since the last collection."""
        if self._clock() - self._last_poll >= self._poll_interval:
            self.collect()

    def collect(self) -> None:
        """Moves everything the engine wrote so far into the trace."""
        assert self._file is not None
        self._last_poll = self._clock()
        _flush_c_stdio()
        fd = self._file.fileno()
        size = os.fstat(fd).st_size
        if not size:
            return
        data = self._partial + os.pread(fd, size, 0)
        os.ftruncate(fd, 0)
        *lines, self._partial = data.split(b"\n")
        for line in lines:
            self._take(line)

    def _take(self, line: bytes) -> None:
        self.lines += 1
        if line == UNPACK_FAILED:
            self.undecodable += 1
        passed, refused = self.limiter.admit()
        self._report_left_out(refused)
        if passed:
            self.tracer.internal("engine: " + line.decode("utf-8", "replace"))

    def _report_left_out(self, refused: int) -> None:
        if refused:
            self.left_out += refused
            self.tracer.internal(f"engine: {refused} more lines left out (at most {self.limiter.limit} "
                                 f"per {self.limiter.period:g} s)")

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        assert self._file is not None and self._saved is not None and self._stdout is not None
        try:
            self.collect()
            if self._partial:
                self._take(self._partial)
            self._report_left_out(self.limiter.flush())
        finally:
            console, sys.stdout = sys.stdout, self._stdout
            try:
                console.close()  # flushes onto the original output
            finally:
                os.dup2(self._saved, 1)
                os.close(self._saved)
                self._file.close()
