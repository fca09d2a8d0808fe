"""The header of a packed telemetry message (its encoding path, message
timestamp, node, and which kind of rows it carries), read by the C protobuf
parser into a message type of ours that declares only the top level: the rows
stay opaque bytes and are not built, which is all a service needs to account
for its subscriptions and its devices, at a few microseconds a message.

The message type, and the protobuf runtime's descriptors with it (about
2 MiB), load at the first message: a service waiting for its device does
without them."""
from __future__ import annotations

from functools import cache
from typing import TYPE_CHECKING, NamedTuple

from google.protobuf.message import DecodeError

if TYPE_CHECKING:
    from .telemetry_top_pb2 import TelemetryTop


class Header(NamedTuple):
    encoding_path: str
    msg_timestamp: int
    node_id: str = ""
    kv_rows: bool = False       # has self-describing (key-value) rows
    compact_rows: bool = False  # has a compact table, which the engine cannot name


def read_header(data: bytes) -> Header | None:
    """The message's header, or None when the bytes are not a well-formed
    message at the top level (the engine then counts the message its way)."""
    try:
        top = _message_type().FromString(data)
    except DecodeError:
        return None
    return Header(top.encoding_path.decode("utf-8", "replace"), top.msg_timestamp,
                  top.node_id_str.decode("utf-8", "replace"), len(top.data_gpbkv) > 0, top.HasField("data_gpb"))


@cache
def _message_type() -> type[TelemetryTop]:
    from .telemetry_top_pb2 import TelemetryTop

    return TelemetryTop
