"""One benchmark series as telemetry: one message per row, each with the
series' own encoding path, one row without keys, and the value as one gauge
leaf named "value".

The engine's features are unsigned 64-bit integers, and a corpus' values
are decimal fractions of any size (this corpus: from about -22 to 8.6e8, CPU
percentages with three decimals, ad prices with a dozen, byte counts in the
hundreds of millions). The leaf carries the value in nano-units (value x
10^9, rounded): fine enough for every decimal these series hold, and the
largest of them still fits a signed 64-bit integer with room to spare
(8.6e17 against 9.2e18). A series whose largest magnitude does not fit in
nano-units travels in the finest power-of-ten unit in which it does, chosen
from the whole series before its first message (a float64 holds about 16
significant digits, so such values have no finer decimals to lose). The
detector's findings do not depend on the unit.

Every value goes as an sint64 leaf, one kind for the whole series: the
engine keeps its two's-complement bit pattern, so a non-negative value is
the feature's integer as it is and a negative one is that integer read as a
signed 64-bit number (the feature's uint64 viewed as int64). Only values
that are no number (NaN, infinities) are refused, with their row."""
from __future__ import annotations

import math
from collections.abc import Iterator

import numpy as np
import numpy.typing as npt

from ..telemetry_messages import Telemetry, leaf, message, row

FINEST_EXPONENT = 9  # nano-units
LARGEST_UNITS = 2.0**62  # a magnitude in units stays below this: room to spare below 2^63
LEAF_NAME = "value"
ENCODING_PATH_PREFIX = "ixo-nab:"


def encoding_path(series_name: str) -> str:
    """One encoding path per series: "ixo-nab:<category>/<name>.csv"."""
    return ENCODING_PATH_PREFIX + series_name


def unit_exponent(values: npt.NDArray[np.float64]) -> int:
    """k of the unit 10^-k the series travels in: 9 (nano-units) unless its
    largest magnitude needs a coarser one; ValueError naming the first row
    that holds no number."""
    bad = np.flatnonzero(~np.isfinite(values))
    if len(bad):
        row_number = int(bad[0])
        raise ValueError(f"row {row_number + 1}: the value {float(values[row_number])!r} is not a number")
    largest = float(np.max(np.abs(values))) if len(values) else 0.0
    if largest * 10.0**FINEST_EXPONENT < LARGEST_UNITS:
        return FINEST_EXPONENT
    return math.floor(math.log10(LARGEST_UNITS / largest))


def to_units(values: npt.NDArray[np.float64], exponent: int) -> npt.NDArray[np.int64]:
    """Values in units of 10^-exponent."""
    if exponent <= 0:
        coarse: npt.NDArray[np.int64] = np.rint(values / 10.0**-exponent).astype(np.int64)
        return coarse
    # Whole part and fraction apart: the product in float64 would round
    # large values to 128 units, the int64 sum keeps every one.
    whole = np.trunc(values)
    scale = int(10**exponent)
    units: npt.NDArray[np.int64] = whole.astype(np.int64) * scale + np.rint((values - whole) * scale).astype(np.int64)
    return units


def from_feature_values(values: npt.NDArray[np.uint64], exponent: int) -> npt.NDArray[np.float64]:
    """Feature values (the engine's uint64) back to the series' values."""
    return values.view(np.int64).astype(np.float64) / 10.0**exponent


def series_messages(series_name: str, values: npt.NDArray[np.float64], first_ms: int,
                    step_ms: int) -> Iterator[Telemetry]:
    """A message per row, row k stamped first_ms + k * step_ms."""
    path = encoding_path(series_name)
    for k, units in enumerate(to_units(values, unit_exponent(values)).tolist()):
        stamp = first_ms + k * step_ms
        yield message(path, [row({}, [leaf(LEAF_NAME, units, "sint64")])], msg_timestamp=stamp,
                      collection_id=k + 1, collection_start_time=stamp, collection_end_time=stamp)
