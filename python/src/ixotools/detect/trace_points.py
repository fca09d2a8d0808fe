"""The detection service's trace points: the buffers and identifiers that
the trace display decodes (an identifier carries its buffer code, argument
count and string-argument mask)."""
from __future__ import annotations

import logging
from types import TracebackType
from typing import Self

from ..platform import PlatformError, TraceBuffer, failure_cause
from .write_failures import WriteFailures

BASIC = "ixo/basic"
ERRORS = "ixo/errors"
EVENTS = "ixo/events"
PYBASIC = "ixo/pybasic"
PYERROR = "ixo/pyerror"
PYDETAILS = "ixo/pydetails"
INTERNAL = "ixo/internal"

_log = logging.getLogger(__name__)

INPUT_DATA = 0x100010001          # basic: "Inputdata:%u"
EVENT_TEXT = 0x10100010002        # basic: "Event:%s"
ERROR_TEXT = 0x10100020006        # errors: " Error : %s"
BIND_FAILED = 0x100020007         # errors: "Error : quarn_bind() failed with error 0x%x : %s"
EXPORT_FAILED = 0x10002000D       # errors: "Failed to Export data to EDT err:0x%x, errstr:%s"
EVENT_OUTPUT = 0x80400110001      # events: "Ixo-output: Number of Events %d, Id : %d, Timestamp: %s (%lu), ..."
PY_BASIC = 0x10100120001          # pybasic: "[P]: %s"
PY_ERROR = 0x10100140001          # pyerror: "[P]: %s"
PY_DETAILS = 0x10100180001        # pydetails: "[P]: %s"
INTERNAL_TEXT = 0x10100080001     # internal: "[P]: %s"

_BUFFER_OF = {INPUT_DATA: BASIC, EVENT_TEXT: BASIC, ERROR_TEXT: ERRORS, BIND_FAILED: ERRORS,
              EXPORT_FAILED: ERRORS, EVENT_OUTPUT: EVENTS, PY_BASIC: PYBASIC, PY_ERROR: PYERROR,
              PY_DETAILS: PYDETAILS, INTERNAL_TEXT: INTERNAL}


class Tracer:
    """Writes the service's trace records; buffers open on first use. A
    trace that cannot be written must not stop the service: the failure is
    counted by cause and the first one kept for the operator."""

    def __init__(self) -> None:
        self._buffers: dict[str, TraceBuffer] = {}
        self.first_failure: str | None = None
        self.writes = WriteFailures("trace")

    def write(self, identifier: int, *args: int | str) -> None:
        name = _BUFFER_OF[identifier]
        buffer = self._buffers.get(name)
        try:
            if buffer is None:
                buffer = self._buffers[name] = TraceBuffer(name)
            buffer.write(identifier, *args)
        except PlatformError as e:
            if self.first_failure is None:
                self.first_failure = f"{name}: {e}"
            self.writes.failed(failure_cause(e.code, buffer.file if buffer is not None else None), f"{name}: {e}")
            return
        self.writes.succeeded()

    def reopen_moved(self) -> None:
        """Closes the buffers whose files were removed (with the trace
        folder) or replaced, so that the next record makes them anew where
        the display looks, and says so."""
        moved = [name for name, buffer in self._buffers.items() if buffer.moved()]
        for name in moved:
            self._buffers.pop(name).close()
        if moved:
            _log.warning("the trace buffers %s were removed or replaced while the service ran; they are made anew",
                         ", ".join(moved))
            self.error(f"trace buffers {', '.join(moved)} removed or replaced: made anew")

    def input(self, messages: int) -> None:
        self.write(INPUT_DATA, messages)

    def event(self, events: int, event_id: int, timestamp_ms: int, description: str) -> None:
        self.write(EVENT_TEXT, description)
        self.write(EVENT_OUTPUT, events, event_id, timestamp_ms, description)

    def error(self, text: str) -> None:
        self.write(ERROR_TEXT, text)

    def platform_error(self, error: PlatformError, binding: bool) -> None:
        self.write(BIND_FAILED if binding else EXPORT_FAILED, error.code)

    def info(self, text: str) -> None:
        self.write(PY_BASIC, text)

    def detail(self, text: str) -> None:
        self.write(PY_DETAILS, text)

    def python_error(self, text: str) -> None:
        self.write(PY_ERROR, text)

    def internal(self, text: str) -> None:
        self.write(INTERNAL_TEXT, text)

    def close(self) -> None:
        for buffer in self._buffers.values():
            buffer.close()
        self._buffers.clear()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
