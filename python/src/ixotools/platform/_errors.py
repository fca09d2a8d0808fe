"""Platform error codes as Python exceptions, with the platform's own texts
(libplok)."""
from __future__ import annotations

from typing import Any

from . import _native

_MASK32 = (1 << 32) - 1


def strerror(code: int) -> str:
    """plok_strerror(code): the platform's text for an error code, never
    empty. The code may be given unsigned (0x8081C203) or as the signed 32-bit
    value the C functions return."""
    if not isinstance(code, int):
        raise TypeError(f"an error code is an int, not {type(code).__name__}")
    if not -(1 << 31) <= code <= _MASK32:
        raise ValueError(f"{code} is not a 32-bit error code")
    signed = code - (1 << 32) if code >= 1 << 31 else code
    text: bytes = _native.library("plok").plok_strerror(signed)
    return text.decode("utf-8", "replace")


class PlatformError(Exception):
    """A platform call failed: code is the platform error code (unsigned),
    text its plok_strerror text, operation the call and what it was about."""

    code: int
    text: str
    operation: str

    def __init__(self, operation: str, code: int) -> None:
        self.operation = operation
        self.code = code & _MASK32
        self.text = strerror(self.code)
        super().__init__(f"{operation}: 0x{self.code:08X} {self.text}")

    def __reduce__(self) -> tuple[Any, ...]:
        # Rebuilt from its arguments in another process (multiprocessing).
        return (type(self), (self.operation, self.code))


class RecordError(ValueError):
    """A record (a dict in the JSON form) that does not fit its record type;
    nothing was written. member is the member path the codec named, e.g.
    "change_list[0].data[2].value", or "" when the fault is the record
    itself; str(error) is the codec's whole message."""

    member: str

    def __init__(self, message: str, member: str = "") -> None:
        super().__init__(message)
        self.member = member

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.member))
