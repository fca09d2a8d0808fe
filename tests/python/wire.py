"""Packed telemetry bytes built by hand, for trees the protobuf package refuses
to build (it stops at 100 levels of nesting) and the engine must still take."""
from ixotools.varint import varint


def wire_node(name: str, *children: bytes, uint64: int | None = None) -> bytes:
    """A packed TelemetryField: name (2), an optional uint64_value (8), children (15)."""
    out = b"\x12" + varint(len(name.encode())) + name.encode()
    if uint64 is not None:
        out += b"\x40" + varint(uint64)
    for c in children:
        out += b"\x7a" + varint(len(c)) + c
    return out


def wire_message(path: str, *rows: bytes) -> bytes:
    """A packed Telemetry: encoding_path (6) and data_gpbkv rows (11)."""
    out = b"\x32" + varint(len(path.encode())) + path.encode()
    for r in rows:
        out += b"\x5a" + varint(len(r)) + r
    return out


def nested(depth: int) -> bytes:
    """A message whose single row nests depth named fields below it."""
    data = wire_node("a")
    for _ in range(depth):
        data = wire_node("a", data)
    return wire_message("p", data)
