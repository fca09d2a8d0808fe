"""The per-feature table: every declared column follows each change of rows
(grow, a vacuum's mask of any length, forget, follow), and nothing can live
beside the columns."""
import tracemalloc

import numpy as np
import pytest

from ixotools import feature_table
from ixotools.feature_table import Column, FeatureTable

COLUMNS = {
    "value": Column(np.uint64),
    "ring": Column(np.float64, (3,), np.nan),
    "fresh": Column(bool, fill=True),
}


def table(rows):
    """A table whose row i holds i in every column (ring: i, i + 0.5, i + 0.25)."""
    t = FeatureTable(COLUMNS)
    t.grow(rows)
    t.value = np.arange(rows)
    t.ring = np.arange(rows)[:, None] + np.array([0.0, 0.5, 0.25])
    t.fresh = np.arange(rows) % 2 == 0
    return t


def rows_of(t):
    """Each row as the original index it holds, checked across all columns."""
    held = t.value.tolist()
    assert np.array_equal(t.ring, np.array(held, float)[:, None] + np.array([0.0, 0.5, 0.25])) or not held
    assert t.fresh.tolist() == [i % 2 == 0 for i in held]
    return held


MASKS = {
    # The mask covers exactly the rows.
    "as long as the table": (bytes([1, 0, 1, 1]), [0, 2, 3]),
    # Features created since the table last grew have no rows: their bytes say nothing here.
    "longer: features created since": (bytes([0, 1, 1, 1, 1, 0]), [1, 2, 3]),
    # The store was cleared since: rows beyond the mask belong to no feature of it.
    "shorter: the store was cleared": (bytes([1, 1]), [0, 1]),
    "empty": (b"", []),
    "keeps none": (bytes(4), []),
}


@pytest.mark.parametrize("rows_per_block", [1, 3, feature_table.ROWS_PER_BLOCK])
@pytest.mark.parametrize("mask, kept", MASKS.values(), ids=MASKS.keys())
def test_keep_follows_the_vacuum_mask_by_one_rule(monkeypatch, mask, kept, rows_per_block):
    monkeypatch.setattr(feature_table, "ROWS_PER_BLOCK", rows_per_block)
    t = table(4)
    t.names[:] = ["a", "b", "c", "d"]
    t.keep(mask)
    assert len(t) == len(kept) and rows_of(t) == kept
    assert t.names == ["abcd"[i] for i in kept]
    # Rows grown after a keep start at their fill, whatever the rows there held before.
    t.grow(2)
    assert t.value[-2:].tolist() == [0, 0] and np.isnan(t.ring[-2:]).all() and t.fresh[-2:].all()
    assert t.names[-2:] == [None, None]


def test_keep_closes_up_the_rows_without_a_second_copy_of_the_state():
    rows = 200_000
    t = FeatureTable({"ring": Column(np.float32, (16,))})
    t.grow(rows)
    t.ring = np.arange(rows, dtype=np.float32)[:, None]
    mask = (np.arange(rows) % 3 != 0).astype(np.uint8).tobytes()
    tracemalloc.start()
    t.keep(mask)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert t.ring[:, 0].tolist() == [float(i) for i in range(rows) if i % 3]
    assert peak < 0.2 * rows * t.bytes_per_row  # the state is 12.8 MB; the mask and a block are far less


def test_keep_refuses_a_mask_that_is_not_zeros_and_ones():
    t = table(3)
    with pytest.raises(ValueError, match="holds only 0 and 1"):
        t.keep(bytes([1, 2, 1]))
    assert rows_of(t) == [0, 1, 2]


def test_growing_keeps_the_rows_and_copies_them_seldom():
    t = FeatureTable(COLUMNS)
    buffers = set()
    for i in range(2000):
        t.grow(1)
        t.value[i] = i
        buffers.add(t.value.__array_interface__["data"][0])
    assert t.value.tolist() == list(range(2000))
    assert np.isnan(t.ring).all() and t.fresh.all()
    # Capacity doubles: a store growing one feature at a time is copied about log2(n) times, not n.
    assert len(buffers) <= 12


def test_forget_refills_the_given_rows_in_the_given_columns():
    t = table(4)
    t.forget(np.array([1, 3]), ("ring",))
    assert (t.value.tolist(), t.fresh.tolist()) == ([0, 1, 2, 3], [True, False, True, False])
    assert np.isnan(t.ring[[1, 3]]).all() and t.ring[[0, 2]].tolist() == [[0, 0.5, 0.25], [2, 2.5, 2.25]]
    t.value[0], t.fresh[0] = 5, False
    t.forget(np.array([0]))
    assert (t.value[0], bool(t.fresh[0]), np.isnan(t.ring[0]).all()) == (0, True, True)
    assert (t.value[2], t.ring[2].tolist(), bool(t.fresh[2])) == (2, [2, 2.5, 2.25], True)


FOLLOW = {
    "same names": (["a", "b", "c"], [0, 1, 2]),
    "new features at the end": (["a", "b", "c", "d", "e"], [0, 1, 2, None, None]),
    "renumbered in the middle": (["a", "x", "c"], [0, None, None]),
    "store shorter, leading names match": (["a", "b"], [0, 1]),
    "nothing matches": (["c", "b", "a"], [None, None, None]),
    "store empty": ([], []),
}


@pytest.mark.parametrize("names, state", FOLLOW.values(), ids=FOLLOW.keys())
def test_follow_keeps_the_leading_rows_whose_names_match(names, state):
    """state: the row of the old table each row now holds, None for a row started anew."""
    t = table(3)
    t.names[:] = ["a", "b", "c"]
    t.follow(names)
    assert t.names == names and len(t) == len(names)
    assert [i if f else None for i, f in zip(t.value.tolist(), (~np.isnan(t.ring[:, 0])).tolist(), strict=True)] \
        == state


def test_columns_are_declared_and_written_in_place():
    t = table(3)
    before = t.value
    t.value = np.array([7, 8, 9])  # writes the column, does not replace it
    t.value += 1
    assert before.tolist() == [8, 9, 10]
    with pytest.raises(AttributeError, match="no column 'valu'"):
        t.valu  # noqa: B018
    with pytest.raises(AttributeError, match="no column 'extra'"):
        t.extra = np.zeros(3)
    with pytest.raises(ValueError, match="declared already"):
        t.declare({"value": Column(np.int8)})
    with pytest.raises(ValueError, match="names a part of the table"):
        t.declare({"keep": Column(np.int8)})
    # A column declared later starts every existing row at its fill.
    t.declare({"late": Column(np.int16, fill=-1)})
    assert t.late.tolist() == [-1, -1, -1]
    assert t.bytes_per_row == 8 + 3 * 8 + 1 + 2


INDICES = {
    "every row": ([0, 1, 2, 3], True),
    "a run": ([1, 2, 3], True),
    "out of order": ([1, 0, 2, 3], False),
    "a gap": ([0, 1, 3], False),
    "a repeat": ([0, 2, 2, 3], False),
}


@pytest.mark.parametrize("rows, run", INDICES.values(), ids=INDICES.keys())
def test_a_run_of_rows_is_read_in_place(rows, run):
    t = table(4)
    at = t.index(np.array(rows))
    assert isinstance(at, slice) is run
    assert t.value[at].tolist() == rows and np.shares_memory(t.value[at], t.value) is run
