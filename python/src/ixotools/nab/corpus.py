"""Reading a benchmark corpus folder: the series under data/<category>/<name>.csv,
their anomaly windows from labels/combined_windows.json mapped to row ranges,
and the probationary length of each series; and reading a detector's results
files, which mirror that layout.

Everything read is checked, since a corpus or a results folder is a user's
input: a malformed row, a window naming a time outside its series all raise
CorpusError with the file and line, which the command line prints as one
message. Documented leniencies: without a labels file every series has no
windows; a series the labels file does not name has none either; labels of
series the folder does not hold are ignored.

Rows are taken in file order, as the benchmark's scorer and its published
detectors take them, even where a timestamp goes back (a clock set back an
hour): such rows are counted (`CorpusSeries.out_of_order`) for the command
line to say, not refused. A row is in a window when its timestamp lies
within it; a window is the run of rows in file order from its first such row
to its last."""
from __future__ import annotations

import csv
import itertools
import json
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

LABELS_FILE = Path("labels") / "combined_windows.json"
DATA_DIR = "data"
DETECTOR_NAME = "ixo"  # the results folder of this package's detector
PROBATION_FRACTION = 0.15
PROBATION_MAX_ROWS = 750


class CorpusError(Exception):
    """A corpus or results folder that cannot be read as one; the text says where and why."""


@dataclass(frozen=True, eq=False)
class CorpusSeries:
    name: str                      # "<category>/<name>.csv", as the labels file keys it
    category: str
    timestamps: list[str]          # as read
    values: npt.NDArray[np.float64]
    windows: list[tuple[int, int]]  # inclusive row ranges, in file order, disjoint
    probation: int                 # leading rows whose scores count for nothing
    out_of_order: int = 0          # rows whose timestamp comes before the previous row's

    def __len__(self) -> int:
        return len(self.timestamps)


def probation_length(rows: int) -> int:
    return min(math.floor(PROBATION_FRACTION * rows), PROBATION_MAX_ROWS)


def parse_times(texts: list[str], where: str) -> npt.NDArray[np.datetime64]:
    """Timestamps to microseconds; the error names the first text that is none."""
    try:
        return np.array(texts, dtype="datetime64[us]")
    except ValueError:
        for position, text in enumerate(texts):
            try:
                np.datetime64(text, "us")
            except ValueError:
                raise CorpusError(f"{where} item {position + 1}: {text!r} is not a timestamp") from None
        raise


def read_columns(path: Path, value_column: str) -> tuple[list[str], npt.NDArray[np.datetime64],
                                                         npt.NDArray[np.float64]]:
    """The timestamp column (as read, and parsed) and one numeric column of a
    CSV file with a header, other columns ignored, rows in file order
    (timestamps may repeat or go back: see `rows_out_of_order`)."""
    timestamps: list[str] = []
    numbers: list[float] = []
    try:
        with path.open(newline="") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header is None:
                raise CorpusError(f"{path}: empty file, expected a header with timestamp and {value_column}")
            header = [column.strip() for column in header]
            missing = [c for c in ("timestamp", value_column) if c not in header]
            if missing:
                raise CorpusError(f"{path}: the header {','.join(header)} lacks {' and '.join(missing)}")
            time_at, value_at = header.index("timestamp"), header.index(value_column)
            for row in reader:
                if not row:
                    continue
                line = reader.line_num
                if len(row) != len(header):
                    raise CorpusError(f"{path} line {line}: {len(row)} fields where the header has {len(header)}")
                try:
                    number = float(row[value_at])
                except ValueError:
                    raise CorpusError(f"{path} line {line}: {value_column} {row[value_at]!r} "
                                      "is not a number") from None
                if not math.isfinite(number):
                    raise CorpusError(f"{path} line {line}: {value_column} {row[value_at]!r} is not finite")
                timestamps.append(row[time_at].strip())
                numbers.append(number)
    except OSError as e:
        raise CorpusError(f"cannot read {path}: {e.strerror}") from None
    except (csv.Error, UnicodeDecodeError) as e:
        raise CorpusError(f"{path}: not a readable CSV file ({e})") from None
    if not timestamps:
        raise CorpusError(f"{path}: no rows after the header")
    times = parse_times(timestamps, f"{path} row")
    return timestamps, times, np.array(numbers, dtype=np.float64)


def rows_out_of_order(times: npt.NDArray[np.datetime64]) -> int:
    """Rows whose timestamp comes before the previous row's."""
    return int(np.count_nonzero(np.diff(times) < np.timedelta64(0, "us")))


def series_names(corpus_dir: Path) -> list[str]:
    """"<category>/<name>.csv" for every series of the corpus, sorted."""
    data = corpus_dir / DATA_DIR
    if not data.is_dir():
        raise CorpusError(f"{corpus_dir} holds no {DATA_DIR}/ folder: not a corpus folder")
    names = sorted(f"{p.parent.name}/{p.name}" for p in data.glob("*/*.csv") if p.is_file())
    if not names:
        raise CorpusError(f"{data} holds no <category>/<name>.csv series")
    return names


def read_window_times(corpus_dir: Path) -> dict[str, list[tuple[str, str]]]:
    """The labels file's windows as timestamp texts per series; {} without the file."""
    path = corpus_dir / LABELS_FILE
    if not path.exists():
        return {}
    try:
        loaded: object = json.loads(path.read_text())
    except OSError as e:
        raise CorpusError(f"cannot read {path}: {e.strerror}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise CorpusError(f"{path}: not JSON ({e})") from None
    if not isinstance(loaded, dict):
        raise CorpusError(f"{path}: expected an object of series names to window lists")
    windows: dict[str, list[tuple[str, str]]] = {}
    for name, entries in loaded.items():
        if not isinstance(entries, list) or not all(
                isinstance(w, list) and len(w) == 2 and all(isinstance(t, str) for t in w) for w in entries):
            raise CorpusError(f"{path}: the windows of {name} must be a list of [start, end] timestamp texts")
        windows[name] = [(start, end) for start, end in entries]
    return windows


def window_rows(times: npt.NDArray[np.datetime64], windows: list[tuple[str, str]],
                where: str) -> list[tuple[int, int]]:
    """Windows as inclusive row ranges, from the first row whose time lies
    within each to the last (in file order: the times need not be sorted).
    A window reaching outside the series, holding no row, or overlapping
    another is a labelling mistake, not something to guess around."""
    if not windows:
        return []
    starts = parse_times([w[0] for w in windows], f"{where} window start")
    ends = parse_times([w[1] for w in windows], f"{where} window end")
    earliest, latest = times.min(), times.max()
    ranges: list[tuple[int, int]] = []
    for (start_text, end_text), start, end in zip(windows, starts, ends, strict=True):
        label = f"{where}: the window [{start_text}, {end_text}]"
        if end < start:
            raise CorpusError(f"{label} ends before it starts")
        if start < earliest or end > latest:
            raise CorpusError(f"{label} names a time outside the series ({earliest} to {latest})")
        within = np.flatnonzero((times >= start) & (times <= end))
        if not len(within):
            raise CorpusError(f"{label} holds no row")
        ranges.append((int(within[0]), int(within[-1])))
    ranges.sort()
    for (_, earlier_end), (later_start, _) in itertools.pairwise(ranges):
        if later_start <= earlier_end:
            raise CorpusError(f"{where}: two windows overlap at row {later_start + 1}")
    return ranges


def load_corpus(corpus_dir: Path) -> list[CorpusSeries]:
    labels = read_window_times(corpus_dir)
    series = []
    for name in series_names(corpus_dir):
        timestamps, times, values = read_columns(corpus_dir / DATA_DIR / name, "value")
        windows = window_rows(times, labels.get(name, []), f"{corpus_dir / LABELS_FILE} for {name}")
        series.append(CorpusSeries(name=name, category=name.split("/")[0], timestamps=timestamps, values=values,
                                   windows=windows, probation=probation_length(len(timestamps)),
                                   out_of_order=rows_out_of_order(times)))
    return series


def results_path(results_dir: Path, detector: str, series_name: str) -> Path:
    """RESULTS_DIR/<detector>/<category>/<detector>_<name>.csv"""
    category, file_name = series_name.split("/")
    return results_dir / detector / category / f"{detector}_{file_name}"


def read_scores(results_dir: Path, detector: str, series: CorpusSeries) -> npt.NDArray[np.float64]:
    """A detector's anomaly_score column for one series, which must have the
    series' rows at the same times."""
    path = results_path(results_dir, detector, series.name)
    if not path.is_file():
        raise CorpusError(f"no results for {series.name}: {path} is missing")
    timestamps, times, scores = read_columns(path, "anomaly_score")
    if len(timestamps) != len(series):
        raise CorpusError(f"{path}: {len(timestamps)} rows where {series.name} has {len(series)}")
    if timestamps != series.timestamps:
        # The same times may be written differently ("...:00" and "...:00.000000").
        differ = np.flatnonzero(times != parse_times(series.timestamps, series.name))
        if len(differ):
            row = int(differ[0])
            raise CorpusError(f"{path} row {row + 1}: timestamp {timestamps[row]} where {series.name} has "
                              f"{series.timestamps[row]}")
    return scores
