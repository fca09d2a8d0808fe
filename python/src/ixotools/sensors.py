"""Models of the sensors a router streams, for synthetic recordings.

Each model owns one encoding path and its own random stream, keeps the state
of its instances between samples (counters only grow, gauges wander, some
instances vanish and come back) and returns each sample as plain rows of Leaf
and Container tuples; the generator turns them into telemetry messages. The
models know the recording's length up front so that the instances that come
and go are placed inside it.

Planted anomalies (traffic bursts, counter resets, memory climbs, frozen
readings) are switched on per instance through each model's own tables,
which the generator fills; they reuse the random draws of a normal sample
rather than make new ones, so that everything else in a recording stays as
it is without them.
"""
from __future__ import annotations

import random
from collections.abc import Iterator
from typing import Any, NamedTuple, Protocol


class Leaf(NamedTuple):
    name: str
    value: object
    kind: str  # value member of the field: "uint64", "uint32", "string", "double", "sint32", ...


class Container(NamedTuple):
    name: str
    children: list[Leaf | Container]


class Row(NamedTuple):
    keys: list[Leaf]                   # one per key
    content: list[Leaf | Container]


class SensorModel(Protocol):
    """What the generator asks of every model."""

    encoding_path: str
    every: int  # sampled at the ticks that are a multiple of this

    def sample(self, tick: int, interval_s: float) -> list[Row]: ...


def _grow(rng: random.Random, mean: float) -> int:
    """One sample's increment of a busy counter: the mean, give or take a fifth."""
    return int(mean * rng.uniform(0.8, 1.2))


def _sometimes(rng: random.Random, chance: float, most: int) -> int:
    """Increment of a rare-event counter (errors, drops): usually nothing."""
    return rng.randint(1, most) if rng.random() < chance else 0


def _wander(rng: random.Random, value: int, low: int, high: int, step: int) -> int:
    """Next value of a gauge that drifts inside [low, high]."""
    return min(high, max(low, value + rng.randint(-step, step)))


def _absent_window(rng: random.Random, ticks: int) -> range:
    """Ticks during which an instance is missing: starts in the first half,
    lasts a tenth to a quarter of the recording."""
    start = rng.randint(ticks // 4, max(ticks // 4, ticks // 2))
    length = rng.randint(max(2, ticks // 10), max(3, ticks // 4))
    return range(start, start + length)


class InterfaceCounters:
    """Per-interface traffic counters keyed by interface-name. About one in
    eight interfaces goes away for a while and comes back with cleared
    counters; a few sub-interfaces are configured part way through.

    bursts: interface name -> (ticks, factor): received traffic, and the input
    rate gauges, multiplied by factor at those ticks. resets: interface name
    -> (tick, counter name): that counter restarts from zero at that tick."""

    encoding_path = "netos-ifmgr-oper:interfaces/interface/counters"
    every = 1

    def __init__(self, seed: int, ticks: int, interfaces: int):
        self.rng = random.Random(f"{seed}:interfaces")
        rng = self.rng
        self.ports = []
        for i in range(interfaces):
            self.ports.append(self._port(f"ethernet0/{i // 16}/{i % 16}", range(0)))
        for port in rng.sample(self.ports, len(self.ports) // 8):
            port["absent"] = _absent_window(rng, ticks)
        for i in range(max(1, interfaces // 12)):
            parent = self.ports[rng.randrange(interfaces)]["name"]
            configured_at = rng.randint(ticks // 3, 2 * ticks // 3 + 1)
            self.ports.append(self._port(f"{parent}.{100 + i}", range(configured_at)))
        self.bursts: dict[str, tuple[range, int]] = {}
        self.resets: dict[str, tuple[int, str]] = {}

    def steady_ports(self) -> list[dict[str, Any]]:
        """The interfaces present at every tick, which never come back cleared."""
        return [port for port in self.ports if not port["absent"]]

    def _port(self, name: str, absent: range) -> dict[str, Any]:
        rng = self.rng
        return {"name": name, "absent": absent, "pps": rng.lognormvariate(7, 1.5),
                "packet_size": rng.choice([128, 256, 512, 900, 1200, 1400]),
                "mtu": rng.choice([1514, 9216]), "counters": None}

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        rows: list[Row] = []
        for port in self.ports:
            if tick in port["absent"]:
                port["counters"] = None  # it comes back cleared
                continue
            counters = port["counters"]
            if counters is None:
                counters = port["counters"] = dict.fromkeys(self._counter_names(), 0)
                counters["carrier-transitions"] = 1
            reset_tick, reset_counter = self.resets.get(port["name"], (-1, ""))
            if tick == reset_tick:
                counters[reset_counter] = 0
            burst_ticks, factor = self.bursts.get(port["name"], (range(0), 1))
            factor = factor if tick in burst_ticks else 1
            self._advance(port, counters, interval_s, factor)
            rows.append(self._row(port, counters, factor))
        return rows

    @staticmethod
    def _counter_names() -> Iterator[str]:
        for direction in ("rx", "tx"):
            for name in ("packets", "bytes", "unicast-packets", "multicast-packets", "broadcast-packets",
                         "errors", "drops", "pause-frames"):
                yield f"{direction}-{name}"
        yield from ("rx-crc-errors", "rx-runts", "rx-giants", "rx-overruns", "tx-underruns",
                    "carrier-transitions")

    def _advance(self, port: dict[str, Any], c: dict[str, int], interval_s: float, rx_factor: int = 1) -> None:
        rng = self.rng
        for direction, share in (("rx", 1.0), ("tx", 0.7)):
            packets = _grow(rng, port["pps"] * share * interval_s)
            if direction == "rx":
                packets *= rx_factor
            multicast = packets // 25
            broadcast = packets // 200
            c[f"{direction}-packets"] += packets
            c[f"{direction}-unicast-packets"] += packets - multicast - broadcast
            c[f"{direction}-multicast-packets"] += multicast
            c[f"{direction}-broadcast-packets"] += broadcast
            c[f"{direction}-bytes"] += _grow(rng, packets * port["packet_size"])
            c[f"{direction}-errors"] += _sometimes(rng, 0.02, 5)
            c[f"{direction}-drops"] += _sometimes(rng, 0.1, 40)
            c[f"{direction}-pause-frames"] += _sometimes(rng, 0.01, 200)
        crc = _sometimes(rng, 0.02, 3)
        c["rx-crc-errors"] += crc
        c["rx-errors"] += crc
        c["rx-runts"] += _sometimes(rng, 0.005, 2)
        c["rx-giants"] += _sometimes(rng, 0.005, 2)
        c["rx-overruns"] += _sometimes(rng, 0.01, 10)
        c["tx-underruns"] += _sometimes(rng, 0.005, 2)
        c["carrier-transitions"] += 2 if rng.random() < 0.002 else 0

    @staticmethod
    def _row(port: dict[str, Any], c: dict[str, int], rx_factor: int = 1) -> Row:
        pps = port["pps"]
        input_pps = pps * rx_factor
        def direction(prefix: str) -> Container:
            return Container(prefix, [Leaf(name[3:], value, "uint64") for name, value in c.items()
                                      if name.startswith(prefix + "-")])
        rates = Container("rates", [
            Leaf("input-packets-per-second", int(input_pps), "uint64"),
            Leaf("output-packets-per-second", int(pps * 0.7), "uint64"),
            Leaf("input-bits-per-second", int(input_pps * port["packet_size"] * 8), "uint64"),
            Leaf("output-bits-per-second", int(pps * 0.7 * port["packet_size"] * 8), "uint64"),
        ])
        return Row([Leaf("interface-name", port["name"], "string")], [
            Leaf("admin-state", "up", "string"),
            Leaf("oper-state", "up", "string"),
            Leaf("mtu", port["mtu"], "uint32"),
            Leaf("carrier-transitions", c["carrier-transitions"], "uint32"),
            direction("rx"), direction("tx"), rates,
        ])


NODES = ("rp0", "lc0", "lc1")
DAEMONS = ("ifmgr", "ribd", "fibmgr", "peerd", "snmpd", "sshd", "cfgmgr", "netconfd", "telemetryd",
           "lldpd", "ntpd", "syslogd", "aaad", "qosmgr", "aclmgr", "arpd", "ndpd", "bfdd", "ospfd", "isisd")


class _Processes:
    """The daemons of each node with their pids; a daemon restarts now and then
    under a new pid, which is why rows keyed by process-id are not worth
    tracking.

    climbs: (node, process name) -> (ticks, step): the heap grows by step kB
    at each of those ticks, on top of its usual wander."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.table: list[dict[str, Any]] = [
            {"node": node, "name": name, "pid": rng.randint(200, 30000), "cpu": rng.uniform(0.1, 8.0),
             "runtime": 0, "heap": rng.randint(2000, 400000)}
            for node in NODES for name in DAEMONS]
        self.tick = -1
        self.climbs: dict[tuple[str, str], tuple[range, int]] = {}

    def advance_to(self, tick: int, interval_s: float) -> None:
        """Moves the table to a tick; both process paths call it, the first one steps."""
        if tick <= self.tick:
            return
        self.tick = tick
        for p in self.table:
            if self.rng.random() < 0.003:
                p["pid"] = self.rng.randint(200, 30000)
            p["runtime"] += int(p["cpu"] * interval_s * 10)
            p["heap"] = _wander(self.rng, p["heap"], 1000, 2_000_000, 500)
            climb_ticks, step = self.climbs.get((p["node"], p["name"]), (range(0), 0))
            if tick in climb_ticks:
                p["heap"] += step


def _cpu_container(rng: random.Random, load: float) -> Container:
    return Container("cpu", [Leaf(window, int(load * rng.uniform(0.5, 1.5)), "uint32")
                             for window in ("one-minute", "five-minute", "fifteen-minute")])


class ProcessCpu:
    """Per-process CPU keyed by node, process-id and process-name, as devices
    send it. The engine drops rows with a process-id key, so this path makes no
    features: a replay shows it with zero."""

    encoding_path = "netos-procmgr-oper:process-cpu/nodes/node/processes/process"
    every = 1

    def __init__(self, seed: int, processes: _Processes):
        self.rng = random.Random(f"{seed}:process-cpu")
        self.processes = processes

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        self.processes.advance_to(tick, interval_s)
        return [Row([Leaf("node-name", p["node"], "string"), Leaf("process-id", p["pid"], "uint32"),
                     Leaf("process-name", p["name"], "string")],
                    [_cpu_container(self.rng, p["cpu"]), Leaf("total-runtime-ms", p["runtime"], "uint64")])
                for p in self.processes.table]


class ProcessMemory:
    """Per-process memory and CPU keyed by node and process-name; the pid is a
    plain leaf here, so a restart changes a value, not an identity."""

    encoding_path = "netos-procmgr-oper:process-memory/nodes/node/processes/process"
    every = 1

    def __init__(self, seed: int, processes: _Processes):
        self.rng = random.Random(f"{seed}:process-memory")
        self.processes = processes

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        self.processes.advance_to(tick, interval_s)
        return [Row([Leaf("node-name", p["node"], "string"), Leaf("process-name", p["name"], "string")], [
            Leaf("pid", p["pid"], "uint32"),
            Container("memory-kb", [Leaf("text", 1200 + len(p["name"]) * 64, "uint32"),
                                    Leaf("data", 4096, "uint32"), Leaf("stack", 136, "uint32"),
                                    Leaf("dynamic", p["heap"], "uint32")]),
            _cpu_container(self.rng, p["cpu"]),
        ]) for p in self.processes.table]


class MemorySummary:
    """Per-node memory summary: a few fixed sizes and gauges that move."""

    encoding_path = "netos-memory-oper:memory-summary/nodes/node/summary"
    every = 1
    GIB = 1 << 30

    def __init__(self, seed: int):
        self.rng = random.Random(f"{seed}:memory")
        self.nodes = {node: {"physical": 32 * self.GIB, "free": 18 * self.GIB, "cached": 3 * self.GIB,
                             "buffers": 200 << 20, "shared": 900 << 20} for node in NODES}

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        rows = []
        for node, m in self.nodes.items():
            m["free"] = _wander(self.rng, m["free"], 8 * self.GIB, 24 * self.GIB, 64 << 20)
            m["cached"] = _wander(self.rng, m["cached"], 1 * self.GIB, 6 * self.GIB, 16 << 20)
            m["buffers"] = _wander(self.rng, m["buffers"], 50 << 20, 500 << 20, 4 << 20)
            rows.append(Row([Leaf("node-name", node, "string")], [
                Leaf("page-size", 4096, "uint32"),
                Leaf("physical-memory", m["physical"], "uint64"),
                Leaf("free-physical-memory", m["free"], "uint64"),
                Leaf("shared-memory", m["shared"], "uint64"),
                Container("caches", [Leaf("cached", m["cached"], "uint64"),
                                     Leaf("buffers", m["buffers"], "uint64")]),
            ]))
        return rows


class RoutingPeers:
    """Routing-peer statistics, one row per neighbor and address family, keyed
    by instance and neighbor-address only: without afi and safi mapped to keys
    the rows of one neighbor share their identities. One peer drops out for a
    while and comes back with a fresh session."""

    encoding_path = "netos-routing-oper:routing/instances/instance/peers/peer/address-family"
    every = 1
    mapped_leaves = ("afi", "safi")
    FAMILIES = (("ipv4", "unicast"), ("ipv6", "unicast"), ("ipv4", "multicast"), ("l2vpn", "evpn"))

    def __init__(self, seed: int, ticks: int, peers: int = 12):
        self.rng = random.Random(f"{seed}:peers")
        rng = self.rng
        self.peers: list[dict[str, Any]] = []
        for i in range(peers):
            address = f"192.0.2.{i + 1}" if i % 3 else f"2001:db8::{i + 1:x}"
            families = self.FAMILIES[:rng.randint(1, len(self.FAMILIES))]
            self.peers.append({"instance": "default" if i < peers - 2 else "customer-a", "address": address,
                               "families": {f: self._session(rng) for f in families}, "absent": range(0)})
        rng.choice(self.peers)["absent"] = _absent_window(rng, ticks)

    @staticmethod
    def _session(rng: random.Random) -> dict[str, int]:
        return {"received": 0, "sent": 0, "updates-received": 0, "updates-sent": 0, "keepalives-received": 0,
                "keepalives-sent": 0, "prefixes": rng.randint(10, 50000)}

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        rows = []
        rng = self.rng
        for peer in self.peers:
            if tick in peer["absent"]:
                for family in peer["families"]:
                    peer["families"][family] = self._session(rng)
                continue
            for (afi, safi), s in peer["families"].items():
                keepalives = int(interval_s // 3)
                updates_in = _sometimes(rng, 0.4, 30)
                updates_out = _sometimes(rng, 0.2, 10)
                s["keepalives-received"] += keepalives
                s["keepalives-sent"] += keepalives
                s["updates-received"] += updates_in
                s["updates-sent"] += updates_out
                s["received"] += keepalives + updates_in
                s["sent"] += keepalives + updates_out
                s["prefixes"] = _wander(rng, s["prefixes"], 0, 1_000_000, 5)
                rows.append(Row([Leaf("instance-name", peer["instance"], "string"),
                                 Leaf("neighbor-address", peer["address"], "string")], [
                    Leaf("afi", afi, "string"),
                    Leaf("safi", safi, "string"),
                    Leaf("session-state", "established", "string"),
                    Container("messages", [Leaf(name, s[name], "uint64") for name in
                                           ("received", "sent", "updates-received", "updates-sent",
                                            "keepalives-received", "keepalives-sent")]),
                    Container("prefixes", [Leaf("accepted", s["prefixes"], "uint32"),
                                           Leaf("advertised", s["prefixes"] // 2, "uint32")]),
                ]))
        return rows


class EnvironmentSensors:
    """Temperatures and power readings as doubles, sampled every third tick;
    the engine makes features of them only with float_features set.

    freezes: (node, sensor name) -> ticks during which that reading repeats
    the value it had before them."""

    encoding_path = "netos-envmon-oper:environment/nodes/node/sensors/sensor"
    every = 3
    SENSORS = (("inlet-temperature", 24.0), ("outlet-temperature", 38.0), ("cpu-temperature", 55.0),
               ("power-draw-watts", 410.0))

    def __init__(self, seed: int):
        self.rng = random.Random(f"{seed}:environment")
        self.freezes: dict[tuple[str, str], range] = {}
        self.last: dict[tuple[str, str], float] = {}

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        rows = []
        for node in NODES:
            for name, base in self.SENSORS:
                value = round(base + self.rng.uniform(-2.0, 2.0), 2)
                if tick in self.freezes.get((node, name), ()):
                    value = self.last[node, name]
                self.last[node, name] = value
                rows.append(Row([Leaf("node-name", node, "string"), Leaf("sensor-name", name, "string")], [
                    Leaf("value", value, "double"),
                    Container("thresholds", [Leaf("minor", int(base * 1.5), "sint32"),
                                             Leaf("critical", int(base * 2), "sint32")]),
                    Leaf("status", "ok", "string"),
                ]))
        return rows


def device_models(seed: int, ticks: int, interfaces: int) -> list[SensorModel]:
    """Every sensor of the simulated device, in the order it sends them each tick."""
    processes = _Processes(random.Random(f"{seed}:processes"))
    return [InterfaceCounters(seed, ticks, interfaces), ProcessCpu(seed, processes), ProcessMemory(seed, processes),
            MemorySummary(seed), RoutingPeers(seed, ticks), EnvironmentSensors(seed)]
