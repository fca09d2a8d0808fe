"""Replays a recorded telemetry stream through pyixo the way the detection
process drives the engine: one context with its settings and leaf-to-key
mapping, every message handed over as it comes, a new round at each cadence
tick of the message timestamps, a vacuum every few rounds with the process's
own per-feature arrays realigned by the returned mask, and at the end the
engine's statistics and the features that grew most.

Ticks are read from last_timestamp() after each message rather than from a
parse of the message in Python: it costs nothing, and the only difference is
that the message that crosses a tick is counted in the round the tick closes.

A detector function (--detector) sees each round as the detection process
would: a snapshot of the store taken once the round has started and its vacuum
(if any) has run, so its indices are already the renumbered ones. --csv writes
the same snapshots as rows for a look at the data elsewhere.
"""
import argparse
import csv
import importlib
import importlib.util
import os
import re
import sys
import time
import traceback
from collections.abc import Callable, Iterable, Sequence
from types import ModuleType
from typing import BinaryIO, Protocol, TextIO

import numpy as np

from .feature_tracker import FeatureTracker
from .features import Snapshot, encpath_report, take_snapshot
from .progress import Progress
from .round_clock import RoundClock
from .tap import HEADER, TapFormatError, read_blocks
from .timetext import utc_text

EXIT_BAD_RECORDING = 1
EXIT_FAILED = 1
EXIT_USAGE = 2
CSV_HEADER = ("round", "round_timestamp_ms", "feature", "encoding_path", "value", "timestamp_ms")

Detector = Callable[[Snapshot], object]


class RowWriter(Protocol):
    def writerow(self, row: Iterable[object], /) -> object: ...
    def writerows(self, rows: Iterable[Iterable[object]], /) -> None: ...


def _setting(text: str) -> tuple:
    key, sep, value = text.partition("=")
    try:
        if not key or not sep:
            raise ValueError
        return key, int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected KEY=INTEGER, got {text!r}") from None


class DetectorNameError(ValueError):
    """A MODULE:FUNCTION that names no callable."""


def _import_file(path: str) -> ModuleType:
    """Imports a .py file as a script run would: its folder goes first on
    sys.path, so that it can import the modules beside it."""
    if not os.path.isfile(path):
        raise DetectorNameError(f"detector file not found: {path}")
    folder = os.path.dirname(os.path.abspath(path))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    # A private name: a file called like a library module must not replace it.
    name = "_ixo_detector_" + re.sub(r"\W", "_", os.path.splitext(os.path.basename(path))[0])
    found = importlib.util.spec_from_file_location(name, path)
    if found is None or found.loader is None:
        raise DetectorNameError(f"cannot load {path} as a Python module")
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    try:
        found.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def load_detector(text: str) -> Detector:
    """The function that MODULE:FUNCTION names. MODULE is a path when it ends
    in .py or holds a path separator, else a dotted module name."""
    module_name, sep, function_name = text.rpartition(":")
    if not sep or not module_name or not function_name:
        raise DetectorNameError(f"expected MODULE:FUNCTION, got {text!r}")
    try:
        if module_name.endswith(".py") or os.sep in module_name or (os.altsep and os.altsep in module_name):
            module = _import_file(module_name)
        else:
            module = importlib.import_module(module_name)
    except DetectorNameError:
        raise
    except ImportError as e:
        raise DetectorNameError(f"cannot import the detector module {module_name}: {e}") from None
    except Exception:
        raise DetectorNameError(f"importing the detector module {module_name} failed:\n"
                                f"{traceback.format_exc().rstrip()}") from None
    function = getattr(module, function_name, None)
    if function is None:
        raise DetectorNameError(f"the detector module {module_name} has no {function_name}")
    if not callable(function):
        raise DetectorNameError(f"{module_name}:{function_name} is not callable")
    return function


class DetectorFailed(Exception):
    """The detector raised; the replay ends with its traceback."""

    def __init__(self, round_number: int, error: BaseException):
        super().__init__(f"the detector raised at round {round_number}")
        self.round_number = round_number
        self.error = error


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ixo-replay",
        description="Replays a recorded telemetry stream through the pyixo engine as a detection process does "
                    "and reports rounds, engine statistics, per-encoding-path statistics and the busiest "
                    "features. Exit status: 0 done, 1 unreadable or corrupt recording, unwritable CSV file "
                    "or a detector that raised, 2 usage error.")
    parser.add_argument("recording", help="recorded stream: 12-byte block headers, each before one packed message")
    parser.add_argument("--mapping", metavar="FILE", help="leaf-to-key mapping file to load")
    parser.add_argument("--configure", metavar="KEY=VALUE", action="append", default=[], type=_setting,
                        help="engine setting, e.g. feature_timeout=120000 (repeatable)")
    parser.add_argument("--cadence", type=float, default=30.0, metavar="SECONDS",
                        help="round length in message time (default 30)")
    parser.add_argument("--vacuum-every", type=int, default=10, metavar="N",
                        help="vacuum after every N rounds; 0 never (default 10)")
    parser.add_argument("--top", type=int, default=10, metavar="N",
                        help="how many of the busiest features to list (default 10)")
    parser.add_argument("--progress", action="store_true",
                        help="show a progress bar on stderr even when it is not a terminal")
    parser.add_argument("--detector", metavar="MODULE:FUNCTION",
                        help="call FUNCTION(snapshot) at each round, with an ixotools.features.Snapshot of the "
                             "store taken after the round started and after that round's vacuum; MODULE is "
                             "a path to a .py file (anything ending in .py or holding a /), or else a dotted "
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
    args.detector_function = None
    if args.detector is not None:
        try:
            args.detector_function = load_detector(args.detector)
        except DetectorNameError as e:
            parser.error(str(e))
    return args


class Replay:
    def __init__(self, pyixo: ModuleType, args: argparse.Namespace, out: TextIO,
                 detector: Detector | None = None, table: RowWriter | None = None):
        self.ixo = pyixo
        self.out = out
        self.cadence_ms = int(args.cadence * 1000)
        self.vacuum_every = args.vacuum_every
        self.detector = detector
        self.table = table
        self.tracker = FeatureTracker()
        self.messages = 0
        self.clock = RoundClock(self.cadence_ms)
        self.features_after_round = 0
        self.progress = None

    def run(self, recording: BinaryIO, progress: Progress) -> None:
        self.progress = progress
        for block in read_blocks(recording):
            self.ixo.process_gpbkv_data(block.payload)
            self.messages += 1
            self._follow_clock(self.ixo.last_timestamp())
            progress.update(block.offset + HEADER.size + len(block.payload), self.messages)
        progress.finish()
        self._observe()

    def _follow_clock(self, newest_ms: int) -> None:
        skipped = self.clock.skipped
        for tick in self.clock.advance(newest_ms):
            self._close_round(tick)
        if self.clock.skipped > skipped:
            self._say(f"  ({self.clock.skipped - skipped} more idle ticks up to {utc_text(newest_ms)} skipped)")

    def _observe(self) -> None:
        values = np.frombuffer(self.ixo.feature_values_uint64(), np.uint64)
        timestamps = np.frombuffer(self.ixo.feature_timestamps_uint64(), np.uint64)
        self.tracker.observe(values, timestamps)

    def _close_round(self, tick_ms: int) -> None:
        self.ixo.new_round()
        self._observe()
        created = len(self.tracker) - self.features_after_round
        removed = 0
        rounds = self.ixo.rounds()
        if self.vacuum_every and rounds % self.vacuum_every == 0:
            result = self.ixo.vacuum()
            if result:
                removed = result["deleted_count"]
                self.tracker.realign(result["mask"])
        self.features_after_round = self.ixo.num_features()
        if self.features_after_round != len(self.tracker):
            raise RuntimeError(f"engine holds {self.features_after_round} features after the vacuum, "
                               f"its mask kept {len(self.tracker)}")
        self._say(f"round {rounds:>5}  {utc_text(tick_ms)}  messages {self.messages:>8}  "
                  f"features {self.features_after_round:>7}  created {created:>6}  removed {removed:>6}")
        if self.detector is None and self.table is None:
            return
        snapshot = take_snapshot(self.ixo)
        if self.table is not None:
            self._write_rows(self.table, snapshot)
        if self.detector is not None:
            try:
                self.detector(snapshot)
            except Exception as e:
                raise DetectorFailed(rounds, e) from e

    @staticmethod
    def _write_rows(table: RowWriter, s: Snapshot) -> None:
        table.writerows(zip([s.rounds] * len(s), [s.round_timestamp] * len(s), s.names, s.encoding_paths,
                            s.values.tolist(), s.timestamps.tolist()))

    def _say(self, line: str) -> None:
        self.progress.clear()
        print(line, file=self.out)


def print_report(pyixo: ModuleType, tracker: FeatureTracker, top: int, out: TextIO) -> None:
    stats = pyixo.get_stats()
    width = max(len(key) for key in stats)
    print("engine statistics:", file=out)
    for key, value in stats.items():
        when = f"  ({utc_text(value)})" if key.endswith("_timestamp") and value else ""
        print(f"  {key:<{width}}  {value}{when}", file=out)
    print("encoding paths:", file=out)
    # Captured rather than printed straight to fd 1, so that it goes where
    # the rest of the report goes.
    out.write(encpath_report(pyixo))
    if not top:
        return
    busiest = tracker.busiest(top)
    print(f"busiest features (growth over the replay, top {top}):", file=out)
    print(f"  {'#':>3}  {'growth':>20}  {'per second':>14}  {'value':>20}  name", file=out)
    for rank, index in enumerate(busiest, 1):
        print(f"  {rank:>3}  {int(tracker.growth[index]):>20}  {tracker.rate_per_second(index):>14.2f}  "
              f"{pyixo.feature_value(index):>20}  {pyixo.feature_flat_name(index)}", file=out)
    if not busiest:
        print("  (no feature grew)", file=out)


def set_up_engine(pyixo: ModuleType, args: argparse.Namespace) -> str:
    """Creates the context, applies settings and mapping; returns an error text for a bad setting."""
    pyixo.create_ctx()
    for key, value in args.configure:
        try:
            pyixo.configure(key, value)
        except (ValueError, OverflowError):
            return f"the engine refuses the setting {key}={value}"
    if args.mapping:
        pyixo.set_leaf_to_key_mapping(args.mapping)
    return ""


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
        import pyixo
    except ImportError as e:
        print(f"ixo-replay: cannot import pyixo ({e}); put the built module's directory on PYTHONPATH",
              file=sys.stderr)
        return 1
    problem = set_up_engine(pyixo, args)
    if problem:
        print(f"ixo-replay: {problem}", file=sys.stderr)
        return EXIT_USAGE
    try:
        recording = open(args.recording, "rb")
        size = os.fstat(recording.fileno()).st_size
    except OSError as e:
        print(f"ixo-replay: cannot read recording {args.recording}: {e.strerror}", file=sys.stderr)
        return EXIT_BAD_RECORDING
    out = sys.stdout
    table_stream, table_on_stdout = None, False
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
    settings = " ".join(f"{k}={v}" for k, v in args.configure) or "defaults"
    print(f"replaying {args.recording} ({size} bytes): cadence {args.cadence:g} s, vacuum every "
          f"{args.vacuum_every} rounds, mapping {args.mapping or 'none'}, settings {settings}", file=out)
    replay = Replay(pyixo, args, out, args.detector_function, table)
    terminal = sys.stderr.isatty()
    progress = Progress(sys.stderr, size, interactive=terminal, enabled=terminal or args.progress)
    started = time.perf_counter()
    try:
        with recording:
            replay.run(recording, progress)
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
    print(f"replayed {replay.messages} messages in {elapsed:.2f} s: {pyixo.rounds()} rounds, "
          f"{pyixo.num_features()} features at the end", file=out)
    print_report(pyixo, replay.tracker, args.top, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
