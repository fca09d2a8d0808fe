"""The header of a packed telemetry message (its encoding path and message
timestamp) read straight from the wire bytes: the top-level fields only,
without building the rows, which is all a service needs to account for its
subscriptions."""
from typing import NamedTuple

from .varint import read_varint

_ENCODING_PATH = 6
_MSG_TIMESTAMP = 10


class Header(NamedTuple):
    encoding_path: str
    msg_timestamp: int


def read_header(data: bytes) -> Header | None:
    """The message's header, or None when the bytes are not a well-formed
    message at the top level (the engine then counts the message its way)."""
    path, stamp, pos = "", 0, 0
    view = memoryview(data)
    try:
        while pos < len(view):
            key, pos = read_varint(view, pos)
            number, wire = key >> 3, key & 7
            if number == 0:
                return None
            if wire == 0:
                value, pos = read_varint(view, pos)
                if number == _MSG_TIMESTAMP:
                    stamp = value
            elif wire == 2:
                length, pos = read_varint(view, pos)
                if pos + length > len(view):
                    return None
                if number == _ENCODING_PATH:
                    path = bytes(view[pos:pos + length]).decode("utf-8", "replace")
                pos += length
            elif wire in (1, 5):
                pos += 8 if wire == 1 else 4
                if pos > len(view):
                    return None
            else:
                return None
    except ValueError:
        return None
    return Header(path, stamp)
