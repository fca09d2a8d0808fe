"""Which file a path names now (its device and inode), so that a connection
or a trace buffer can tell that the file it holds open was removed or
replaced under it: writes then go on into a file nobody can find."""
from __future__ import annotations

import os

FileIdentity = tuple[int, int]


def file_identity(path: str) -> FileIdentity | None:
    """The device and inode of the file at path, or None when there is none
    (or it cannot be looked at)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def open_file_identities() -> set[FileIdentity]:
    """The files this process holds open (/proc/self/fd); empty where the
    system does not say."""
    found: set[FileIdentity] = set()
    try:
        descriptors = os.listdir("/proc/self/fd")
    except OSError:
        return found
    for fd in descriptors:
        try:
            st = os.stat(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed since, or the listing's own descriptor
        found.add((st.st_dev, st.st_ino))
    return found
