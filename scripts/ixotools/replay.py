"""Replays a recorded telemetry stream through pyixo the way the detection
process drives the engine: one context with its settings and leaf-to-key
mapping, every message handed over as it comes, a new round at each cadence
tick of the message timestamps, a vacuum every few rounds with the process's
own per-feature arrays realigned by the returned mask, and at the end the
engine's statistics and the features that grew most.

Ticks are read from last_timestamp() after each message rather than from a
parse of the message in Python: it costs nothing, and the only difference is
that the message that crosses a tick is counted in the round the tick closes.
"""
import argparse
import ctypes
import os
import sys
import time
from collections.abc import Sequence
from types import ModuleType
from typing import BinaryIO, TextIO

import numpy as np

from .feature_tracker import FeatureTracker
from .progress import Progress
from .tap import HEADER, TapFormatError, read_blocks
from .timetext import utc_text

EXIT_BAD_RECORDING = 1
EXIT_USAGE = 2
# The engine's change history spans 16 rounds: a longer run of idle ticks
# changes nothing more than the round count, so a gap is cut to this many.
HISTORY_ROUNDS = 16


def _setting(text: str) -> tuple:
    key, sep, value = text.partition("=")
    try:
        if not key or not sep:
            raise ValueError
        return key, int(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected KEY=INTEGER, got {text!r}") from None


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ixo-replay",
        description="Replays a recorded telemetry stream through the pyixo engine as a detection process does "
                    "and reports rounds, engine statistics, per-encoding-path statistics and the busiest "
                    "features. Exit status: 0 done, 1 unreadable or corrupt recording, 2 usage error.")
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
    args = parser.parse_args(argv)
    if not args.cadence >= 0.001:
        parser.error("--cadence must be at least 0.001 seconds")
    if args.vacuum_every < 0:
        parser.error("--vacuum-every must not be negative")
    if args.top < 0:
        parser.error("--top must not be negative")
    if args.mapping is not None and not os.path.isfile(args.mapping):
        parser.error(f"mapping file not found: {args.mapping}")
    return args


class Replay:
    def __init__(self, pyixo: ModuleType, args: argparse.Namespace, out: TextIO):
        self.ixo = pyixo
        self.out = out
        self.cadence_ms = int(args.cadence * 1000)
        self.vacuum_every = args.vacuum_every
        self.tracker = FeatureTracker()
        self.messages = 0
        self.next_tick = None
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
        if self.next_tick is None:
            if newest_ms:
                self.next_tick = (newest_ms // self.cadence_ms + 1) * self.cadence_ms
            return
        if newest_ms < self.next_tick:
            return
        crossed = (newest_ms - self.next_tick) // self.cadence_ms + 1
        for i in range(min(crossed, HISTORY_ROUNDS)):
            self._close_round(self.next_tick + i * self.cadence_ms)
        if crossed > HISTORY_ROUNDS:
            self._say(f"  ({crossed - HISTORY_ROUNDS} more idle ticks up to {utc_text(newest_ms)} skipped)")
        self.next_tick += crossed * self.cadence_ms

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

    def _say(self, line: str) -> None:
        self.progress.clear()
        print(line, file=self.out)


def _flush_c_stdout() -> None:
    """The engine's reports go through C stdio, which keeps its own buffer."""
    ctypes.CDLL(None).fflush(None)


def print_report(pyixo: ModuleType, tracker: FeatureTracker, top: int, out: TextIO) -> None:
    stats = pyixo.get_stats()
    width = max(len(key) for key in stats)
    print("engine statistics:", file=out)
    for key, value in stats.items():
        when = f"  ({utc_text(value)})" if key.endswith("_timestamp") and value else ""
        print(f"  {key:<{width}}  {value}{when}", file=out)
    print("encoding paths:", file=out)
    out.flush()
    pyixo.print_encpath_stats()
    _flush_c_stdout()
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
    settings = " ".join(f"{k}={v}" for k, v in args.configure) or "defaults"
    print(f"replaying {args.recording} ({size} bytes): cadence {args.cadence:g} s, vacuum every "
          f"{args.vacuum_every} rounds, mapping {args.mapping or 'none'}, settings {settings}", file=out)
    replay = Replay(pyixo, args, out)
    terminal = sys.stderr.isatty()
    progress = Progress(sys.stderr, size, interactive=terminal, enabled=terminal or args.progress)
    started = time.perf_counter()
    with recording:
        try:
            replay.run(recording, progress)
        except TapFormatError as e:
            progress.finish()
            out.flush()
            print(f"ixo-replay: corrupt recording {args.recording}: {e}", file=sys.stderr)
            return EXIT_BAD_RECORDING
    elapsed = time.perf_counter() - started
    print(f"replayed {replay.messages} messages in {elapsed:.2f} s: {pyixo.rounds()} rounds, "
          f"{pyixo.num_features()} features at the end", file=out)
    print_report(pyixo, replay.tracker, args.top, out)
    return 0
