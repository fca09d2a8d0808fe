"""ixo-events on an --events-jsonl file: read from its start; with --follow,
waiting for it to grow and reopening it when it is replaced or truncated, as
a log rotation does."""
from __future__ import annotations

import os
import signal
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any, BinaryIO

from .event_listing import Lister, Since, SourceError

_FILE_POLL_S = 0.2
_MAX_DOCUMENT_BYTES = 8 << 20  # a longer file line is no event document (the bus refuses far less)


class _FileReader:
    """The lines of an --events-jsonl file; with follow, its growth and its
    successors at the same path."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.line = 0
        self._file = self._open()

    def _open(self) -> BinaryIO:
        try:
            return open(self.path, "rb")
        except OSError as e:
            raise SourceError(f"cannot read {self.path}: {e.strerror}") from None

    def lines(self, follow: bool, stop: threading.Event) -> Iterator[tuple[int, bytes | None]]:
        """(line number, bytes) of each whole line; a line longer than the
        bound comes as None."""
        partial = b""
        replaced = False
        while not stop.is_set():
            data = self._file.readline(_MAX_DOCUMENT_BYTES + 2 - len(partial))
            if data.endswith(b"\n") or len(partial) + len(data) > _MAX_DOCUMENT_BYTES + 1:
                self.line += 1
                whole, partial = partial + data, b""
                if len(whole.rstrip(b"\r\n")) > _MAX_DOCUMENT_BYTES:
                    yield self.line, None
                    if not whole.endswith(b"\n"):
                        self._skip_rest_of_line()
                else:
                    yield self.line, whole
                continue
            partial += data
            if not follow:
                if partial:
                    self.line += 1
                    yield self.line, partial  # a last line without its newline
                return
            if replaced:
                # The old file has been read to its end once more, for what
                # was written to it before it went; a line left unfinished
                # there is the writer's to write again, to the new one.
                partial, replaced = b"", False
                self._file.close()
                self._file = self._open_when_there(stop)
                self.line = 0
            elif self._replaced():
                replaced = True
            else:
                stop.wait(_FILE_POLL_S)

    def _skip_rest_of_line(self) -> None:
        while True:
            data = self._file.readline(1 << 16)
            if not data or data.endswith(b"\n"):
                return

    def _replaced(self) -> bool:
        """The path names another file now, or this one was truncated."""
        try:
            now = os.stat(self.path)
        except FileNotFoundError:
            return True
        mine = os.fstat(self._file.fileno())
        return (now.st_ino, now.st_dev) != (mine.st_ino, mine.st_dev) or now.st_size < self._file.tell()

    def _open_when_there(self, stop: threading.Event) -> BinaryIO:
        """The file at the path, once there is one again (a rotation may
        leave the path empty for a while)."""
        while True:
            try:
                return open(self.path, "rb")
            except FileNotFoundError:
                if stop.is_set():
                    return open(os.devnull, "rb")
                stop.wait(_FILE_POLL_S)
            except OSError as e:
                raise SourceError(f"cannot read {self.path}: {e.strerror}") from None

    def close(self) -> None:
        self._file.close()


def read_file(path: Path, device: str | None, since: Since | None, follow: bool, lister: Lister) -> None:
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda signum, frame: stop.set())

    def keep(doc: dict[str, Any]) -> bool:
        return (device is None or doc["device"] == device) and (since is None or doc["time_ms"] >= since.ms)

    reader = _FileReader(path)
    try:
        for number, data in reader.lines(follow, stop):
            where = f"{path}:{number}"
            if data is None:
                lister.skip(where, f"longer than {_MAX_DOCUMENT_BYTES} bytes")
            elif data.strip():
                lister.show(data, where, keep)
    except OSError as e:
        raise SourceError(f"reading {path}: {e.strerror or e}") from None
    finally:
        reader.close()
