"""The events file for log shippers (--events-jsonl FILE): each event's
document appended as one line of JSON, the bus's very bytes and a newline.

Each line is one write of an unbuffered descriptor opened O_APPEND, so a
reader sees whole lines only, and a line that could be written only in part
(a full disk) is cut off again. The file is created 0600: events name the
device's rows. Rotation: before each line the file at the path is compared
with the one written (device and inode), and a file renamed away or removed
is left for the new one at the path; SIGHUP reopens it too (reopen()). A
line that cannot be written is counted and said as the service's other
stores' failures are, and never stops detection. Not thread-safe: the
service thread writes it."""
from __future__ import annotations

import errno
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ..detect.write_failures import WriteFailures
from ..platform import errno_cause
from ..platform._file_identity import FileIdentity, file_identity
from .documents import encode


class EventsFile:
    def __init__(self, path: Path, failures: WriteFailures | None = None) -> None:
        """Opens (creates) the file now, so that a path that cannot be
        written is an error at start (OSError), not a count later."""
        self.path = path
        self.failures = failures if failures is not None else WriteFailures("events file")
        self.lines = 0       # lines written
        self.unwritten = 0   # documents whose line could not be written
        self.reopened = 0    # times the file at the path was found replaced or removed, or SIGHUP reopened it
        self._fd: int | None = None
        self._identity: FileIdentity | None = None
        self._open()

    def _open(self) -> None:
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
        st = os.fstat(fd)
        self._fd, self._identity = fd, (st.st_dev, st.st_ino)

    def _close(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    def reopen(self) -> None:
        """Closes the file and opens the one at the path (SIGHUP); one that
        cannot be opened now is tried again at the next line."""
        self._close()
        self.reopened += 1
        try:
            self._open()
        except OSError as e:
            self.failures.failed(errno_cause(e.errno), f"cannot open {self.path}: {e.strerror}")

    def append(self, document: Mapping[str, Any]) -> bool:
        """Appends the document's line; whether it was written."""
        line = encode(document) + b"\n"
        try:
            if self._fd is None or file_identity(str(self.path)) != self._identity:
                if self._fd is not None:
                    self.reopened += 1
                self._close()
                self._open()
            assert self._fd is not None
            self._write_whole(self._fd, line)
        except OSError as e:
            self.unwritten += 1
            self.failures.failed(errno_cause(e.errno), f"{self.path}: {e.strerror}")
            return False
        self.lines += 1
        self.failures.succeeded()
        return True

    @staticmethod
    def _write_whole(fd: int, line: bytes) -> None:
        written = 0
        try:
            while written < len(line):
                n = os.write(fd, line[written:])
                if n == 0:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                written += n
        except OSError:
            if written:  # a torn line would join the next one: cut it off
                os.ftruncate(fd, os.fstat(fd).st_size - written)
            raise

    def close(self) -> None:
        self._close()
