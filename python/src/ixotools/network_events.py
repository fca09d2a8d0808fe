"""Network events planted in the quiet router, as a router shows them, with
their ground truth: an interface shut down and enabled, a BFD session down
and up, traffic moving between two interfaces, a process restarting (its
counters start again from 0), a memory leak and a frozen temperature.

Each anomaly's own row is its direct signal, what a detector must name (the
interface summary's counts for a shutdown, the BFD summary's for a session);
the other rows the event moves are listed as related. The events fall after
the first quarter of the recording, which is left for learning, in an order
drawn from the seed and spread evenly, each followed by GAP_S of quiet.
"""
from __future__ import annotations

import random
from collections.abc import Sequence
from dataclasses import dataclass

from .anomalies import NETWORK_KINDS, Anomaly, Related
from .router_models import VIEWS, NodeHealth, Router
from .sensors import SensorModel

__all__ = ["plant_network_events", "seconds_needed"]

# How long each kind lasts, in seconds of device time.
DURATION_S = {"interface-flap": 300, "session-flap": 180, "traffic-shift": 600, "reload": 0,
              "memory-leak": 1800, "frozen-gauge": 600}
GAP_S = 1800
SHIFT_SHARE = 0.5
LEAK_KB_PER_TICK = (20_000, 50_000)  # a process's heap otherwise wanders 200 kB a tick at most

STATS = "netos-statsd-oper:statistics/interfaces/interface"
SUMMARY = "netos-ifmgr-oper:interfaces/interface-summary/interface-type"
BRIEFS = "netos-ifmgr-oper:interfaces/interface-briefs/interface-brief"
BFD_SESSIONS = "netos-bfd-oper:bfd/session-details/session-detail"
BFD_SUMMARY = "netos-bfd-oper:bfd/summary/nodes/node"
PROCESSES = "netos-procmgr-oper:process-memory/nodes/node/processes/process"
HEALTH = "netos-platform-oper:platform/nodes/node/health"
RATES = f"{STATS}/latest/data-rate"
SUMMARY_COUNTS = ("up-interfaces", "down-interfaces", "admin-down-interfaces")
TRAFFIC = ("packets-received", "bytes-received", "packets-sent", "bytes-sent")
IDLE_CLOCKS = ("seconds-since-packet-received", "seconds-since-packet-sent")  # a shut port's start counting


def _view_path(view: str) -> str:
    return f"{STATS}/{view}/generic-counters"


def seconds_needed(kinds: Sequence[str]) -> float:
    """Device time a recording needs to hold these events after its first quarter."""
    return 4 / 3 * sum(DURATION_S[kind] + GAP_S for kind in kinds)


@dataclass(frozen=True)
class _Stamps:
    """Message timestamps of a path's samples."""

    start_ms: int
    interval_ms: int
    slots: dict[str, int]
    stagger_ms: int

    def at(self, path: str, tick: int) -> int:
        return self.start_ms + tick * self.interval_ms + self.slots[path] * self.stagger_ms


def _port_rows(name: str, leaf_paths: Sequence[str], counts: bool) -> list[Related]:
    keys = {"interface-name": name}
    return [Related(_view_path(view), keys, tuple(leaf_paths), counts) for view in VIEWS]


def plant_network_events(router: Router, models: Sequence[SensorModel], kinds: Sequence[str], ticks: int,
                         stagger_ms: int) -> list[Anomaly]:
    """Switches the events on in the router's tables and returns their ground
    truth, in time order. Raises ValueError when the recording is too short."""
    unknown = [k for k in kinds if k not in NETWORK_KINDS]
    if unknown:
        raise ValueError(f"unknown network event {', '.join(unknown)}; the kinds are {', '.join(NETWORK_KINDS)}")
    kinds = [k for k in NETWORK_KINDS if k in kinds]
    if not kinds:
        return []
    interval_s = router.interval_s
    if ticks * interval_s < seconds_needed(kinds):
        raise ValueError(f"{', '.join(kinds)} need at least {seconds_needed(kinds):.0f} s of recording, this one "
                         f"has {ticks * interval_s:.0f} s")
    rng = random.Random(f"{router.seed}:network-events")
    stamps = _Stamps(router.start_s * 1000, int(interval_s * 1000),
                     {m.encoding_path: slot for slot, m in enumerate(models)}, stagger_ms)
    first = ticks // 4
    spacing = (ticks - first) // len(kinds)
    order = rng.sample(kinds, len(kinds))
    starts = {kind: first + i * spacing + spacing // 4 for i, kind in enumerate(order)}
    # The interfaces an event shuts or shifts carry no BFD session, so that
    # each event moves only the rows its truth names.
    with_sessions = {s.interface for s in router.sessions}
    busy = [p for p in router.ports if p.use == "busy" and p.pps * interval_s >= 100 and p.name not in with_sessions]
    if len(busy) < 3 or not router.sessions:
        raise ValueError("the router has too few busy interfaces for the network events: give it more interfaces")
    truth: list[Anomaly] = []
    # Targets drawn in the fixed order of NETWORK_KINDS, so that the order
    # of the events does not move them.
    shut, source, target = rng.sample(busy, 3)
    for kind in kinds:
        start = starts[kind]
        length = max(1, round(DURATION_S[kind] / interval_s))
        end = start + length
        if kind == "interface-flap":
            router.shut[shut.name] = range(start, end)
            related = (Related(SUMMARY, {"interface-type": "ethernet"}, SUMMARY_COUNTS, counts=True),
                       *_port_rows(shut.name, TRAFFIC + IDLE_CLOCKS, counts=False),
                       Related(RATES, {"interface-name": shut.name},
                               ("input-data-rate", "output-data-rate", "input-packet-rate", "output-packet-rate"),
                               counts=False),
                       Related(BRIEFS, {"interface-name": shut.name}, ("state-code",), counts=False))
            for step, (at, last) in (("shut down", (start, end - 1)), ("enabled", (end, end))):
                truth.append(Anomaly(
                    "interface-shutdown" if step == "shut down" else "interface-enable",
                    stamps.at(SUMMARY, at), stamps.at(SUMMARY, last), SUMMARY, {"interface-type": "all-types"},
                    SUMMARY_COUNTS, f"{shut.name} {step}: the interface summary's up and down counts step",
                    SUMMARY_COUNTS, related))
        elif kind == "session-flap":
            index = rng.randrange(len(router.sessions))
            session = router.sessions[index]
            router.session_down[index] = range(start, end)
            counts = ("sessions-up", "sessions-down")
            related = (Related(BFD_SESSIONS, {"interface-name": session.interface,
                                              "destination-address": session.address},
                               ("state-code", "session-uptime-seconds", "last-state-change-time",
                                "statistics__packets-received", "statistics__packets-sent"), counts=False),)
            for step, (at, last) in (("down", (start, end - 1)), ("up", (end, end))):
                truth.append(Anomaly(
                    f"session-{step}", stamps.at(BFD_SUMMARY, at), stamps.at(BFD_SUMMARY, last), BFD_SUMMARY,
                    {"node-name": "rp0"}, counts,
                    f"BFD session to {session.address} on {session.interface} {step}: the BFD summary's "
                    f"session counts step", counts, related))
        elif kind == "traffic-shift":
            router.shift[source.name, target.name] = (range(start, end), SHIFT_SHARE)
            rates = ("input-data-rate", "input-packet-rate", "output-data-rate", "output-packet-rate")
            related = (Related(RATES, {"interface-name": target.name}, rates, counts=True),
                       *_port_rows(source.name, TRAFFIC, counts=True), *_port_rows(target.name, TRAFFIC, counts=True))
            truth.append(Anomaly(
                "traffic-shift", stamps.at(RATES, start), stamps.at(RATES, end - 1), RATES,
                {"interface-name": source.name}, rates,
                f"{SHIFT_SHARE:.0%} of {source.name}'s traffic moves to {target.name} for {length} samples",
                rates, related))
        elif kind == "reload":
            process = rng.choice(router.processes)
            router.restart[process.node, process.name] = start
            keys = {"node-name": process.node, "process-name": process.name}
            truth.append(Anomaly(
                "counter-reset", stamps.at(PROCESSES, start), stamps.at(PROCESSES, start), PROCESSES, keys,
                ("messages-handled",), f"{process.name} on {process.node} restarts: its messages-handled count "
                                       f"starts again from 0 and its uptime falls",
                ("messages-handled",), (Related(PROCESSES, keys, ("uptime-seconds",), counts=True),
                                        Related(PROCESSES, keys, ("pid",), counts=False))))
        elif kind == "memory-leak":
            process = rng.choice(router.processes)
            step_kb = rng.randint(*LEAK_KB_PER_TICK)
            router.leak[process.node, process.name] = (range(start, end), step_kb)
            truth.append(Anomaly(
                "memory-leak", stamps.at(PROCESSES, start), stamps.at(PROCESSES, end - 1), PROCESSES,
                {"node-name": process.node, "process-name": process.name}, ("dynamic-kb",),
                f"dynamic memory of {process.name} on {process.node} climbs {step_kb} kB per sample for "
                f"{length} samples", ("dynamic-kb",)))
        elif kind == "frozen-gauge":
            node = rng.choice(("rp0", "lc0", "lc1"))
            sensor = rng.choice(NodeHealth.WANDERING)[0]
            router.freeze[node, sensor] = range(start, end)
            truth.append(Anomaly(
                "freeze", stamps.at(HEALTH, start), stamps.at(HEALTH, end - 1), HEALTH, {"node-name": node},
                (sensor,), f"{sensor} on {node} repeats its last reading for {length} samples",
                (f"sensors__{sensor}",)))
    return sorted(truth, key=lambda a: a.start_ms)
