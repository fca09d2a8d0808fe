"""The method's window of recent signals per feature, kept as float16
deviations from a per-feature base instead of float32 signals: half the
bytes.

A row holds `window` codes (NaN: no signal), its base (float32, a recent
median) and the exponent of its scale: signal = base + code x 2**exponent.
Reading decodes the asked rows into float32, the type the window's
statistics were always computed from. A float16 keeps 11 significant bits
over 40 binades, so the signals near the base (those the median, the MAD
and the finest step are made of) keep their precision however far a spike
lies from them, and integers within 2**11 of the base stay exact. The row
is refitted (its signals decoded and coded again, around their median) when
a signal overflows its codes, and when the window's median has drifted so
far from the base that the deviations' rounding would show against the
window's own spread."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ..feature_table import Column, FeatureTable

Floats = npt.NDArray[np.float64]
Indices = npt.NDArray[np.intp]

NO_SCALE = -128  # a row that has not been fitted yet
_LARGEST_CODE = 2.0 ** 15  # codes stay below float16's largest (65504), with room to grow
_DRIFT = 32  # the base is refitted once the median is this many MADs away
# What the coding may move a signal by, as a share of the window's range at
# most (a float16's rounding of a deviation within it, with room).
WINDOW_ROUNDING = 2.0 ** -9


class SignalRing:
    """The coded ring's columns in a feature table, and its reads and writes."""

    COLUMNS = ("signal", "signal_base", "signal_exponent")

    def __init__(self, table: FeatureTable, window: int) -> None:
        self.table, self.window = table, window
        table.declare({
            "signal": Column(np.float16, (window,), np.nan),  # ring, column = sample number % window
            "signal_base": Column(np.float32),
            "signal_exponent": Column(np.int8, fill=NO_SCALE),
        })

    def decode(self, rows: Indices | slice) -> npt.NDArray[np.float32]:
        """The rows' signals, NaN where there is none."""
        t = self.table
        scale = np.ldexp(1.0, t.signal_exponent[rows].astype(np.int32))
        return (t.signal_base[rows, None].astype(np.float64)
                + t.signal[rows].astype(np.float64) * scale[:, None]).astype(np.float32)

    def put(self, rows: Indices, at: npt.NDArray[np.intp], x: Floats, median: Floats, mad: Floats) -> None:
        """Writes signal x[j] at column at[j] of row rows[j] (NaN: none);
        median and mad: those of each row's signals before this one (NaN
        for none), which tell a base that drifted."""
        t = self.table
        base = t.signal_base[rows].astype(np.float64)
        code = (x - base) / np.ldexp(1.0, t.signal_exponent[rows].astype(np.int32))
        with np.errstate(invalid="ignore"):
            drifted = np.abs(median - base) > _DRIFT * mad + _rounding(base)
        refit = ~np.isnan(x) & ((t.signal_exponent[rows] == NO_SCALE) | ~(np.abs(code) < _LARGEST_CODE) | drifted)
        t.signal[rows, at] = np.where(refit, np.nan, code)  # a refit codes it
        if refit.any():
            self._refit(rows[refit], at[refit], x[refit])

    def _refit(self, rows: Indices, at: npt.NDArray[np.intp], x: Floats) -> None:
        """Codes the rows again around the median of their signals and the new ones."""
        t = self.table
        values = self.decode(rows).astype(np.float64)
        values[np.arange(len(rows)), at] = x
        base = np.nanmedian(values, axis=1).astype(np.float32)
        reach = np.nanmax(np.abs(values - base.astype(np.float64)[:, None]), axis=1)
        # The farthest signal a little below the largest code: a power of two
        # keeps integer deviations exact (an integer below 2**11 times it is
        # one float16).
        exponent = np.clip(np.ceil(np.log2(np.maximum(reach, 2.0 ** -120) / _LARGEST_CODE)) + 1, -127, 127)
        exponent = exponent.astype(np.int8)
        scale = np.ldexp(1.0, exponent.astype(np.int32))
        t.signal[rows] = (values - base.astype(np.float64)[:, None]) / scale[:, None]
        t.signal_base[rows] = base
        t.signal_exponent[rows] = exponent


def _rounding(base: Floats) -> Floats:
    """float32's own rounding at the base (below it a drift means nothing)."""
    return np.abs(base) * 2.0 ** -23
