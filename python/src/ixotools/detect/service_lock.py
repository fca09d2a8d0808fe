"""One detection service per system database: the service holds an advisory
lock (flock) on a file beside the database for as long as it runs, with its
process id written inside for the message of a service that is refused.

The kernel drops the lock when the holder's last descriptor closes, so a
holder that dies, even by SIGKILL, leaves no stale lock behind; the pid it
leaves in the file is overwritten by the next holder. The lock sits beside
the database's real path, so that two spellings of one database (a symbolic
link, a relative QUARN_DB) still meet on one lock."""
from __future__ import annotations

import errno
import fcntl
import os
from types import TracebackType
from typing import Self

from ..platform import database_file


class ServiceLockError(Exception):
    """Another service holds the database: holder is its pid (0 when it has
    not written it yet)."""

    def __init__(self, message: str, holder: int = 0) -> None:
        super().__init__(message)
        self.holder = holder


def lock_file(database: str) -> str:
    return os.path.realpath(database) + ".ixo-detect.lock"


def _holder(fd: int) -> int:
    try:
        return int(os.pread(fd, 32, 0).decode("ascii").strip() or 0)
    except (OSError, ValueError, UnicodeDecodeError):
        return 0


class ServiceLock:
    """Held from its making to release() (or the end of its with-block).
    ServiceLockError when another service holds it; OSError when no
    database is set or the lock file cannot be made. database is the
    database file, by default the one the platform's settings name."""

    def __init__(self, database: str | None = None) -> None:
        found = database if database is not None else database_file()
        if found is None:
            raise FileNotFoundError("no system database is set: set QUARN_DB (or XDG_STATE_HOME or HOME)")
        self.database = found
        self.path = lock_file(found)
        self._fd: int | None = None
        self._acquire()

    def _acquire(self) -> None:
        folder = os.path.dirname(self.path)
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)  # as quarn makes the database's folders
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except OSError as e:
            raise OSError(e.errno, f"cannot make the lock file {self.path} of the database {self.database}: "
                                   f"{e.strerror}") from e
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            holder = _holder(fd)
            os.close(fd)
            if e.errno != errno.EWOULDBLOCK:
                raise OSError(e.errno, f"cannot lock {self.path}: {e.strerror}") from e
            by = f"process {holder}" if holder else "another process"
            raise ServiceLockError(f"the database {self.database} is in use by another detection service "
                                   f"({by}); one detection service per database", holder) from e
        self._fd = fd
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode("ascii"), 0)
        except OSError:
            pass  # the pid only names the holder to a refused service; the lock holds without it

    def release(self) -> None:
        """Closing the file drops the lock; the file stays for the next holder."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.release()
