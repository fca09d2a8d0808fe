"""Why a write to the database or a trace buffer failed, as an operator acts
on it: no space, read-only, locked, or another failure.

The platform's codes carry the cause when the layer knows it (QUARN_E_BUSY,
QUARN_E_READ_ONLY, MIRTEL_E_NO_SPACE). The database layer reports a full
disk, a file size limit and a file system remounted read-only as
QUARN_E_IO like any other failure, so for the codes without a cause the
folder of the failing file is asked: its mount flags, the process's file
size limit against the file and its write-ahead log, and a trial
reservation of a few pages in an unnamed file (never visible, freed on
close)."""
from __future__ import annotations

import errno
import os
import resource
from enum import Enum

from . import _native


class Cause(Enum):
    """value: the label of metrics; text: what the log and the status line say."""

    NO_SPACE = "no_space"
    READ_ONLY = "read_only"
    LOCKED = "locked"
    OTHER = "other"

    @property
    def text(self) -> str:
        return _TEXTS[self]


_TEXTS = {Cause.NO_SPACE: "no space", Cause.READ_ONLY: "read-only", Cause.LOCKED: "locked",
          Cause.OTHER: "input/output failure"}

_BY_CODE = {_native.QUARN_E_BUSY: Cause.LOCKED, _native.QUARN_E_READ_ONLY: Cause.READ_ONLY,
            _native.MIRTEL_E_NO_SPACE: Cause.NO_SPACE}

# What one write needs at most beyond the file's size: a transaction of the
# service's records is a few pages of 4 KiB in the write-ahead log.
_TRIAL_BYTES = 64 << 10
_NO_SPACE_ERRORS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}
_READ_ONLY_ERRORS = {errno.EROFS, errno.EACCES, errno.EPERM}


def failure_cause(code: int, file: str | None) -> Cause:
    """The cause of a failure of code on file (the database file or a trace
    buffer's; None when it is not known, which leaves the codes alone)."""
    known = _BY_CODE.get(code & 0xFFFFFFFF)
    if known is not None or file is None:
        return known or Cause.OTHER
    return _cause_on_disk(file)


def _cause_on_disk(file: str) -> Cause:
    folder = os.path.dirname(file) or "."
    try:
        if os.statvfs(folder).f_flag & os.ST_RDONLY:
            return Cause.READ_ONLY
    except OSError:
        return Cause.OTHER
    if _at_file_size_limit(file):
        return Cause.NO_SPACE
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
    except OSError as e:
        return errno_cause(e.errno)
    try:
        os.posix_fallocate(fd, 0, _TRIAL_BYTES)
    except OSError as e:
        return errno_cause(e.errno)
    finally:
        os.close(fd)
    return Cause.OTHER


def _at_file_size_limit(file: str) -> bool:
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit == resource.RLIM_INFINITY:
        return False
    for name in (file, file + "-wal", file + "-journal"):
        try:
            if os.stat(name).st_size + _TRIAL_BYTES > limit:
                return True
        except OSError:
            continue
    return False


def errno_cause(number: int | None) -> Cause:
    """The cause of a failed write of the process's own files, by its errno."""
    if number in _NO_SPACE_ERRORS:
        return Cause.NO_SPACE
    if number in _READ_ONLY_ERRORS:
        return Cause.READ_ONLY
    return Cause.OTHER
