"""Telemetry messages written straight as wire bytes, for recordings too long
to build through the protobuf classes: a day of a few hundred interfaces is
a hundred million leaves.

Most leaves of a router repeat their last value (idle counters, settings,
states), and the views of the same statistics carry the same rows, so the
encoder memoises the bytes of each leaf by its (name, value, kind) and the
body of each row by its content object; a busy counter costs one encoding.
The bytes equal what the protobuf classes serialise for the same message
(fields in number order, oneof members written even when zero), which
tests/python/test_router_models.py holds.
"""
from __future__ import annotations

import struct
from collections.abc import Sequence

from .sensors import Container, Leaf, Row
from .varint import varint

__all__ = ["MessageEncoder"]

_KIND_FIELDS = {"string": 5, "uint32": 7, "uint64": 8, "sint32": 9, "sint64": 10, "double": 11}
_LEAF_MEMO_LIMIT = 1 << 20  # entries; cleared when full, refilled by the leaves that repeat


def _tag(number: int, wire_type: int) -> bytes:
    return varint(number << 3 | wire_type)


def _length_delimited(number: int, payload: bytes) -> bytes:
    return _tag(number, 2) + varint(len(payload)) + payload


def _zigzag(n: int) -> int:
    return (n << 1) ^ (n >> 63)


def _value(kind: str, value: object) -> bytes:
    number = _KIND_FIELDS[kind]
    if kind == "string":
        assert isinstance(value, str)
        return _length_delimited(number, value.encode())
    if kind == "double":
        assert isinstance(value, (int, float))
        return _tag(number, 1) + struct.pack("<d", value)
    assert isinstance(value, int)
    return _tag(number, 0) + varint(_zigzag(value) if kind.startswith("sint") else value)


class MessageEncoder:
    """Encodes the generator's rows into Telemetry messages' bytes. One
    encoder per recording: its memos only ever grow to their limits."""

    def __init__(self, node_id: str, subscription_id: str) -> None:
        self.head = _length_delimited(1, node_id.encode()) + _length_delimited(3, subscription_id.encode())
        self.leaves: dict[Leaf, bytes] = {}
        # id(content) -> (content, body): the content is kept so that its id
        # is not reused while the entry lives. Two generations: a view that
        # lags by one sample still finds the previous tick's bodies.
        self.bodies: dict[int, tuple[object, bytes]] = {}
        self.previous_bodies: dict[int, tuple[object, bytes]] = {}

    def next_tick(self) -> None:
        self.previous_bodies, self.bodies = self.bodies, {}

    def _leaf(self, leaf: Leaf) -> bytes:
        encoded = self.leaves.get(leaf)
        if encoded is None:
            if len(self.leaves) >= _LEAF_MEMO_LIMIT:
                self.leaves.clear()
            field = _length_delimited(2, leaf.name.encode()) + _value(leaf.kind, leaf.value)
            encoded = self.leaves[leaf] = _length_delimited(15, field)
        return encoded

    def _nodes(self, nodes: Sequence[Leaf | Container]) -> bytes:
        return b"".join(self._leaf(n) if isinstance(n, Leaf)
                        else _length_delimited(15, _length_delimited(2, n.name.encode()) + self._nodes(n.children))
                        for n in nodes)

    def _body(self, row: Row) -> bytes:
        """The row's keys and content fields, without its timestamp."""
        key = id(row.content)
        held = self.bodies.get(key) or self.previous_bodies.get(key)
        if held is not None and held[0] is row.content:
            self.bodies[key] = held
            return held[1]
        body = (_length_delimited(15, _length_delimited(2, b"keys") + self._nodes(row.keys))
                + _length_delimited(15, _length_delimited(2, b"content") + self._nodes(row.content)))
        self.bodies[key] = (row.content, body)
        return body

    def message(self, encoding_path: str, rows: Sequence[Row], timestamp_ms: int, collection_id: int) -> bytes:
        """The same bytes as the protobuf message generator._message builds."""
        stamp = _tag(1, 0) + varint(timestamp_ms) if timestamp_ms else b""
        data = b"".join(_length_delimited(11, stamp + self._body(row)) for row in rows)
        return b"".join((self.head, _length_delimited(6, encoding_path.encode()),
                         _tag(8, 0), varint(collection_id), _tag(9, 0), varint(timestamp_ms),
                         _tag(10, 0), varint(timestamp_ms), data, _tag(13, 0), varint(timestamp_ms + 5)))
