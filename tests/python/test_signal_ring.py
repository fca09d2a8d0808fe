"""The method's coded window of signals against the float32 ring it
replaces: the statistics the method reads from it hold, small integers stay
exact, and a spike costs the other signals no precision."""
import numpy as np
import pytest

from ixotools.detect.signal_ring import SignalRing
from ixotools.detect.window_stats import window_stats
from ixotools.feature_table import FeatureTable

WINDOW = 64


def fill(series):
    """A one-row ring fed the series in order, as the method feeds it, and
    the float32 ring holding the same last WINDOW signals."""
    table = FeatureTable({})
    ring = SignalRing(table, WINDOW)
    table.grow(1)
    plain = np.full((1, WINDOW), np.nan, np.float32)
    rows = np.array([0])
    for n, x in enumerate(series):
        recent = window_stats(ring.decode(rows))
        ring.put(rows, np.array([n % WINDOW]), np.array([x], np.float64), recent.median, recent.mad)
        plain[0, n % WINDOW] = x
    return ring.decode(rows), plain


rng = np.random.default_rng(3)
SERIES = {
    "integer gauge": np.rint(5e3 + rng.normal(0, 40, 200)),
    "large gauge": 5e8 + rng.normal(0, 2e5, 200),
    "rate": rng.uniform(900, 1100, 200) * 1e3 / 30,
    "negative level": -2e4 + rng.normal(0, 10, 200),
    "trend": np.arange(200) * 1e4 + rng.normal(0, 50, 200),
    "level shift": np.where(np.arange(200) < 150, 1e3, 1e6) + rng.normal(0, 1, 200),
    "near zero": rng.normal(0, 1e-6, 200),
    "with gaps": np.where(np.arange(200) % 7 == 3, np.nan, rng.normal(100, 5, 200)),
}


@pytest.mark.parametrize("series", SERIES.values(), ids=SERIES.keys())
def test_window_statistics_hold_within_float16_rounding(series):
    coded, plain = fill(series)
    got, want = window_stats(coded), window_stats(plain)
    assert got.count[0] == want.count[0]
    spread = np.nanmax(np.abs(plain - want.median[0]))
    tolerance = 2.0 ** -10 * spread + 2.0 ** -22 * abs(float(want.median[0]))
    for name in ("median", "mad", "low", "high"):
        assert abs(getattr(got, name)[0] - getattr(want, name)[0]) <= tolerance, name


def test_small_integers_stay_exact():
    """A count or an integer level is kept exactly, so its finest step (the
    gauge's graininess) is exactly 1."""
    series = [3, 4, 4, 5, 3, 60, 2, 4, 100, 4] * 10
    coded, plain = fill(series)
    assert np.array_equal(coded, plain, equal_nan=True)
    assert window_stats(coded).finest_step[0] == 1


@pytest.mark.parametrize("after", [10, WINDOW + 10])
def test_a_spike_costs_the_other_signals_no_precision(after):
    """An integer gauge keeps its exact values beside a spike to 1e9, while
    the spike is in the window and after it left."""
    quiet = list(np.rint(1000 + rng.normal(0, 3, 50 + after)))
    coded, plain = fill([*quiet[:50], 1e9, *quiet[50:]])
    keep = ~np.isnan(plain) & (plain != np.float32(1e9))
    assert np.array_equal(coded[keep], plain[keep])
    assert window_stats(coded).finest_step[0] == 1
