"""Rings of flags kept as bits: one row of uint64 words per feature, flag p
at bit p % 64 of word p // 64. A window of 64 flags takes 8 bytes a feature
instead of 64, and counting a window's flags is a popcount, not a sum over
its bytes."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

Words = npt.NDArray[np.uint64]
_ONE = np.uint64(1)


def words(bits: int) -> int:
    """uint64 words that hold a ring of that many flags."""
    return (bits + 63) // 64


def put(ring: Words, rows: npt.NDArray[np.intp], positions: npt.NDArray[np.integer],
        flags: npt.NDArray[np.bool_]) -> None:
    """Sets flag positions[j] of row rows[j] to flags[j] (each row at most once)."""
    word = (positions // 64).astype(np.intp)
    bit = _ONE << (positions % 64).astype(np.uint64)
    ring[rows, word] = (ring[rows, word] & ~bit) | np.where(flags, bit, np.uint64(0))


def count(ring: Words) -> npt.NDArray[np.intp]:
    """Flags set in each row."""
    counted: npt.NDArray[np.intp] = np.bitwise_count(ring).sum(axis=1, dtype=np.intp)
    return counted


def unpack(row: Words, bits: int) -> npt.NDArray[np.bool_]:
    """One row's flags as booleans, position 0 first."""
    little_endian = row.astype("<u8").view(np.uint8)
    flags: npt.NDArray[np.bool_] = np.unpackbits(little_endian, bitorder="little")[:bits].astype(bool)
    return flags
