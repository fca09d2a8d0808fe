"""Recorded telemetry streams: a plain sequence of blocks, each a 12-byte
big-endian header (four 16-bit words, then a 32-bit payload length) followed
by one packed telemetry.Telemetry message.

The engine's own reader stops quietly at a torn block; these tools raise a
TapFormatError naming the byte offset instead, because a replay that silently
drops the tail of a recording gives numbers nobody can trust.

A block is written with one write of its header and payload together, so a
writer killed mid-write leaves at most its last block torn; a recording
opened again for appending has that torn tail cut first (open_for_append),
since every block written after it would otherwise be unreadable.
"""
import os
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
    """Writes one block with a single write of one bytes object (an
    unbuffered file may take less of it, when the disk is full: the rest
    then follows, or fails); returns the number of bytes written."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"payload of {len(payload)} bytes is above the {MAX_PAYLOAD}-byte block limit")
    block = memoryview(HEADER.pack(*HEADER_WORDS, len(payload)) + payload)
    done = out.write(block) or len(block)
    while done < len(block):
        done += out.write(block[done:]) or len(block) - done
    return len(block)


class TornTail(NamedTuple):
    """A block cut from the end of a recording: where it began and its bytes."""
    offset: int
    size: int

    def note(self, path: str | os.PathLike[str]) -> str:
        return f"{path}: cut a torn last block of {self.size} bytes at byte offset {self.offset}"


def open_for_append(path: str | os.PathLike[str]) -> tuple[BinaryIO, TornTail | None]:
    """The recording at path opened to append blocks, unbuffered (each block
    reaches the file in the write that writes it). A new file is created
    0600: it holds what devices sent. A torn last block, left by a writer
    that was killed, is cut first and returned; a block in the middle
    announcing an oversize payload is no torn tail, and raises TapFormatError
    with the file untouched."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
    try:
        out = os.fdopen(fd, "ab", buffering=0)
    except BaseException:
        os.close(fd)
        raise
    try:
        end, size = _whole_blocks_end(fd), os.fstat(fd).st_size
        torn = TornTail(end, size - end) if end < size else None
        if torn is not None:
            os.ftruncate(fd, end)
    except BaseException:
        out.close()
        raise
    return out, torn


def _whole_blocks_end(fd: int) -> int:
    """The offset after the last whole block of the file, reading only the
    headers."""
    size = os.fstat(fd).st_size
    offset = 0
    while offset + HEADER.size <= size:
        *_, length = HEADER.unpack(os.pread(fd, HEADER.size, offset))
        if length > MAX_PAYLOAD:
            raise TapFormatError(offset, _oversize(length))
        if offset + HEADER.size + length > size:
            break
        offset += HEADER.size + length
    return offset


def _oversize(length: int) -> str:
    return f"payload length {length} is above the {MAX_PAYLOAD}-byte limit"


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
            raise TapFormatError(offset, _oversize(length))
        payload = stream.read(length)
        if len(payload) < length:
            raise TapFormatError(offset, f"stream ends inside the payload ({len(payload)} of {length} bytes)")
        yield Block(offset, tuple(words), payload)
        offset += HEADER.size + length


def reopen_if_moved(out: BinaryIO, path: str | os.PathLike[str]) -> tuple[bool, TornTail | None]:
    """For a rotated recording: when path no longer names the file out
    writes (moved or removed), a file at path opened as open_for_append does
    takes out's place, atomically for writers on other threads (each block
    goes whole to one file or the other). Returns whether it did, and the
    torn tail it cut. The file out still writes is never checked again:
    blocks may be on their way into it."""
    current = os.fstat(out.fileno())
    try:
        named = os.stat(path)
        if (named.st_dev, named.st_ino) == (current.st_dev, current.st_ino):
            return False, None
    except FileNotFoundError:
        pass
    new, torn = open_for_append(path)
    with new:
        os.dup2(new.fileno(), out.fileno(), inheritable=False)
    return True, torn
