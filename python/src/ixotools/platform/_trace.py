"""Trace buffers (libmirtel) for Python: records written to a named buffer
that the trace display commands show.

The trace folder is mirtel's own setting (MIRTEL_DIR). A record's argument
count and which arguments are strings come from its identifier (bits 32 to 39
and 40 to 47); arguments that do not match raise ValueError before anything
is written. Integers are 64-bit words (a negative one in two's complement);
strings are UTF-8 and cut by the trace library past its record limit.
Calls on one buffer from several threads take turns.

The library maps the buffer's file and keeps no name of it, so the file is
found among the process's mappings (/proc/self/maps) right after opening:
its path and its device and inode, for moved() to compare with what the
path names later. Where the mappings cannot be read, moved() cannot tell
and says False."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from types import TracebackType
from typing import Self

from . import _native
from ._errors import PlatformError
from ._file_identity import FileIdentity, file_identity

_MASK64 = (1 << 64) - 1


def _mapped_file(name: str) -> tuple[str, FileIdentity] | None:
    # A shared mapping of a file whose path ends in the buffer's name and is
    # still there ("(deleted)" marks one removed since).
    try:
        with open("/proc/self/maps") as maps:
            lines = maps.readlines()
    except OSError:
        return None
    ending = "/" + name
    for line in lines:
        fields = line.split(maxsplit=5)
        if len(fields) < 6 or fields[1][3:4] != "s":
            continue
        path = fields[5].rstrip("\n")
        if not path.endswith(ending):
            continue
        major, minor = (int(part, 16) for part in fields[3].split(":"))
        identity = (os.makedev(major, minor), int(fields[4]))
        if file_identity(path) == identity:
            return path, identity
    return None


def _close(lib: ctypes.CDLL, handle: int) -> None:
    lib.mirtel_close(handle)


_Words = ctypes.Array[ctypes.c_uint64]
_Texts = list[ctypes.Array[ctypes.c_char]]


def _words(identifier: int, args: tuple[int | str, ...]) -> tuple[_Words, _Texts]:
    # The argument words, and the strings they point to (kept alive by the caller).
    if isinstance(identifier, bool) or not isinstance(identifier, int) or not 0 <= identifier <= _MASK64:
        raise ValueError(f"a trace identifier is an integer of 64 bits, not {identifier!r}")
    count = (identifier >> 32) & 0xFF
    strings = (identifier >> 40) & 0xFF
    if count > _native.MIRTEL_MAX_ARGS:
        raise ValueError(f"identifier 0x{identifier:x} names {count} arguments; a record holds at most "
                         f"{_native.MIRTEL_MAX_ARGS}")
    if len(args) != count:
        raise ValueError(f"identifier 0x{identifier:x} takes {count} arguments, {len(args)} given")
    words = (ctypes.c_uint64 * _native.MIRTEL_MAX_ARGS)()
    texts: list[ctypes.Array[ctypes.c_char]] = []
    for i, arg in enumerate(args):
        if strings >> i & 1:
            if not isinstance(arg, str):
                raise ValueError(f"identifier 0x{identifier:x} takes a string as argument {i}, not {arg!r}")
            text = ctypes.create_string_buffer(_native.c_text(arg, f"argument {i}"))
            texts.append(text)
            words[i] = ctypes.addressof(text)
        else:
            if isinstance(arg, bool) or not isinstance(arg, int):
                raise ValueError(f"identifier 0x{identifier:x} takes an integer as argument {i}, not {arg!r}")
            if not -(1 << 63) <= arg <= _MASK64:
                raise ValueError(f"argument {i} ({arg}) does not fit in 64 bits")
            words[i] = arg & _MASK64
    return words, texts


class TraceBuffer:
    """A trace buffer opened for writing, e.g. TraceBuffer("ixo/events");
    created when missing."""

    def __init__(self, name: str) -> None:
        c_name = _native.c_text(name, "the buffer name")
        self._lib = _native.library("mirtel")
        self.name = name
        handle = ctypes.c_void_p()
        rc = int(self._lib.mirtel_open(c_name, ctypes.byref(handle)))
        if rc != 0:
            raise PlatformError(f"mirtel_open {name}", rc)
        assert handle.value is not None
        self._handle: int | None = handle.value
        self._file = _mapped_file(name)
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, _close, self._lib, handle.value)

    def __repr__(self) -> str:
        state = "" if self._handle is not None else ", closed"
        return f"TraceBuffer({self.name!r}{state})"

    @property
    def file(self) -> str | None:
        """The buffer's file as it was opened, when the mappings say it."""
        return self._file[0] if self._file is not None else None

    def moved(self) -> bool:
        """Whether the file opened is no longer the one at its path (removed
        with its folder, or replaced): records written go where no display
        finds them, and only opening the buffer again makes its file anew."""
        return self._file is not None and file_identity(self._file[0]) != self._file[1]

    def write(self, identifier: int, *args: int | str) -> None:
        """Writes one record of the trace point identifier with its arguments."""
        words, texts = _words(identifier, args)
        with self._lock:
            if self._handle is None:
                raise ValueError(f"the trace buffer {self.name} is closed")
            rc = int(self._lib.mirtel_write(self._handle, identifier, words))
        del texts  # the strings were copied into the record
        if rc != 0:
            raise PlatformError(f"mirtel_write {self.name}", rc)

    def close(self) -> None:
        """Closes the buffer; closing again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
        if handle is not None:
            self._finalizer.detach()
            self._lib.mirtel_close(handle)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
