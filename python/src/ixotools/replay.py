"""Replays a recorded telemetry stream through pyixo the way the detection
service drives the engine, on the same driver and with the same defaults:
one context with its settings and leaf-to-key mapping, every message through
the timestamp gate, a new round at each cadence tick of the message
timestamps, a vacuum every few rounds with the replay's own per-feature
arrays realigned by the returned mask, and at the end the engine's
statistics and the features that grew most.

A detector function (--detector) sees each round as the detection service's
detector does: a snapshot of the store taken once the round has started and
its vacuum (if any) has run, so its indices are already the renumbered ones.
--csv writes the same snapshots as rows for a look at the data elsewhere.
"""
from __future__ import annotations

import argparse
import csv
import os
import sys
import time
import traceback
from collections.abc import Iterable, Sequence
from typing import BinaryIO, Protocol, TextIO

from .detector import DetectorFailed, DetectorFunction, DetectorNameError, load_detector
from .driver import Driver, DriverEvents, DriverSettings, Round
from .feature_tracker import FeatureTracker
from .features import Engine, Snapshot
from .progress import Progress
from .settings import (
    DEFAULT_CADENCE_SECONDS,
    DEFAULT_ENGINE_SETTINGS,
    DEFAULT_VACUUM_EVERY,
    engine_settings,
    parse_setting,
    settings_text,
)
from .tap import HEADER, TapFormatError, read_blocks
from .timetext import utc_text

EXIT_BAD_RECORDING = 1
EXIT_FAILED = 1
EXIT_USAGE = 2
CSV_HEADER = ("round", "round_timestamp_ms", "feature", "encoding_path", "value", "timestamp_ms")


class RowWriter(Protocol):
    def writerow(self, row: Iterable[object], /) -> object: ...
    def writerows(self, rows: Iterable[Iterable[object]], /) -> None: ...


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ixo-replay",
        description="Replays a recorded telemetry stream through the pyixo engine as a detection process does "
                    "and reports rounds, engine statistics, per-encoding-path statistics and the busiest "
                    "features. Exit status: 0 done, 1 unreadable or corrupt recording, unwritable CSV file "
                    "or a detector that raised, 2 usage error.")
    parser.add_argument("recording", help="recorded stream: 12-byte block headers, each before one packed message")
    parser.add_argument("--mapping", metavar="FILE", help="leaf-to-key mapping file to load")
    parser.add_argument("--configure", metavar="KEY=VALUE", action="append", default=[], type=parse_setting,
                        help="engine setting over the defaults, repeatable (defaults, the detection "
                             f"service's: {settings_text(DEFAULT_ENGINE_SETTINGS)})")
    parser.add_argument("--cadence", type=float, default=DEFAULT_CADENCE_SECONDS, metavar="SECONDS",
                        help=f"round length in message time (default {DEFAULT_CADENCE_SECONDS:g})")
    parser.add_argument("--vacuum-every", type=int, default=DEFAULT_VACUUM_EVERY, metavar="N",
                        help=f"vacuum after every N rounds; 0 never (default {DEFAULT_VACUUM_EVERY})")
    parser.add_argument("--top", type=int, default=10, metavar="N",
                        help="how many of the busiest features to list (default 10)")
    parser.add_argument("--progress", action="store_true",
                        help="show a progress bar on stderr even when it is not a terminal")
    parser.add_argument("--detector", metavar="MODULE:FUNCTION",
                        help="call FUNCTION(snapshot) at each round, with an ixotools.features.Snapshot of the "
                             "store taken after the round started and after that round's vacuum (the "
                             "function ixo-detect --detector takes; what it returns is not used here); MODULE "
                             "is a path to a .py file (anything ending in .py or holding a /), or else a dotted "
                             "module name imported from sys.path (PYTHONPATH). An exception from FUNCTION "
                             "ends the replay with status 1")
    parser.add_argument("--csv", metavar="FILE",
                        help="write the store at each round (the detector's snapshots) as CSV, one row per "
                             f"round and feature, with the columns {', '.join(CSV_HEADER)}; - for standard "
                             "output, which moves the report to stderr")
    args = parser.parse_args(argv)
    if not args.cadence >= 0.001:
        parser.error("--cadence must be at least 0.001 seconds")
    if args.vacuum_every < 0:
        parser.error("--vacuum-every must not be negative")
    if args.top < 0:
        parser.error("--top must not be negative")
    if args.mapping is not None and not os.path.isfile(args.mapping):
        parser.error(f"mapping file not found: {args.mapping}")
    args.settings = engine_settings(args.configure)
    args.detector_function = None
    if args.detector is not None:
        try:
            args.detector_function = load_detector(args.detector)
        except DetectorNameError as e:
            parser.error(str(e))
    return args


class Replay(DriverEvents):
    """Drives the engine over a recording and reports each round."""

    def __init__(self, engine: Engine, rounds: DriverSettings, out: TextIO, progress: Progress,
                 detector: DetectorFunction | None = None, table: RowWriter | None = None) -> None:
        self.engine = engine
        self.out = out
        self.progress = progress
        self.detector = detector
        self.table = table
        self.tracker = FeatureTracker()
        self.driver = Driver(engine, rounds, self)
        self.driver.follow(self.tracker)
        self.messages = 0
        self.features_after_round = 0

    def run(self, recording: BinaryIO) -> None:
        for block in read_blocks(recording):
            self.messages += 1
            self.driver.feed(block.payload)
            self.progress.update(block.offset + HEADER.size + len(block.payload), self.messages)
        self.driver.close()
        self.progress.finish()
        self.tracker.observe(*self.engine.readings())

    def ticks_skipped(self, count: int, up_to_ms: int) -> None:
        self._say(f"  ({count} more idle ticks up to {utc_text(up_to_ms)} skipped)")

    def round_closed(self, closed: Round) -> None:
        features = len(closed.readings()[0])
        created = features + closed.removed - self.features_after_round
        self.features_after_round = features
        self._say(f"round {closed.number:>5}  {utc_text(closed.tick_ms)}  messages {self.messages:>8}  "
                  f"features {features:>7}  created {created:>6}  removed {closed.removed:>6}")
        if self.table is not None:
            self._write_rows(self.table, closed.snapshot)
        if self.detector is not None:
            try:
                self.detector(closed.snapshot)
            except Exception as e:
                raise DetectorFailed(closed.number, e) from e
        self.tracker.observe(*closed.readings())

    @staticmethod
    def _write_rows(table: RowWriter, s: Snapshot) -> None:
        table.writerows(zip([s.rounds] * len(s), [s.round_timestamp] * len(s), s.names, s.encoding_paths,
                            s.values.tolist(), s.timestamps.tolist(), strict=True))

    def _say(self, line: str) -> None:
        self.progress.clear()
        print(line, file=self.out)


def print_report(engine: Engine, tracker: FeatureTracker, top: int, out: TextIO) -> None:
    stats = engine.stats()
    width = max(len(key) for key in stats)
    print("engine statistics:", file=out)
    for key, value in stats.items():
        when = f"  ({utc_text(value)})" if key.endswith("_timestamp") and value else ""
        print(f"  {key:<{width}}  {value}{when}", file=out)
    print("encoding paths:", file=out)
    # Captured rather than printed straight to fd 1, so that it goes where
    # the rest of the report goes.
    out.write(engine.encpath_report())
    if not top:
        return
    busiest = tracker.busiest(top)
    snapshot = engine.snapshot()
    print(f"busiest features (growth over the replay, top {top}):", file=out)
    print(f"  {'#':>3}  {'growth':>20}  {'per second':>14}  {'value':>20}  name", file=out)
    for rank, index in enumerate(busiest, 1):
        print(f"  {rank:>3}  {int(tracker.table.growth[index]):>20}  {tracker.rate_per_second(index):>14.2f}  "
              f"{int(snapshot.values[index]):>20}  {snapshot.names[index]}", file=out)
    if not busiest:
        print("  (no feature grew)", file=out)


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return replay_command(argv)
    except BrokenPipeError:
        # The reader left (a pager, head): stop quietly, and keep the
        # interpreter's final flush from failing on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def _open_table(path: str) -> tuple[TextIO, bool]:
    """The CSV stream and whether it is standard output."""
    if path == "-":
        return sys.stdout, True
    return open(path, "w", newline="", encoding="utf-8"), False


def replay_command(argv: Sequence[str] | None) -> int:
    args = parse_args(argv)
    try:
        engine = Engine(args.settings, args.mapping)
    except ValueError as e:  # a setting the engine refuses
        print(f"ixo-replay: {e}", file=sys.stderr)
        return EXIT_USAGE
    with engine:
        return _replay(args, engine)


def _replay(args: argparse.Namespace, engine: Engine) -> int:
    try:
        recording = open(args.recording, "rb")  # noqa: SIM115 - closed on every path below
        size = os.fstat(recording.fileno()).st_size
    except OSError as e:
        print(f"ixo-replay: cannot read recording {args.recording}: {e.strerror}", file=sys.stderr)
        return EXIT_BAD_RECORDING
    out = sys.stdout
    table_stream: TextIO | None = None
    table_on_stdout = False
    if args.csv is not None:
        try:
            table_stream, table_on_stdout = _open_table(args.csv)
        except OSError as e:
            recording.close()
            print(f"ixo-replay: cannot write {args.csv}: {e.strerror}", file=sys.stderr)
            return EXIT_FAILED
        if table_on_stdout:
            out = sys.stderr  # standard output carries nothing but the table
    table: RowWriter | None = None
    if table_stream is not None:
        table = csv.writer(table_stream, lineterminator="\n")
        table.writerow(CSV_HEADER)
    print(f"replaying {args.recording} ({size} bytes): cadence {args.cadence:g} s, vacuum every "
          f"{args.vacuum_every} rounds, mapping {args.mapping or 'none'}, settings {settings_text(args.settings)}",
          file=out)
    terminal = sys.stderr.isatty()
    progress = Progress(sys.stderr, size, interactive=terminal, enabled=terminal or args.progress)
    rounds = DriverSettings(cadence_ms=int(args.cadence * 1000), vacuum_every=args.vacuum_every)
    replay = Replay(engine, rounds, out, progress, args.detector_function, table)
    started = time.perf_counter()
    try:
        with recording:
            replay.run(recording)
    except TapFormatError as e:
        progress.finish()
        out.flush()
        print(f"ixo-replay: corrupt recording {args.recording}: {e}", file=sys.stderr)
        return EXIT_BAD_RECORDING
    except DetectorFailed as e:
        progress.finish()
        out.flush()
        print(f"ixo-replay: the detector {args.detector} raised at round {e.round_number}; the replay stops:",
              file=sys.stderr)
        traceback.print_exception(e.error, file=sys.stderr)
        return EXIT_FAILED
    finally:
        if table_stream is not None and not table_on_stdout:
            table_stream.close()
    elapsed = time.perf_counter() - started
    features = len(engine.readings()[0])
    print(f"replayed {replay.messages} messages in {elapsed:.2f} s: {engine.stats()['rounds']} rounds, "
          f"{features} features at the end", file=out)
    print_report(engine, replay.tracker, args.top, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
