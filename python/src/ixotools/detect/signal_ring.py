"""The method's window of recent signals per feature, kept as small integer
codes against a per-feature base and power-of-two scale instead of floats.

A row holds `window` codes (the dtype's least value: no signal), its base
(float32) and the exponent of its scale: signal = base + code x 2**exponent.
Reading decodes the asked rows into float32, the type the window's
statistics were always computed from. A signal that falls outside what its
row's codes can reach refits the row: the codes kept are decoded, and the
row is coded again around the range of them and the new signal, with room
for that range to double; a row whose codes reach far more than its range
needs (a spike has left the window) is refitted the same way, so that its
codes keep their resolution. A power-of-two scale keeps small integers
(counts, levels of a gauge) exact whenever the window's range allows a scale
of 1 or finer."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ..feature_table import Column, FeatureTable

Floats = npt.NDArray[np.float64]
Indices = npt.NDArray[np.intp]

NO_SCALE = -128  # a row that has not been fitted yet
_LEAST_EXPONENT = -100  # finer scales are never needed by a float32 reading
_SHRINK = 16  # a row reaching this many times its range again is refitted


class SignalRing:
    """The coded ring's columns in a feature table, and its reads and writes."""

    def __init__(self, table: FeatureTable, window: int, dtype: type[np.signedinteger] = np.int16) -> None:
        self.table, self.window, self.dtype = table, window, dtype
        info = np.iinfo(dtype)
        self.empty, self.limit = int(info.min), int(info.max)
        table.declare({
            "signal": Column(dtype, (window,), self.empty),  # ring, column = sample number % window
            "signal_base": Column(np.float32),
            "signal_exponent": Column(np.int8, fill=NO_SCALE),
        })

    COLUMNS = ("signal", "signal_base", "signal_exponent")

    def decode(self, rows: Indices | slice) -> npt.NDArray[np.float32]:
        """The rows' signals, NaN where there is none."""
        t = self.table
        codes = t.signal[rows]
        scale = np.ldexp(np.float64(1.0), t.signal_exponent[rows].astype(np.int32))
        out = (t.signal_base[rows, None].astype(np.float64) + codes * scale[:, None]).astype(np.float32)
        out[codes == self.empty] = np.nan
        return out

    def put(self, rows: Indices, at: npt.NDArray[np.intp], x: Floats, low: Floats, high: Floats) -> None:
        """Writes signal x[j] at column at[j] of row rows[j] (NaN: none);
        low and high: the range of each row's signals before this one (NaN
        for none), which tells a row whose codes grew too coarse."""
        t = self.table
        fitted = t.signal_exponent[rows] != NO_SCALE
        scale = np.ldexp(1.0, t.signal_exponent[rows].astype(np.int32))
        with np.errstate(invalid="ignore"):
            q = np.rint((x - t.signal_base[rows]) / scale)
            reach = np.abs(q) <= self.limit
            lo, hi = np.fmin(low, x), np.fmax(high, x)
            coarse = self.limit * scale > _SHRINK * np.maximum(hi - lo, _least_span(lo, hi))
        refit = ~np.isnan(x) & (~fitted | ~reach | coarse)
        codes = np.where(np.isnan(x) | ~fitted, self.empty, np.where(reach, q, 0)).astype(self.dtype)
        t.signal[rows, at] = codes
        if refit.any():
            self._refit(rows[refit], at[refit], x[refit])

    def _refit(self, rows: Indices, at: npt.NDArray[np.intp], x: Floats) -> None:
        """Codes the rows again around their signals and the new ones."""
        t = self.table
        values = self.decode(rows).astype(np.float64)
        values[np.arange(len(rows)), at] = x
        with np.errstate(invalid="ignore"):
            lo, hi = np.nanmin(values, axis=1), np.nanmax(values, axis=1)
        centre = lo + (hi - lo) / 2
        # Room for twice the half range, and never finer than float32 reads.
        need = np.maximum(2 * (hi - lo) / 2, _least_span(lo, hi)) / self.limit
        exponent = np.clip(np.ceil(np.log2(need)), _LEAST_EXPONENT, 127).astype(np.int8)
        scale = np.ldexp(1.0, exponent.astype(np.int32))
        base = (np.rint(centre / scale) * scale).astype(np.float32)
        q = np.rint((values - base.astype(np.float64)[:, None]) / scale[:, None])
        q = np.clip(np.nan_to_num(q, nan=self.empty), self.empty, self.limit)
        t.signal[rows] = np.where(np.isnan(values), self.empty, q).astype(self.dtype)
        t.signal_base[rows] = base
        t.signal_exponent[rows] = exponent


def _least_span(lo: Floats, hi: Floats) -> Floats:
    """The smallest range worth coding around these values: float32's own
    rounding of them (and a tiny constant for zeros)."""
    magnitude = np.fmax(np.abs(lo), np.abs(hi))
    return np.fmax(np.nan_to_num(magnitude, nan=0.0) * 2.0 ** -23, 2.0 ** -90)
