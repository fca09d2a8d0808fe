"""Running the detection service's method over a benchmark corpus, the way
the service runs: each series becomes telemetry, goes through pyixo, the
package's Engine, the round driver and the reference detector with ixo-detect's
defaults (engine settings, cadence, vacuums, method settings), and each
row's anomaly score is the detector's own graded score for the series'
feature at the round that row closed.

Row k is stamped first + k cadences, whatever the series' own spacing (5
minutes, irregular, repeated where a clock was set back): the telemetry
clock then closes exactly one round per row, after the row went in, so the
detector sees each row only after those before it, and the feature never
ages out between rows. The round clock starts only once three messages
agree on the time, as for any stream: the first rows get no round of their
own and score 0 (they lie in the probationary period).

Each series runs in a fresh engine: pyixo holds one context per process."""
from __future__ import annotations

import csv
from collections.abc import Callable
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ..detect.method import MethodSettings
from ..detect.round_detectors import ReferenceDetector
from ..driver import Driver, DriverEvents, DriverSettings, Round
from ..features import Engine
from ..settings import engine_settings
from .corpus import DETECTOR_NAME, CorpusError, CorpusSeries, load_corpus, results_path
from .series_telemetry import encoding_path, series_messages

RESULTS_HEADER = ("timestamp", "value", "anomaly_score", "label")


class _RowScores(DriverEvents):
    """Takes the detector's look at each round and keeps its score for the
    series' feature, at the row whose message closed the round."""

    def __init__(self, detector: ReferenceDetector, path: str, rows: int, first_ms: int, step_ms: int) -> None:
        self.detector = detector
        self.path = path
        self.first_ms = first_ms
        self.step_ms = step_ms
        self.scores = np.zeros(rows)

    def round_closed(self, closed: Round) -> None:
        self.detector.findings(closed)
        feature = closed.snapshot.encoding_paths.index(self.path)
        self.scores[(closed.tick_ms - self.first_ms) // self.step_ms] = self.detector.finder.scores[feature]


def first_stamp_ms(series: CorpusSeries, step_ms: int) -> int:
    """The series' first time, on a cadence tick so that each row's message
    lands on one (and never 0, which a message reads as no time at all)."""
    first = int(np.datetime64(series.timestamps[0], "ms").astype(np.int64))
    return max(first // step_ms * step_ms, step_ms)


def run_series(series: CorpusSeries, method: MethodSettings | None = None) -> npt.NDArray[np.float64]:
    """One anomaly score per row of the series, in [0, 1]."""
    rounds = DriverSettings()  # ixo-detect's cadence, vacuums and telemetry clock
    first_ms = first_stamp_ms(series, rounds.cadence_ms)
    try:
        messages = list(series_messages(series.name, series.values, first_ms, rounds.cadence_ms))
    except ValueError as e:
        raise CorpusError(f"{series.name} {e}") from None
    detector = ReferenceDetector(method)
    with Engine(engine_settings(())) as engine:
        events = _RowScores(detector, encoding_path(series.name), len(series), first_ms, rounds.cadence_ms)
        driver = Driver(engine, rounds, events)
        driver.follow(detector)
        for m in messages:
            driver.feed(m.SerializeToString())
        driver.close()
    return events.scores


def window_labels(series: CorpusSeries) -> npt.NDArray[np.int8]:
    labels = np.zeros(len(series), dtype=np.int8)
    for start, end in series.windows:
        labels[start:end + 1] = 1
    return labels


def write_results(results_dir: Path, detector: str, series: CorpusSeries, scores: npt.NDArray[np.float64]) -> Path:
    path = results_path(results_dir, detector, series.name)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(RESULTS_HEADER)
        writer.writerows(zip(series.timestamps, series.values.tolist(), scores.tolist(),
                             window_labels(series).tolist(), strict=True))
    return path


def run_corpus(corpus_dir: Path, results_dir: Path,
               report: Callable[[CorpusSeries, Path], None] = lambda series, path: None,
               ) -> tuple[list[Path], list[CorpusSeries]]:
    """Every series of the corpus through the detector, a results file each
    (the files, and the series read); report is told of each file written."""
    written = []
    corpus = load_corpus(corpus_dir)
    for series in corpus:
        path = write_results(results_dir, DETECTOR_NAME, series, run_series(series))
        report(series, path)
        written.append(path)
    return written, corpus
