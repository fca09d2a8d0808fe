"""The window statistics' native loop against the numpy version it replaced,
over random and adversarial rings (NaN patterns, ties, infinities, huge and
tiny magnitudes, float32 and float64, row subsets and strided views); its
refusals of mismatched buffers; and that a round with kept buffers allocates
nothing per row."""
import sys
import tracemalloc

import numpy as np
import pytest

from conftest import ROOT
from ixotools.detect.window_stats import WindowStats, distinct_values, window_stats

# The numpy version, the benchmark's yardstick, is the reference here.
sys.path.insert(0, str(ROOT / "bench"))
from window_stats_numpy import numpy_window_stats

FIELDS = ("count", "median", "mad", "low", "high", "finest_step", "distinct")


def assert_same_stats(got, want):
    """Equal field by field: bit for bit, NaN where NaN, a zero of either sign
    (numpy's own sort leaves the order of -0.0 and 0.0 open)."""
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name), err_msg=name)


SPECIALS = np.array([0.0, -0.0, np.inf, -np.inf, 1e308, -1e308, 5e-324, -5e-324, 1e-300, 2.0, -2.0])


def _rings(kind, rng, rows=500, width=64):
    if kind == "noisy rates":
        return rng.normal(1e4, 50.0, (rows, width))
    if kind == "filling rings":  # the first samples of each feature: a NaN tail of any length
        rings = rng.normal(0, 1, (rows, width))
        rings[np.arange(width)[None, :] >= rng.integers(0, width + 1, rows)[:, None]] = np.nan
        return rings
    if kind == "scattered holes":
        rings = rng.uniform(-1, 1, (rows, width))
        rings[rng.random((rows, width)) < rng.random(rows)[:, None]] = np.nan
        return rings
    if kind == "ties":  # a gauge taking few values, a count of things
        return np.floor(rng.uniform(0, rng.integers(1, 5, rows)[:, None], (rows, width)))
    if kind == "near-equal large values":  # steps of one unit on 5e8
        return 5e8 + rng.integers(0, 3, (rows, width)).astype(np.float64)
    if kind == "huge and tiny magnitudes":
        return rng.uniform(-1, 1, (rows, width)) * np.exp2(rng.integers(-1070, 1020, (rows, width)))
    if kind == "infinities, zeros and extremes":
        rings = rng.choice(SPECIALS, (rows, width))
        rings[rng.random((rows, width)) < 0.2] = np.nan
        return rings
    if kind == "few entries":
        rings = np.full((rows, width), np.nan)
        for i, n in enumerate(rng.integers(0, 4, rows)):
            rings[i, rng.choice(width, n, replace=False)] = rng.choice(SPECIALS, n)
        return rings
    raise AssertionError(kind)


KINDS = ["noisy rates", "filling rings", "scattered holes", "ties", "near-equal large values",
         "huge and tiny magnitudes", "infinities, zeros and extremes", "few entries"]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", KINDS)
def test_native_statistics_equal_the_numpy_version(kind, dtype):
    rng = np.random.default_rng(KINDS.index(kind))
    with np.errstate(over="ignore", invalid="ignore"):
        rings = _rings(kind, rng).astype(dtype)  # float32: what is beyond its range becomes infinite
        # A float32 ring's statistics are those of its values read exactly into float64.
        want = numpy_window_stats(rings.astype(np.float64))
    assert_same_stats(window_stats(rings), want)
    np.testing.assert_array_equal(distinct_values(rings), want.distinct)


@pytest.mark.parametrize("view", ["every other column", "rows reversed", "column-major", "a slice of columns"])
def test_strided_rings_and_row_subsets_read_the_rows_asked_for(view):
    rng = np.random.default_rng(7)
    base = _rings("filling rings", rng, rows=300)
    rings = {"every other column": base[:, ::2], "rows reversed": base[::-1],
             "column-major": np.asfortranarray(base), "a slice of columns": base[:, 5:40]}[view]
    rows = rng.integers(0, len(rings), 1000)  # repeats and any order
    got = window_stats(rings, rows)
    assert_same_stats(got, numpy_window_stats(np.ascontiguousarray(rings)[rows]))
    np.testing.assert_array_equal(distinct_values(rings, rows[:10]), got.distinct[:10])


def test_a_ring_without_columns_has_empty_rows():
    stats = window_stats(np.empty((3, 0)))
    assert stats.count.tolist() == [0, 0, 0] and stats.distinct.tolist() == [0, 0, 0]
    assert np.isnan(stats.median).all() and np.isnan(stats.mad).all() and np.isinf(stats.finest_step).all()


def test_kept_buffers_are_filled_in_place_and_a_round_allocates_nothing_per_row():
    rng = np.random.default_rng(3)
    rings = rng.normal(0, 1, (100_000, 64))
    kept = WindowStats.empty(len(rings))
    for name in FIELDS:
        getattr(kept, name).fill(-1)
    rows = np.flatnonzero(rng.random(len(rings)) < 0.9)
    out = kept.head(len(rows))
    window_stats(rings, rows, out)  # the first call may set things up
    tracemalloc.start()
    try:
        result = window_stats(rings, rows, out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result is out and np.shares_memory(out.median, kept.median)
    assert_same_stats(out, numpy_window_stats(rings[rows]))
    assert peak < 4096, peak  # bytes for the whole call over 90,000 rows
    assert (kept.count[len(rows):] == -1).all()  # nothing past the rows asked for


def _call_args(**changes):
    n = 4
    args = {"rings": np.zeros((3, 8)), "rows": np.array([0, 2, 1, 1]),
            "count": np.empty(n, np.int64), "median": np.empty(n), "mad": np.empty(n), "low": np.empty(n),
            "high": np.empty(n), "finest_step": np.empty(n), "distinct": np.empty(n, np.int64)}
    args.update(changes)
    return list(args.values())


def _read_only(array):
    array.flags.writeable = False
    return array


MISMATCHES = [
    ("a list of rings", {"rings": [[1.0, 2.0]]}, TypeError, r"rings must be a buffer \(a numpy array\), not list"),
    ("int rings", {"rings": np.zeros((3, 8), np.int64)}, TypeError,
     r"rings must hold float64 or float32, not format 'l' of 8 bytes"),
    ("big-endian rings", {"rings": np.zeros((3, 8), ">f8")}, TypeError, r"not format '>d'"),
    ("float16 rings", {"rings": np.zeros((3, 8), np.float16)}, TypeError, r"not format 'e' of 2 bytes"),
    ("one-dimensional rings", {"rings": np.zeros(8)}, ValueError, r"rings must have 2 dimensions, not 1"),
    ("int32 rows", {"rows": np.array([0, 2, 1, 1], np.int32)}, TypeError, r"rows must hold int64"),
    ("bool rows", {"rows": np.array([True, False, True, True])}, TypeError, r"rows must hold int64"),
    ("a row past the rings", {"rows": np.array([0, 2, 3, 1])}, ValueError, r"rows\[2\] = 3 is outside the 3 rings"),
    ("a negative row", {"rows": np.array([0, -1, 1, 1])}, ValueError, r"rows\[1\] = -1 is outside the 3 rings"),
    ("a short output", {"mad": np.empty(3)}, ValueError, r"mad holds 3 entries, not one per row \(4\)"),
    ("a read-only output", {"high": _read_only(np.empty(4))}, ValueError, r"high is read-only"),
    ("bytes as an output", {"low": bytes(32)}, TypeError, r"low must hold float64, not format 'B' of 1 bytes"),
    ("a float32 output", {"median": np.empty(4, np.float32)}, TypeError, r"median must hold float64"),
    ("float counts", {"count": np.empty(4)}, TypeError, r"count must hold int64, not format 'd'"),
    ("an output of two dimensions", {"finest_step": np.empty((4, 1))}, ValueError,
     r"finest_step must have 1 dimension, not 2"),
]


@pytest.mark.parametrize("changes, error, message", [m[1:] for m in MISMATCHES], ids=[m[0] for m in MISMATCHES])
def test_mismatched_buffers_are_refused_in_one_line_and_nothing_is_written(changes, error, message):
    import pyixo
    args = _call_args(**changes)
    outputs = [a for a in args[2:] if isinstance(a, np.ndarray) and a.flags.writeable]
    for a in outputs:
        a.fill(7)
    with pytest.raises(error, match=rf"^window_stats_into: .*{message}") as raised:
        pyixo.window_stats_into(*args)
    assert "\n" not in str(raised.value)
    assert all((a == 7).all() for a in outputs)
