"""Synthetic telemetry recordings: runs the device models of sensors.py tick by
tick and writes what they sample as a recorded stream, together with the
leaf-to-key mapping file that suits it.

Every tick each sensor due that tick is sampled once, 40 milliseconds after
the one before it (as a device staggers its collections), under a new
collection id; a large table is split over several messages that share the
collection id and timestamp, as devices do. The same seed gives the same bytes.
"""
import argparse
import math
import os
import sys
from dataclasses import dataclass
from collections.abc import Sequence
from typing import BinaryIO, Iterator

from .sensors import Container, device_models
from .tap import write_block
from .telemetry_messages import Telemetry
from .timetext import utc_text

START_MS = 1_700_000_000_000
SENSOR_STAGGER_MS = 40
ROWS_PER_MESSAGE = 16
FIRST_COLLECTION_ID = 1000
NODE_ID = "sim-router-1"
SUBSCRIPTION_ID = "ixo-sim"
DEFAULT_TICKS = 60


@dataclass(frozen=True)
class RecordingPlan:
    ticks: int = DEFAULT_TICKS
    interval_s: float = 10.0
    seed: int = 1
    interfaces: int = 48
    start_ms: int = START_MS


def _fill(fields, nodes) -> None:
    for n in nodes:
        if isinstance(n, Container):
            _fill(fields.add(name=n.name).fields, n.children)
        else:
            fields.add(**{"name": n.name, f"{n.kind}_value": n.value})


def _message(encoding_path: str, rows: list, timestamp_ms: int, collection_id: int) -> Telemetry:
    m = Telemetry(node_id_str=NODE_ID, subscription_id_str=SUBSCRIPTION_ID, encoding_path=encoding_path,
                  collection_id=collection_id, collection_start_time=timestamp_ms, msg_timestamp=timestamp_ms,
                  collection_end_time=timestamp_ms + 5)
    for row in rows:
        field = m.data_gpbkv.add(timestamp=timestamp_ms)
        _fill(field.fields.add(name="keys").fields, row.keys)
        _fill(field.fields.add(name="content").fields, row.content)
    return m


def generate_messages(plan: RecordingPlan) -> Iterator[Telemetry]:
    """The messages of a recording, in the order the device sends them."""
    models = device_models(plan.seed, plan.ticks, plan.interfaces)
    interval_ms = int(plan.interval_s * 1000)
    collection_id = FIRST_COLLECTION_ID
    for tick in range(plan.ticks):
        for slot, model in enumerate(models):
            if tick % model.every:
                continue
            rows = model.sample(tick, plan.interval_s)
            timestamp_ms = plan.start_ms + tick * interval_ms + slot * SENSOR_STAGGER_MS
            collection_id += 1
            for first in range(0, len(rows), ROWS_PER_MESSAGE):
                yield _message(model.encoding_path, rows[first:first + ROWS_PER_MESSAGE], timestamp_ms,
                               collection_id)


def mapping_lines(plan: RecordingPlan) -> list:
    """Lines of the leaf-to-key mapping file: an encoding path, then its leaves
    that identify rows, "|"-separated."""
    return ["|".join((model.encoding_path, *model.mapped_leaves)) + "\n"
            for model in device_models(plan.seed, plan.ticks, plan.interfaces) if hasattr(model, "mapped_leaves")]


@dataclass
class RecordingSummary:
    messages: int = 0
    size: int = 0
    first_timestamp_ms: int = 0
    last_timestamp_ms: int = 0
    encoding_paths: int = 0


def _replace_atomically(path: str, write) -> None:
    """Writes through a side file so that an interrupted run leaves no partial file under the real name."""
    partial = path + ".partial"
    with open(partial, "wb") as out:
        write(out)
    os.replace(partial, path)


def write_recording(path: str, plan: RecordingPlan) -> RecordingSummary:
    summary = RecordingSummary()
    paths = set()

    def write(out: BinaryIO) -> None:
        for m in generate_messages(plan):
            summary.size += write_block(out, m.SerializeToString())
            if not summary.messages:
                summary.first_timestamp_ms = m.msg_timestamp
            summary.messages += 1
            summary.last_timestamp_ms = m.msg_timestamp
            paths.add(m.encoding_path)

    _replace_atomically(path, write)
    summary.encoding_paths = len(paths)
    return summary


def write_mapping(path: str, plan: RecordingPlan) -> int:
    """Writes the mapping file; returns the number of encoding paths it maps."""
    lines = mapping_lines(plan)
    _replace_atomically(path, lambda out: out.write("".join(lines).encode()))
    return len(lines)


def _positive(kind):
    def parse(text: str):
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be above 0: {text}")
        return value
    parse.__name__ = kind.__name__
    return parse


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="ixo-gen-recording",
        description="Writes a synthetic recorded telemetry stream of a simulated router (interface counters, "
                    "per-process CPU and memory, memory summaries, routing peers, environment sensors) and "
                    "the leaf-to-key mapping file that goes with it. The same seed gives the same bytes.")
    parser.add_argument("-o", "--output", required=True, help="recording to write")
    length = parser.add_mutually_exclusive_group()
    length.add_argument("--ticks", type=_positive(int), help=f"number of sample ticks (default {DEFAULT_TICKS})")
    length.add_argument("--duration", type=_positive(float), metavar="SECONDS",
                        help="device time to cover, in seconds (rounded up to whole ticks)")
    parser.add_argument("--interval", type=_positive(float), default=10.0, metavar="SECONDS",
                        help="time between ticks (default 10; at least 1)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("--interfaces", type=_positive(int), default=48, help="physical interfaces (default 48)")
    parser.add_argument("--start-ms", type=_positive(int), default=START_MS,
                        help="timestamp of the first tick, in milliseconds since the epoch")
    mapping = parser.add_mutually_exclusive_group()
    mapping.add_argument("--mapping", metavar="FILE",
                         help="where to write the leaf-to-key mapping (default: the output path with suffix .l2kmap)")
    mapping.add_argument("--no-mapping", action="store_true", help="write no mapping file")
    args = parser.parse_args(argv)
    if args.interval < 1:
        parser.error("--interval must be at least 1 second: the sensors of one tick are staggered over 240 ms")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    ticks = math.ceil(args.duration / args.interval) if args.duration else (args.ticks or DEFAULT_TICKS)
    plan = RecordingPlan(ticks=ticks, interval_s=args.interval, seed=args.seed, interfaces=args.interfaces,
                         start_ms=args.start_ms)
    target = args.output
    try:
        summary = write_recording(target, plan)
        print(f"wrote {target}: {summary.messages} messages, {summary.size} bytes, {ticks} ticks of "
              f"{args.interval:g} s, {summary.encoding_paths} encoding paths, "
              f"{utc_text(summary.first_timestamp_ms)} to {utc_text(summary.last_timestamp_ms)}")
        if not args.no_mapping:
            target = args.mapping or os.path.splitext(args.output)[0] + ".l2kmap"
            print(f"wrote {target}: {write_mapping(target, plan)} mapped encoding paths")
    except OSError as e:
        print(f"ixo-gen-recording: cannot write {target}: {e.strerror}", file=sys.stderr)
        return 1
    return 0
