"""Where the system database lives, for what must sit beside it (a service's
lock file): libquarn's own answer, so that the rule (QUARN_DB, else the state
folders) is written once, in the layer that binds the database."""
from __future__ import annotations

import ctypes
import os

from . import _native
from ._errors import PlatformError

# Longer than any path the system can open.
_PATH_BYTES = 16384


def database_file() -> str | None:
    """The absolute path of the database file a bind would use now, or None
    when no setting names one (quarn then finds no database either)."""
    buf = ctypes.create_string_buffer(_PATH_BYTES)
    rc = int(_native.library("quarn").quarn_database_file(buf, _PATH_BYTES)) & 0xFFFFFFFF
    if rc == _native.QUARN_E_NO_DATABASE:
        return None
    if rc != 0:
        raise PlatformError("quarn_database_file", rc)
    return os.fsdecode(buf.value)
