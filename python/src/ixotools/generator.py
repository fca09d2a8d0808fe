"""Synthetic telemetry recordings: runs the device models of sensors.py tick by
tick and writes what they sample as a recorded stream, together with the
leaf-to-key mapping file that suits it.

Every tick each sensor due that tick is sampled once, 40 milliseconds after
the one before it (as a device staggers its collections), under a new
collection id; a large table is split over several messages that share the
collection id and timestamp, as devices do. The same seed gives the same bytes.

Anomalies with known ground truth can be planted in the second half of a
recording (a traffic burst, a process memory climb, a counter reset, a frozen
sensor reading), each on one instance, placed from the seed and kept apart
from one another and from the end; a recording without them is the same as
before they existed, byte for byte.

The quiet-router profile records another device instead: router_models'
few hundred mostly idle interfaces, a day long by default, with
network_events' events planted on request. Its messages are written as wire
bytes by telemetry_wire, as a day of it is too many leaves for the protobuf
classes.
"""
import argparse
import math
import os
import random
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO, Protocol, TypeVar

from .anomalies import KINDS, NETWORK_KINDS, Anomaly, write_truth
from .network_events import plant_network_events, seconds_needed
from .recording_files import mapping_beside
from .router_models import Router, quiet_router_models
from .sensors import (
    NODES,
    Container,
    EnvironmentSensors,
    InterfaceCounters,
    Leaf,
    ProcessMemory,
    Row,
    SensorModel,
    device_models,
)
from .tap import write_block
from .telemetry_messages import Telemetry, TelemetryField
from .telemetry_wire import MessageEncoder
from .timetext import utc_text

START_MS = 1_700_000_000_000
SENSOR_STAGGER_MS = 40
ROWS_PER_MESSAGE = 16
FIRST_COLLECTION_ID = 1000
NODE_ID = "sim-router-1"
SUBSCRIPTION_ID = "ixo-sim"
DEFAULT_TICKS = 60
PROFILES = ("device", "quiet-router")
QUIET_DEFAULT_S = 86_400
QUIET_DEFAULT_INTERFACES = 200

# Anomaly shapes, in ticks. Each one is kept GAP_TICKS clean ticks away from
# the next one and from the end of the recording. They last as long as a
# detector sampling every 30 s needs to see them: a burst spans at least one
# round, a climb and a freeze several.
BURST_TICKS = 3
BURST_FACTOR = 20
CLIMB_TICKS = 30
CLIMB_STEP_KB = (8_000, 20_000)  # per tick; the heap otherwise wanders by 500 kB at most
FREEZE_SAMPLES = 20
GAP_TICKS = 30
RESET_COUNTERS = ("rx-packets", "rx-bytes", "tx-packets", "tx-bytes")


@dataclass(frozen=True)
class RecordingPlan:
    ticks: int = DEFAULT_TICKS
    interval_s: float = 10.0
    seed: int = 1
    interfaces: int = 48
    start_ms: int = START_MS
    anomalies: tuple[str, ...] = ()  # kinds of anomalies.KINDS (NETWORK_KINDS for the quiet router) to plant
    profile: str = "device"          # one of PROFILES


class _Fields(Protocol):
    """A message's repeated fields, as protobuf hands them out."""

    def add(self, **members: Any) -> TelemetryField: ...


def _fill(fields: _Fields, nodes: Sequence[Leaf | Container]) -> None:
    for n in nodes:
        if isinstance(n, Container):
            _fill(fields.add(name=n.name).fields, n.children)
        else:
            fields.add(**{"name": n.name, f"{n.kind}_value": n.value})


def _message(encoding_path: str, rows: Sequence[Row], timestamp_ms: int, collection_id: int) -> Telemetry:
    m = Telemetry(node_id_str=NODE_ID, subscription_id_str=SUBSCRIPTION_ID, encoding_path=encoding_path,
                  collection_id=collection_id, collection_start_time=timestamp_ms, msg_timestamp=timestamp_ms,
                  collection_end_time=timestamp_ms + 5)
    for row in rows:
        field = m.data_gpbkv.add(timestamp=timestamp_ms)
        _fill(field.fields.add(name="keys").fields, row.keys)
        _fill(field.fields.add(name="content").fields, row.content)
    return m


def _reserved_ticks(kind: str) -> int:
    """Ticks an anomaly of a kind takes up; a freeze also needs room to start
    on a tick at which its sensor is sampled."""
    if kind == "burst":
        return BURST_TICKS
    if kind == "memory-climb":
        return CLIMB_TICKS
    if kind == "counter-reset":
        return 1
    if kind == "freeze":
        every = EnvironmentSensors.every
        return (FREEZE_SAMPLES - 1) * every + 1 + (every - 1)
    raise ValueError(f"unknown anomaly kind {kind!r}; the kinds are {', '.join(KINDS)}")


def ticks_needed(kinds: Sequence[str]) -> int:
    """The shortest recording whose second half holds these anomalies."""
    if not kinds:
        return 1
    # the second half has ceil(ticks / 2) ticks and ends with GAP_TICKS clean ones
    half = sum(map(_reserved_ticks, kinds)) + GAP_TICKS * len(kinds)
    return 2 * half - 1


BURST_LEAF_PATHS = ("rx__packets", "rx__bytes", "rx__unicast-packets", "rx__multicast-packets",
                    "rx__broadcast-packets", "rates__input-packets-per-second", "rates__input-bits-per-second")
# The least a port on which a burst or a reset is planted receives per tick:
# with 200 packets even the broadcast share (one in 200) moves at every tick,
# so each counter the truth names shows the anomaly.
BUSY_PACKETS_PER_TICK = 200


def _busy_port(rng: random.Random, ports: list[dict[str, Any]], interval_s: float,
               avoid: set[str]) -> dict[str, Any]:
    """A port of steady, busy traffic, other than those in avoid when there is one."""
    # 0.8: the smallest share of the mean that one tick draws
    busy = [p for p in ports if 0.8 * p["pps"] * interval_s >= BUSY_PACKETS_PER_TICK and p["pps"] >= 1]
    if not busy:
        raise ValueError(f"no interface receives {BUSY_PACKETS_PER_TICK} packets per tick throughout, as a burst "
                         f"or a counter reset needs; try another seed, more interfaces or a longer interval")
    return rng.choice([p for p in busy if p["name"] not in avoid] or busy)


def plant_anomalies(models: list[SensorModel], plan: RecordingPlan) -> list[Anomaly]:
    """Switches the plan's anomalies on in the models (as device_models made
    them for this plan) and returns their ground truth, in time order.

    Each anomaly gets a place in the second half of the recording: the kinds
    in an order drawn from the seed, GAP_TICKS clean ticks after each, and the
    ticks to spare spread before, between and after them, half evenly (so that
    a long recording keeps them far apart) and half at random."""
    kinds = [kind for kind in KINDS if kind in plan.anomalies]
    for kind in plan.anomalies:
        _reserved_ticks(kind)  # refuses an unknown kind
    if not kinds:
        return []
    if plan.ticks < ticks_needed(kinds):
        raise ValueError(f"{', '.join(kinds)} need a recording of at least {ticks_needed(kinds)} ticks, "
                         f"this one has {plan.ticks}")
    rng = random.Random(f"{plan.seed}:anomalies")
    first = plan.ticks // 2
    spare = plan.ticks - first - (sum(map(_reserved_ticks, kinds)) + GAP_TICKS * len(kinds))
    order = rng.sample(kinds, len(kinds))
    even = spare // 2 // (len(kinds) + 1)
    cuts = sorted(rng.randint(0, spare - even * (len(kinds) + 1)) for _ in order)
    starts = {}
    tick = first
    for kind, cut, previous in zip(order, cuts, [0, *cuts[:-1]], strict=True):
        tick += even + cut - previous
        starts[kind] = tick
        tick += _reserved_ticks(kind) + GAP_TICKS

    interval_ms = int(plan.interval_s * 1000)
    slots = {type(model): slot for slot, model in enumerate(models)}

    def stamp(model_type: type, at_tick: int) -> int:
        return plan.start_ms + at_tick * interval_ms + slots[model_type] * SENSOR_STAGGER_MS

    interfaces = next(m for m in models if isinstance(m, InterfaceCounters))
    memory = next(m for m in models if isinstance(m, ProcessMemory))
    environment = next(m for m in models if isinstance(m, EnvironmentSensors))
    truth = []
    used_ports: set[str] = set()
    # Targets are drawn in the fixed order of KINDS, so that where one kind
    # lands does not move the others' targets.
    for kind in kinds:
        start = starts[kind]
        if kind == "burst":
            port = _busy_port(rng, interfaces.steady_ports(), plan.interval_s, used_ports)
            used_ports.add(port["name"])
            ticks = range(start, start + BURST_TICKS)
            interfaces.bursts[port["name"]] = (ticks, BURST_FACTOR)
            leaf_paths = BURST_LEAF_PATHS
            truth.append(Anomaly(
                kind, stamp(InterfaceCounters, ticks[0]), stamp(InterfaceCounters, ticks[-1]),
                interfaces.encoding_path, {"interface-name": port["name"]},
                tuple(p.rsplit("__", 1)[-1] for p in leaf_paths),
                f"received traffic on {port['name']} {BURST_FACTOR} times its usual rate for {len(ticks)} samples",
                leaf_paths))
        elif kind == "counter-reset":
            port = _busy_port(rng, interfaces.steady_ports(), plan.interval_s, used_ports)
            used_ports.add(port["name"])
            counter = rng.choice(RESET_COUNTERS)
            interfaces.resets[port["name"]] = (start, counter)
            leaf_path = counter.replace("-", "__", 1)
            truth.append(Anomaly(
                kind, stamp(InterfaceCounters, start), stamp(InterfaceCounters, start),
                interfaces.encoding_path, {"interface-name": port["name"]}, (leaf_path.split("__", 1)[1],),
                f"{counter} of {port['name']} resets to zero and counts on from there", (leaf_path,)))
        elif kind == "memory-climb":
            process = rng.choice(memory.processes.table)
            node, name = str(process["node"]), str(process["name"])
            step = rng.randint(*CLIMB_STEP_KB)
            ticks = range(start, start + CLIMB_TICKS)
            memory.processes.climbs[node, name] = (ticks, step)
            truth.append(Anomaly(
                kind, stamp(ProcessMemory, ticks[0]), stamp(ProcessMemory, ticks[-1]),
                memory.encoding_path, {"node-name": node, "process-name": name}, ("dynamic",),
                f"dynamic memory of {name} on {node} climbs {step} kB per sample for {len(ticks)} samples",
                ("memory-kb__dynamic",)))
        elif kind == "freeze":
            node = rng.choice(NODES)
            sensor = rng.choice(EnvironmentSensors.SENSORS)[0]
            every = EnvironmentSensors.every
            first_sample = -(-start // every) * every
            last_sample = first_sample + (FREEZE_SAMPLES - 1) * every
            environment.freezes[node, sensor] = range(first_sample, last_sample + 1)
            truth.append(Anomaly(
                kind, stamp(EnvironmentSensors, first_sample), stamp(EnvironmentSensors, last_sample),
                environment.encoding_path, {"node-name": node, "sensor-name": sensor}, ("value",),
                f"{sensor} on {node} repeats its last reading for {FREEZE_SAMPLES} samples (a double: a "
                f"feature with float_features on)", ("value",)))
    return sorted(truth, key=lambda a: a.start_ms)


def _planted_models(plan: RecordingPlan) -> tuple[list[SensorModel], list[Anomaly]]:
    models = device_models(plan.seed, plan.ticks, plan.interfaces)
    return models, plant_anomalies(models, plan)


def _quiet_router(plan: RecordingPlan) -> tuple[list[SensorModel], list[Anomaly]]:
    router = Router(plan.seed, plan.interfaces, plan.interval_s, plan.start_ms)
    models = quiet_router_models(router)
    return models, plant_network_events(router, models, plan.anomalies, plan.ticks, SENSOR_STAGGER_MS)


def planted_anomalies(plan: RecordingPlan) -> list[Anomaly]:
    """The ground truth of the anomalies the plan's recording holds."""
    return (_quiet_router(plan) if plan.profile == "quiet-router" else _planted_models(plan))[1]


def _quiet_router_payloads(plan: RecordingPlan) -> Iterator[tuple[bytes, int, str]]:
    """The quiet router's messages as wire bytes, with their timestamps and paths."""
    models, _ = _quiet_router(plan)
    encoder = MessageEncoder(NODE_ID, SUBSCRIPTION_ID)
    interval_ms = int(plan.interval_s * 1000)
    collection_id = FIRST_COLLECTION_ID
    for tick in range(plan.ticks):
        encoder.next_tick()
        for slot, model in enumerate(models):
            rows = model.sample(tick, plan.interval_s)
            timestamp_ms = plan.start_ms + tick * interval_ms + slot * SENSOR_STAGGER_MS
            collection_id += 1
            for first in range(0, len(rows), ROWS_PER_MESSAGE):
                payload = encoder.message(model.encoding_path, rows[first:first + ROWS_PER_MESSAGE], timestamp_ms,
                                          collection_id)
                yield payload, timestamp_ms, model.encoding_path


def generate_payloads(plan: RecordingPlan) -> Iterator[tuple[bytes, int, str]]:
    """Every message of the plan's recording as bytes, with its timestamp and encoding path."""
    if plan.profile == "quiet-router":
        yield from _quiet_router_payloads(plan)
        return
    for m in generate_messages(plan):
        yield m.SerializeToString(), m.msg_timestamp, m.encoding_path


def generate_messages(plan: RecordingPlan) -> Iterator[Telemetry]:
    """The messages of a recording, in the order the device sends them."""
    models, _ = _planted_models(plan)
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


def mapping_lines(plan: RecordingPlan) -> list[str]:
    """Lines of the leaf-to-key mapping file: an encoding path, then its leaves
    that identify rows, "|"-separated. The quiet router maps none."""
    if plan.profile == "quiet-router":
        return []
    return ["|".join((model.encoding_path, *model.mapped_leaves)) + "\n"
            for model in device_models(plan.seed, plan.ticks, plan.interfaces) if hasattr(model, "mapped_leaves")]


@dataclass
class RecordingSummary:
    messages: int = 0
    size: int = 0
    first_timestamp_ms: int = 0
    last_timestamp_ms: int = 0
    encoding_paths: int = 0


def _replace_atomically(path: str, write: Callable[[BinaryIO], object]) -> None:
    """Writes through a side file so that an interrupted run leaves no partial file under the real name."""
    partial = path + ".partial"
    with open(partial, "wb") as out:
        write(out)
    os.replace(partial, path)


def write_recording(path: str, plan: RecordingPlan) -> RecordingSummary:
    summary = RecordingSummary()
    paths: set[str] = set()

    def write(out: BinaryIO) -> None:
        for payload, timestamp_ms, encoding_path in generate_payloads(plan):
            summary.size += write_block(out, payload)
            if not summary.messages:
                summary.first_timestamp_ms = timestamp_ms
            summary.messages += 1
            summary.last_timestamp_ms = timestamp_ms
            paths.add(encoding_path)

    _replace_atomically(path, write)
    summary.encoding_paths = len(paths)
    return summary


def write_mapping(path: str, plan: RecordingPlan) -> int:
    """Writes the mapping file; returns the number of encoding paths it maps."""
    lines = mapping_lines(plan)
    _replace_atomically(path, lambda out: out.write("".join(lines).encode()))
    return len(lines)


Number = TypeVar("Number", int, float)


def _positive(kind: type[Number]) -> Callable[[str], Number]:
    def parse(text: str) -> Number:
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be above 0: {text}")
        return value
    parse.__name__ = kind.__name__
    return parse


def _anomaly_kinds(text: str, kinds: tuple[str, ...]) -> tuple[str, ...]:
    """The kinds a --anomalies text names, of those the profile plants."""
    words = [w.strip() for w in text.split(",") if w.strip()]
    if words == ["all"]:
        return kinds
    if words == ["none"]:
        return ()
    unknown = [w for w in words if w not in kinds]
    if unknown or not words:
        raise ValueError(f"unknown anomaly kind {', '.join(unknown) or repr(text)}; expected a comma-separated "
                         f"list of {', '.join(kinds)}, or all, or none")
    return tuple(kind for kind in kinds if kind in words)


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
    parser.add_argument("--profile", choices=PROFILES, default="device",
                        help="the device to simulate: the default device, or quiet-router: a day (by default) of a "
                             "router with a few hundred mostly idle interfaces, BFD sessions, routing neighbours "
                             "and the same interface statistics on several paths, and no anomaly unless asked")
    parser.add_argument("--interfaces", type=_positive(int),
                        help=f"physical interfaces (default 48; {QUIET_DEFAULT_INTERFACES} for the quiet router)")
    parser.add_argument("--start-ms", type=_positive(int), default=START_MS,
                        help="timestamp of the first tick, in milliseconds since the epoch")
    mapping = parser.add_mutually_exclusive_group()
    mapping.add_argument("--mapping", metavar="FILE",
                         help="where to write the leaf-to-key mapping (default: the output path with suffix .l2kmap)")
    mapping.add_argument("--no-mapping", action="store_true", help="write no mapping file")
    parser.add_argument("--anomalies", metavar="KINDS",
                        help=f"plant anomalies in the second half of the recording: a comma-separated list of "
                             f"{', '.join(KINDS)} (for the quiet router, network events after its first quarter: "
                             f"{', '.join(NETWORK_KINDS)}), or all, or none; their ground truth goes to a JSON "
                             f"file (default: no anomalies and no truth file)")
    parser.add_argument("--truth", metavar="FILE",
                        help="where to write the ground truth (default: the output path with .truth.json "
                             "appended); given alone, it writes a truth file without anomalies")
    args = parser.parse_args(argv)
    if args.interval < 1:
        parser.error("--interval must be at least 1 second: the sensors of one tick are staggered over 240 ms")
    quiet = args.profile == "quiet-router"
    duration = args.duration or (QUIET_DEFAULT_S if quiet and not args.ticks else None)
    args.ticks = math.ceil(duration / args.interval) if duration else (args.ticks or DEFAULT_TICKS)
    args.interfaces = args.interfaces or (QUIET_DEFAULT_INTERFACES if quiet else 48)
    args.write_truth = args.anomalies is not None or args.truth is not None
    try:
        args.anomalies = _anomaly_kinds(args.anomalies, NETWORK_KINDS if quiet else KINDS) if args.anomalies else ()
    except ValueError as e:
        parser.error(f"--anomalies: {e}")
    needed = math.ceil(seconds_needed(args.anomalies) / args.interval) if quiet else ticks_needed(args.anomalies)
    if args.ticks < needed:
        parser.error(f"--anomalies {','.join(args.anomalies)} needs at least {needed} ticks, "
                     f"the recording has {args.ticks}")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    ticks = args.ticks
    plan = RecordingPlan(ticks=ticks, interval_s=args.interval, seed=args.seed, interfaces=args.interfaces,
                         start_ms=args.start_ms, anomalies=args.anomalies, profile=args.profile)
    try:
        truth = planted_anomalies(plan)
    except ValueError as e:
        print(f"ixo-gen-recording: {e}", file=sys.stderr)
        return 2
    target = args.output
    try:
        summary = write_recording(target, plan)
        print(f"wrote {target}: {summary.messages} messages, {summary.size} bytes, {ticks} ticks of "
              f"{args.interval:g} s, {summary.encoding_paths} encoding paths, "
              f"{utc_text(summary.first_timestamp_ms)} to {utc_text(summary.last_timestamp_ms)}")
        if not args.no_mapping:
            target = args.mapping or mapping_beside(args.output)
            print(f"wrote {target}: {write_mapping(target, plan)} mapped encoding paths")
        if args.write_truth:
            target = args.truth or args.output + ".truth.json"
            write_truth(target, args.output, plan.interval_s, truth)
            kinds = ", ".join(f"{a.kind} at {utc_text(a.start_ms)}" for a in truth)
            print(f"wrote {target}: {len(truth)} anomalies{': ' + kinds if kinds else ''}")
    except OSError as e:
        print(f"ixo-gen-recording: cannot write {target}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
