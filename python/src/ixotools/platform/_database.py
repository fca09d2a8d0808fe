"""The system database (libquarn) for Python: a connection bound to a path,
records written and read in their JSON form, and plain values (bytes) as
they are.

The database file is quarn's own setting (QUARN_DB, read at each bind). A
connection serves one process: quarn connections do not survive fork, so a
child binds its own (using the parent's raises RuntimeError, and a child never
closes the parent's). Calls on one connection from several threads take turns."""
from __future__ import annotations

import builtins
import ctypes
import os
import threading
import weakref
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager, suppress
from types import TracebackType
from typing import Any, NamedTuple, Self, TypeVar

from . import _native, _records
from ._errors import PlatformError
from ._file_identity import FileIdentity, file_identity, open_file_identities
from ._location import database_file

T = TypeVar("T")


class Item(NamedTuple):
    """An item as listed: its full path, its kind (1 a plain value, 2 an
    encoded record) and its length in bytes."""

    path: str
    kind: int
    length: int


def _unbind(lib: ctypes.CDLL, conn: int, pid: int) -> None:
    # Finalizer of a connection never closed: only in the process that bound it.
    if os.getpid() == pid:
        lib._quarn_unbind(conn)


class Database:
    """A connection to the system database bound to an absolute path: a
    folder ("/oper/ixo/gl/") or an item path. Item names given to the methods
    are appended to it literally ("" is the bound path itself).

    create makes the database file when it is missing (else PlatformError
    QUARN_E_NO_DATABASE); read_only refuses every write (QUARN_E_READ_ONLY)."""

    def __init__(self, path: str, *, create: bool = False, read_only: bool = False) -> None:
        c_path = _native.c_text(path, "the database path")
        self._lib = _native.library("quarn")
        self.path = path
        options = (_native.QUARN_BIND_CREATE if create else 0) | (_native.QUARN_BIND_READ_ONLY if read_only else 0)
        conn = ctypes.c_void_p()
        rc = int(self._lib._quarn_bind(ctypes.byref(conn), c_path, options))
        if rc != 0:
            raise PlatformError(f"_quarn_bind {path}", rc)
        assert conn.value is not None
        self._conn: int | None = conn.value
        # The file bound, as the layer resolved it: compared with what the path names later.
        self.file = database_file()
        self._identity: FileIdentity | None = file_identity(self.file) if self.file is not None else None
        self._pid = os.getpid()
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, _unbind, self._lib, conn.value, self._pid)

    def __repr__(self) -> str:
        state = "" if self._conn is not None else ", closed"
        return f"Database({self.path!r}{state})"

    @contextmanager
    def _bound(self) -> Iterator[int]:
        with self._lock:
            if self._conn is None:
                raise ValueError(f"the connection to {self.path} is closed")
            if os.getpid() != self._pid:
                raise RuntimeError(f"the connection to {self.path} was bound in process {self._pid}; "
                                   "a child process binds its own")
            yield self._conn

    def replaced(self) -> bool:
        """Whether the file bound is no longer the one at its path (removed,
        or another file put in its place): the connection writes on into a
        file nobody reads, and only a new binding reaches the path's file."""
        return self.file is not None and file_identity(self.file) != self._identity

    def set(self, name: str, type_name: str, record: Mapping[str, Any]) -> None:
        """Writes (creates or replaces) the item name with record, a dict in
        the JSON form of type_name (as the quarn tool reads it). A record that
        does not fit raises RecordError before anything is written."""
        c_name = _native.c_text(name, "the item name")
        item = _records.encode(type_name, record)
        with self._bound() as conn:
            rc = int(self._lib.quarn_item_set(conn, c_name, _native.QUARN_KIND_RECORD, item, len(item), 0))
        if rc != 0:
            raise PlatformError(f"quarn_item_set {self.path}{name}", rc)

    def get(self, name: str, type_name: str) -> dict[str, Any]:
        """The record in the item name, of type_name, in its JSON form. A
        missing item (or one holding a plain value) raises PlatformError
        QUARN_E_NOT_FOUND; one holding another type, a QOB_E_* code."""
        _records.check_type(type_name)
        return self._read_item(name, _native.QUARN_KIND_RECORD,
                               lambda address, length: _records.decode(type_name, address, length, self.path + name))

    def set_value(self, name: str, data: bytes) -> None:
        """Writes (creates or replaces) the item name with the plain value
        data. More than the database takes in one item raises PlatformError
        QUARN_E_TOO_LARGE before anything is written."""
        c_name = _native.c_text(name, "the item name")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"a plain value is bytes, not {type(data).__name__}")
        value = data if isinstance(data, bytes) else bytes(data)
        if len(value) > _native.QUARN_MAX_VALUE:  # the length crosses as 32 bits: checked before it could wrap
            raise PlatformError(f"quarn_item_set {self.path}{name} ({len(value)} bytes)", _native.QUARN_E_TOO_LARGE)
        with self._bound() as conn:
            rc = int(self._lib.quarn_item_set(conn, c_name, _native.QUARN_KIND_VALUE, value, len(value), 0))
        if rc != 0:
            raise PlatformError(f"quarn_item_set {self.path}{name}", rc)

    def get_value(self, name: str) -> bytes:
        """The plain value in the item name. A missing item (or one holding a
        record) raises PlatformError QUARN_E_NOT_FOUND."""
        return self._read_item(name, _native.QUARN_KIND_VALUE,
                               lambda address, length: ctypes.string_at(address, length) if address and length else b"")

    def _read_item(self, name: str, kind: int, read: Callable[[int | None, int], T]) -> T:
        """read(address, length) of the bytes of the item name, of kind."""
        c_name = _native.c_text(name, "the item name")
        kinds = ctypes.c_uint32(kind)
        buffer = ctypes.c_void_p()
        length = ctypes.c_uint32()
        with self._bound() as conn:
            rc = int(self._lib.quarn_item_get(conn, c_name, ctypes.byref(kinds), ctypes.byref(buffer),
                                              ctypes.byref(length), 0))
        try:
            if rc != 0:
                raise PlatformError(f"quarn_item_get {self.path}{name}", rc)
            return read(buffer.value, length.value)
        finally:
            _native.c_free(buffer)

    def delete(self, name: str, missing_ok: bool = False) -> None:
        """Removes the item name; PlatformError QUARN_E_NOT_FOUND when there
        is none, unless missing_ok."""
        c_name = _native.c_text(name, "the item name")
        with self._bound() as conn:
            rc = int(self._lib.quarn_item_delete(conn, c_name))
        if rc != 0 and not (missing_ok and rc & 0xFFFFFFFF == _native.QUARN_E_NOT_FOUND):
            raise PlatformError(f"quarn_item_delete {self.path}{name}", rc)

    def list(self, prefix: str = "") -> builtins.list[Item]:
        """The items whose full path starts with the bound path + prefix, in
        path order."""
        c_prefix = _native.c_text(prefix, "the prefix")
        items: builtins.list[Item] = []
        failure: builtins.list[BaseException] = []

        def visit(path: bytes | None, kind: int, length: int, _arg: int | None) -> int:
            try:
                items.append(Item(_native.py_text(path or b""), kind, length))
                return 0
            except BaseException as e:  # noqa: BLE001 - nothing may unwind through the C caller
                failure.append(e)
                return 1

        callback = _native.QUARN_VISIT(visit)
        with self._bound() as conn:
            rc = int(self._lib.quarn_item_list(conn, c_prefix, callback, None))
        if failure:
            raise failure[0]
        if rc != 0:
            raise PlatformError(f"quarn_item_list {self.path}{prefix}", rc)
        return items

    def close(self) -> None:
        """Releases the connection; PlatformError when the database reports a
        failure on closing (the connection is released all the same). Closing
        again does nothing."""
        with self._lock:
            conn, self._conn = self._conn, None
        if conn is None:
            return
        self._finalizer.detach()
        if os.getpid() != self._pid:
            return
        rc = int(self._lib._quarn_unbind(conn))
        if rc != 0:
            raise PlatformError(f"_quarn_unbind {self.path}", rc)

    def close_replaced(self) -> None:
        """Closes a connection whose file was removed or replaced (see
        replaced()), and removes the write-ahead log and its index that it
        leaves at the path: they are the file's that went (this connection
        holds them open), and a new binding would replay them into the file
        now at the path. Files at those names that this process does not
        hold open are another database's and stay."""
        leftovers = []
        if self.file is not None:
            held = open_file_identities()
            leftovers = [name for name in (self.file + "-wal", self.file + "-shm") if file_identity(name) in held]
        try:
            self.close()
        finally:
            for name in leftovers:
                with suppress(FileNotFoundError):
                    os.unlink(name)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
