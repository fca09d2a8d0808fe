"""Per-feature state kept beside the engine, as one table whose row i is the
store's feature i.

Each column is declared once, with its type, the shape of one row and the
value a row starts with, and is then an attribute: a numpy view of the live
rows, so that `t.signal[rows]` reads and writes the state in place, and
`t.repeats = ...` writes into the column rather than replacing it. A name
that was not declared is refused, so no per-feature array can exist beside
the table and fall out of step with the store.

Four operations change the rows, each written once for every column:
- grow(n): n rows at the end, at their fill values. New features only ever
  take the next indices, so rows are added at the end; the columns keep
  spare capacity and double it when it runs out, so that a store growing a
  few features a round costs no full copy each round.
- keep(mask): a vacuum's mask, one byte per feature of the store the vacuum
  found (1 kept, 0 removed); the kept rows close up in order, as the store
  renumbers its features. The mask's length follows one rule: row i is kept
  exactly when i < len(mask) and mask[i] is 1. A mask longer than the table
  covers features created since the table last grew: they have no state,
  and those the vacuum kept come back as new rows at the next grow. A mask
  shorter than the table means the store was cleared after the table last
  looked: the rows beyond it belong to no feature of that store, and go.
- forget(rows): the rows start anew, at their fill values.
- follow(names): the leading rows whose names still match the store's keep
  their state, the rest start anew as the store's features from there on.

Not thread-safe: one thread owns the table, as it owns the engine."""
from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from itertools import compress
from typing import Any

import numpy as np
import numpy.typing as npt

_INITIAL_CAPACITY = 16
# Rows a round works on at a time (see blocks): its temporaries then stay this
# many rows' worth, whatever the number of features, and below the
# allocator's mapping threshold (see detect/allocator.py).
ROWS_PER_BLOCK = 1 << 12


@dataclass(frozen=True)
class Column:
    dtype: npt.DTypeLike
    shape: tuple[int, ...] = ()  # one row's shape: () for a number per feature
    fill: Any = 0                # what a new or forgotten row holds


def keep_mask(mask: bytes | bytearray, rows: int) -> npt.NDArray[np.bool_]:
    """The rows (of `rows`) a vacuum's mask keeps, by the rule above."""
    flags = np.frombuffer(bytes(mask), np.uint8)
    if flags.size and flags.max() > 1:
        raise ValueError(f"a vacuum mask holds only 0 and 1, this one holds {int(flags.max())}")
    keep = np.zeros(rows, bool)
    covered = min(rows, len(flags))
    keep[:covered] = flags[:covered] == 1
    return keep


class FeatureTable:
    names: list[str | None]  # the feature each row follows; None where no name was given
    _columns: dict[str, Column]
    _buffers: dict[str, npt.NDArray[Any]]
    _rows: int

    def __init__(self, columns: dict[str, Column] | None = None) -> None:
        object.__setattr__(self, "_columns", {})
        object.__setattr__(self, "_buffers", {})
        object.__setattr__(self, "_rows", 0)
        object.__setattr__(self, "names", [])
        self.declare(columns or {})

    def declare(self, columns: dict[str, Column]) -> None:
        """Adds columns; the rows already there take their fill values."""
        capacity = self._capacity()
        for name, column in columns.items():
            if name in self._columns or hasattr(type(self), name) or name.startswith("_") or name == "names":
                raise ValueError(f"column {name!r} is declared already or names a part of the table")
            self._columns[name] = column
            self._buffers[name] = np.empty((capacity, *column.shape), column.dtype)
            self._buffers[name][:self._rows] = column.fill

    @property
    def columns(self) -> dict[str, Column]:
        return dict(self._columns)

    @property
    def bytes_per_row(self) -> int:
        """Bytes of state each feature takes, over all columns."""
        return sum(np.dtype(c.dtype).itemsize * int(np.prod(c.shape, dtype=np.int64)) for c in self._columns.values())

    def __len__(self) -> int:
        return self._rows

    def __getattr__(self, name: str) -> npt.NDArray[Any]:
        buffers = self.__dict__.get("_buffers", {})  # empty while a copy is being made
        if name not in buffers:
            raise AttributeError(f"the feature table has no column {name!r}")
        view: npt.NDArray[Any] = buffers[name][:self._rows]
        return view

    def __setattr__(self, name: str, value: Any) -> None:
        buffer = self._buffers.get(name)
        if buffer is None:
            raise AttributeError(f"the feature table has no column {name!r}; columns are declared, not assigned")
        if not (isinstance(value, np.ndarray) and value.base is buffer and value.ctypes.data == buffer.ctypes.data):
            buffer[:self._rows] = value  # an in-place update (t.x += ...) hands back the view itself

    def index(self, rows: npt.NDArray[np.intp]) -> npt.NDArray[np.intp] | slice:
        """The rows as an index into the columns: a slice when they are a run
        of consecutive rows in order (most rounds every feature steps), so
        that reading them takes views instead of copies."""
        if len(rows) == 0:
            return slice(0, 0)
        if rows[-1] - rows[0] == len(rows) - 1 and np.all(np.diff(rows) == 1):
            return slice(int(rows[0]), int(rows[-1]) + 1)
        return rows

    def blocks(self, rows: npt.NDArray[np.intp]) -> Iterator[tuple[npt.NDArray[np.intp] | slice, slice]]:
        """The rows a block at a time: an index of the block's rows into the
        columns (a slice, reading views, where the rows are a run), and the
        block's place among the rows."""
        at = self.index(rows)
        for start in range(0, len(rows), ROWS_PER_BLOCK):
            part = slice(start, min(start + ROWS_PER_BLOCK, len(rows)))
            yield (slice(at.start + part.start, at.start + part.stop) if isinstance(at, slice) else rows[part]), part

    def grow(self, n: int) -> None:
        """Appends n rows at their fill values (names None)."""
        if n < 0:
            raise ValueError(f"a table grows by a count of rows, not {n}")
        rows = self._rows + n
        if rows > self._capacity():
            self._reserve(max(rows, 2 * self._capacity()))
        for name, column in self._columns.items():
            self._buffers[name][self._rows:rows] = column.fill
        self.names.extend([None] * n)
        object.__setattr__(self, "_rows", rows)

    def keep(self, mask: bytes | bytearray) -> None:
        """Keeps the rows the vacuum's mask keeps, closed up in order, a
        block at a time: a kept row only ever moves down, past rows already
        read, so the columns need no second copy."""
        keep = keep_mask(mask, self._rows)
        kept = np.flatnonzero(keep)
        for start in range(0, len(kept), ROWS_PER_BLOCK):
            block = kept[start:start + ROWS_PER_BLOCK]
            for buffer in self._buffers.values():
                buffer[start:start + len(block)] = buffer[block]
        object.__setattr__(self, "names", list(compress(self.names, keep)))
        object.__setattr__(self, "_rows", len(kept))

    def forget(self, rows: npt.NDArray[np.intp], columns: Iterable[str] | None = None) -> None:
        """The rows start anew in the given columns (all, by default)."""
        for name in self._columns if columns is None else columns:
            self._buffers[name][:self._rows][rows] = self._columns[name].fill

    def follow(self, names: Sequence[str]) -> None:
        """Makes row i the state of the store's feature names[i]: the leading
        rows whose names match keep their state, the others start anew."""
        known = self._rows
        leading = names if len(names) == known else names[:known]  # most rounds: the same names, not copied
        if self.names != (leading if isinstance(leading, list) else list(leading)):
            common = min(known, len(names))
            differs = np.asarray(self.names[:common], object) != np.asarray(names[:common], object)
            known = int(np.argmax(differs)) if differs.any() else common
            del self.names[known:]
            object.__setattr__(self, "_rows", known)
        self.grow(len(names) - known)
        self.names[known:] = names[known:]

    def _capacity(self) -> int:
        return len(next(iter(self._buffers.values()))) if self._buffers else _INITIAL_CAPACITY

    def _reserve(self, capacity: int) -> None:
        """Room for `capacity` rows. The room beyond the rows is left
        unwritten (grow fills what it hands out), so it takes no memory
        until it is used."""
        for name, column in self._columns.items():
            grown = np.empty((capacity, *column.shape), column.dtype)
            grown[:self._rows] = self._buffers[name][:self._rows]
            self._buffers[name] = grown
