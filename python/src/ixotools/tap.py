"""Recorded telemetry streams: a plain sequence of blocks, each a 12-byte
big-endian header (four 16-bit words, then a 32-bit payload length) followed
by one packed telemetry.Telemetry message.

The engine's own reader stops quietly at a torn block; these tools raise a
TapFormatError naming the byte offset instead, because a replay that silently
drops the tail of a recording gives numbers nobody can trust.
"""
import struct
from collections.abc import Iterator
from typing import BinaryIO, NamedTuple

HEADER = struct.Struct(">4HI")
HEADER_WORDS = (1, 4, 1, 0)
MAX_PAYLOAD = 64 * 1024 * 1024


class TapFormatError(ValueError):
    """A stream that cannot be read as blocks; offset is where the bad block starts."""

    def __init__(self, offset: int, problem: str):
        super().__init__(f"block at byte offset {offset}: {problem}")
        self.offset = offset


class Block(NamedTuple):
    offset: int
    words: tuple[int, ...]
    payload: bytes


def write_block(out: BinaryIO, payload: bytes) -> int:
    """Writes one block; returns the number of bytes written."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"payload of {len(payload)} bytes is above the {MAX_PAYLOAD}-byte block limit")
    out.write(HEADER.pack(*HEADER_WORDS, len(payload)))
    out.write(payload)
    return HEADER.size + len(payload)


def read_blocks(stream: BinaryIO) -> Iterator[Block]:
    """Yields the blocks of a stream until its end; raises TapFormatError for a
    stream that ends inside a block or announces an oversize payload."""
    offset = 0
    while True:
        header = stream.read(HEADER.size)
        if not header:
            return
        if len(header) < HEADER.size:
            raise TapFormatError(offset, f"stream ends inside the header ({len(header)} of {HEADER.size} bytes)")
        *words, length = HEADER.unpack(header)
        if length > MAX_PAYLOAD:
            raise TapFormatError(offset, f"payload length {length} is above the {MAX_PAYLOAD}-byte limit")
        payload = stream.read(length)
        if len(payload) < length:
            raise TapFormatError(offset, f"stream ends inside the payload ({len(payload)} of {length} bytes)")
        yield Block(offset, tuple(words), payload)
        offset += HEADER.size + length
