"""Models of a quiet production router, for long recordings a detector must
stay silent on: most ports idle or nearly so, error counters at 0 for hours,
rates that sit at small constants, gauges of elapsed time, timestamp leaves,
states and enumerations, and the same statistics published on several
paths. Busy ports carry traffic with a daily shape.

The models share one Router: the state of its ports, BFD sessions, routing
neighbours and processes, moved once per tick by the first model sampled,
so that every path (the per-interface views, the briefs, the summary) shows
the same device. Network events are switched on through the Router's
tables, which network_events.py fills; like sensors.py's anomalies they
reuse the draws of a normal tick, so a recording differs from the quiet one
only where an event acts.

A row's content list is built anew only when one of its values changed and
shared by every path that shows it, so the wire encoder (telemetry_wire)
encodes it once.
"""
from __future__ import annotations

import math
import random
from abc import ABC, abstractmethod
from collections.abc import Callable
from dataclasses import dataclass, field

from .sensors import Container, Leaf, Row, SensorModel, _sometimes, _wander

__all__ = ["VIEWS", "Router", "quiet_router_models"]

PREFIX = "netos-"
VIEWS = ("plain", "cache", "latest", "total")  # cache shows the sample before
NODES = ("rp0", "lc0", "lc1")
PROCESSES = ("ifmgr", "bfdd", "bgpd", "ribd", "fibmgr", "statsd", "telemetryd", "lldpd", "aaad", "netconfd")
DAY_S = 86_400
RARE_CHANCE = 2e-5   # per tick per error counter of a used port: one increment in a few days at 10 s
BFD_TX_PER_S = 3     # BFD packets each way per second of an up session
KEEPALIVE_S = 60     # routing keep-alives, sent and received


@dataclass
class Port:
    name: str
    use: str                    # "busy", "light" or "idle"
    oper_up: bool
    admin_up: bool = True
    configured_up: bool = True  # its admin state when no event shuts it
    pps: float = 0.0            # received packets per second at the daily mean
    phase_s: int = 0            # where the port's daily peak falls
    packet_size: int = 512
    bandwidth_kbps: int = 10_000_000
    counters: dict[str, int] = field(default_factory=dict)
    since_rx_s: int = 0
    since_tx_s: int = 0
    rates: tuple[int, int, int, int] = (0, 0, 0, 0)  # data in, data out (kbit/s), packets in, out (per s)
    content: list[Leaf | Container] = field(default_factory=list)   # this tick's view row
    shown: list[Leaf | Container] = field(default_factory=list)     # the previous tick's
    rate_content: list[Leaf | Container] = field(default_factory=list)
    brief: list[Leaf | Container] = field(default_factory=list)

    @property
    def state(self) -> str:
        return "admin-down" if not self.admin_up else "up" if self.oper_up else "down"


COUNTERS = ("packets-received", "bytes-received", "packets-sent", "bytes-sent", "multicast-packets-received",
            "broadcast-packets-received", "input-drops", "output-drops", "input-errors", "output-errors",
            "crc-errors", "carrier-transitions")
RARE_COUNTERS = ("input-drops", "output-drops", "input-errors", "output-errors", "crc-errors")


@dataclass
class Session:
    interface: str
    address: str
    discriminator: int
    up: bool = True
    uptime_s: int = 0
    changed_s: int = 0          # epoch seconds of the last state change
    packets_in: int = 0
    packets_out: int = 0


@dataclass
class Neighbor:
    address: str
    remote_as: int
    prefixes: int
    established_s: int
    received: int = 0
    sent: int = 0
    updates: int = 0
    since_read_s: int = 0


@dataclass
class Process:
    node: str
    name: str
    pid: int
    uptime_s: int
    handled: int               # messages handled since it started
    per_s: float               # its mean message rate
    heap_kb: int               # what it uses, wandering
    leaked_kb: int = 0         # what a leak added on top, never given back


class Router:
    """The device state every model reads; `advance_to` moves it one tick.

    Event tables, by tick ranges: shut (port name -> ticks admin-down),
    session_down (session index -> ticks down), shift ((from, to) port names
    -> (ticks, share of from's traffic moved to to)), restart ((node,
    process) -> tick), leak ((node, process) -> (ticks, kB per tick)),
    freeze ((node, sensor) -> ticks repeating the last reading)."""

    def __init__(self, seed: int, interfaces: int, interval_s: float, start_ms: int) -> None:
        self.seed = seed
        self.rng = rng = random.Random(f"{seed}:quiet-router")
        self.interval_s = interval_s
        self.start_s = start_ms // 1000
        self.tick = -1
        self.now_s = self.start_s
        self.ports = [self._port(rng, i) for i in range(interfaces)]
        busy = [p for p in self.ports if p.use == "busy"]
        self.sessions = [Session(p.name, f"10.{i // 250}.{i % 250}.2", rng.randint(1, 1 << 30),
                                 uptime_s=rng.randint(86_400, 90 * 86_400))
                         for i, p in enumerate(busy[:min(16, len(busy) // 2)])]
        for s in self.sessions:
            s.changed_s = self.start_s - s.uptime_s
        self.neighbors = [Neighbor(f"192.0.2.{i + 1}", 64_500 + i, rng.randint(10, 900_000),
                                   self.start_s - rng.randint(86_400, 200 * 86_400),
                                   received=rng.randint(10_000, 5_000_000), sent=rng.randint(10_000, 5_000_000))
                          for i in range(8)]
        self.processes = [Process(node, name, rng.randint(300, 60_000), rng.randint(86_400, 100 * 86_400),
                                  rng.randint(0, 1 << 32), rng.lognormvariate(3, 1.5), rng.randint(8_000, 400_000))
                          for node in NODES for name in PROCESSES]
        self.table_version = rng.randint(1000, 10**7)
        self.last_trigger_ms = self.start_s * 1000 - rng.randint(0, 600_000)
        self.shut: dict[str, range] = {}
        self.session_down: dict[int, range] = {}
        self.shift: dict[tuple[str, str], tuple[range, float]] = {}
        self.restart: dict[tuple[str, str], int] = {}
        self.leak: dict[tuple[str, str], tuple[range, int]] = {}
        self.freeze: dict[tuple[str, str], range] = {}

    @staticmethod
    def _port(rng: random.Random, i: int) -> Port:
        name = f"hundredgige0/{i // 36}/0/{i % 36}"
        draw = rng.random()
        use = "busy" if draw < 0.2 else "light" if draw < 0.5 else "idle"
        port = Port(name, use, oper_up=use != "idle" or rng.random() < 0.6)
        if use == "idle" and rng.random() < 0.2:
            port.configured_up = port.admin_up = port.oper_up = False
        port.bandwidth_kbps = rng.choice([10_000_000, 100_000_000])
        port.packet_size = rng.choice([300, 700, 1100, 1400])
        port.phase_s = rng.randrange(DAY_S)
        port.pps = rng.lognormvariate(9, 1.2) if use == "busy" else 0.0
        # An idle port keeps whatever it counted before it went quiet.
        history = 0 if rng.random() < 0.5 else rng.randint(1, 10**9)
        port.counters = {name: (history if name in ("packets-received", "packets-sent") else
                                history * port.packet_size if name.startswith("bytes") else
                                history // 40 if name.endswith("packets-received") else 0) for name in COUNTERS}
        port.counters["carrier-transitions"] = rng.randint(0, 12)
        port.since_rx_s = port.since_tx_s = 0 if use != "idle" else rng.randint(0, 10**7)
        return port

    def advance_to(self, tick: int) -> None:
        if tick <= self.tick:
            return
        self.tick = tick
        self.now_s = self.start_s + int(tick * self.interval_s)
        for port in self.ports:
            self._move_port(port, tick)
        self._move_sessions(tick)
        self._move_routing()
        self._move_processes(tick)

    def _daily(self, port: Port) -> float:
        return 1 + 0.6 * math.sin(2 * math.pi * (self.now_s + port.phase_s) / DAY_S)

    def _move_port(self, port: Port, tick: int) -> None:
        rng, interval = self.rng, self.interval_s
        was_admin_up = port.admin_up
        port.admin_up = port.configured_up and tick not in self.shut.get(port.name, ())
        if port.admin_up != was_admin_up and port.oper_up:
            port.counters["carrier-transitions"] += 1
        rx = tx = 0
        live = port.admin_up and port.oper_up
        if port.use == "busy":
            pps = port.pps * self._daily(port) * rng.uniform(0.95, 1.05)
            for (source, target), (ticks, share) in self.shift.items():
                if tick in ticks and port.name in (source, target):
                    source_port = self._port_named(source)
                    shifted = share * source_port.pps * self._daily(source_port)
                    pps += shifted if port.name == target else -shifted
            rx, tx = (int(pps * interval), int(pps * 0.8 * interval)) if live else (0, 0)
        elif port.use == "light" and live:
            # LLDP, LACP and the like: a packet or two now and then.
            rx = 1 if rng.random() < 0.3 else 0
            tx = 1 if rng.random() < 0.3 else 0
        c = port.counters
        if rx:
            c["packets-received"] += rx
            c["bytes-received"] += rx * port.packet_size
            c["multicast-packets-received"] += rx // 40
            c["broadcast-packets-received"] += rx // 400
        if tx:
            c["packets-sent"] += tx
            c["bytes-sent"] += tx * port.packet_size
        if live and port.use != "idle":
            for name in RARE_COUNTERS:
                if rng.random() < RARE_CHANCE:
                    c[name] += 1
        seconds = int(interval)
        port.since_rx_s = 0 if rx else port.since_rx_s + seconds
        port.since_tx_s = 0 if tx else port.since_tx_s + seconds
        if port.use == "busy":
            rates = (rx * port.packet_size * 8 // 1000 // seconds, tx * port.packet_size * 8 // 1000 // seconds,
                     rx // seconds, tx // seconds)
        else:
            # The router's averaged rates of a port that hardly sends: 0, or 2 after a packet.
            rates = (2 if rx else 0, 2 if tx else 0, 0, 0)
        port.shown = port.content
        port.content = self._view_content(port)
        if rates != port.rates or not port.rate_content:
            port.rates = rates
            load = min(255, 255 * rates[0] // port.bandwidth_kbps)
            port.rate_content = [Leaf("input-data-rate", rates[0], "uint64"),
                                 Leaf("output-data-rate", rates[1], "uint64"),
                                 Leaf("input-packet-rate", rates[2], "uint64"),
                                 Leaf("output-packet-rate", rates[3], "uint64"),
                                 Leaf("bandwidth", port.bandwidth_kbps, "uint64"),
                                 Leaf("input-load", load, "uint32")]
        if port.admin_up != was_admin_up or not port.brief:
            port.brief = [Leaf("state", port.state, "string"),
                          Leaf("line-state", "up" if live else "down", "string"),
                          Leaf("state-code", 3 if live else 1 if not port.admin_up else 2, "uint32"),
                          Leaf("encapsulation", "ether", "string"),
                          Leaf("bandwidth", port.bandwidth_kbps, "uint32"),
                          Leaf("mtu", 9216 if port.use == "busy" else 1514, "uint32")]

    @staticmethod
    def _view_content(port: Port) -> list[Leaf | Container]:
        return [*(Leaf(name, value, "uint64") for name, value in port.counters.items()),
                Leaf("seconds-since-packet-received", port.since_rx_s, "uint32"),
                Leaf("seconds-since-packet-sent", port.since_tx_s, "uint32")]

    def _port_named(self, name: str) -> Port:
        return next(p for p in self.ports if p.name == name)

    def _move_sessions(self, tick: int) -> None:
        seconds = int(self.interval_s)
        for index, s in enumerate(self.sessions):
            up = tick not in self.session_down.get(index, ())
            if up != s.up:
                s.up, s.changed_s, s.uptime_s = up, self.now_s, 0
            elif up:
                s.uptime_s += seconds
            s.packets_out += seconds * (BFD_TX_PER_S if up else 1)
            s.packets_in += seconds * BFD_TX_PER_S if up else 0

    def _move_routing(self) -> None:
        rng, seconds = self.rng, int(self.interval_s)
        for n in self.neighbors:
            n.since_read_s += seconds
            if n.since_read_s >= KEEPALIVE_S:
                n.since_read_s -= KEEPALIVE_S
                n.received += 1
                n.sent += 1
            if rng.random() < 0.01:
                n.updates += 1
                n.received += 1
                n.prefixes = max(0, n.prefixes + rng.choice((-1, 1)))
                self.table_version += 1
        if rng.random() < seconds / 600:  # the scan timer fires now and then
            self.last_trigger_ms = self.now_s * 1000 + rng.randint(0, 999)

    def _move_processes(self, tick: int) -> None:
        rng, seconds = self.rng, int(self.interval_s)
        for p in self.processes:
            if self.restart.get((p.node, p.name)) == tick:
                p.pid, p.uptime_s, p.handled = rng.randint(300, 60_000), 0, 0
            p.uptime_s += seconds
            p.handled += int(p.per_s * seconds * rng.uniform(0.7, 1.3))
            p.heap_kb = _wander(rng, p.heap_kb, 4_000, 3_000_000, 200)
            ticks, step = self.leak.get((p.node, p.name), (range(0), 0))
            if tick in ticks:
                p.leaked_kb += step


def _name_key(name: str) -> list[Leaf]:
    return [Leaf("interface-name", name, "string")]


class _RouterPath(ABC):
    """One path of the router: a sample first brings the router to its tick
    (all paths of a tick read one state), then reads the path's rows."""

    encoding_path: str
    every = 1

    def __init__(self, router: Router) -> None:
        self.router = router

    def sample(self, tick: int, interval_s: float) -> list[Row]:
        self.router.advance_to(tick)
        return self.read(tick, interval_s)

    @abstractmethod
    def read(self, tick: int, interval_s: float) -> list[Row]: ...


class InterfaceView(_RouterPath):
    """The interface counters on one of VIEWS' paths, with the same keys and
    leaf names on each; the cache view shows the sample before."""


    def __init__(self, router: Router, view: str) -> None:
        super().__init__(router)
        self.view = view
        self.encoding_path = f"{PREFIX}statsd-oper:statistics/interfaces/interface/{view}/generic-counters"
        self.keys = {p.name: _name_key(p.name) for p in router.ports}

    def read(self, tick: int, interval_s: float) -> list[Row]:
        lagging = self.view == "cache"
        return [Row(self.keys[p.name], p.shown if lagging and p.shown else p.content) for p in self.router.ports]


class _PortPath(_RouterPath):
    """A per-interface path drawn from one of Port's content lists."""


    def __init__(self, router: Router, encoding_path: str, content: Callable[[Port], list[Leaf | Container]]):
        super().__init__(router)
        self.encoding_path = encoding_path
        self.content = content
        self.keys = {p.name: _name_key(p.name) for p in router.ports}

    def read(self, tick: int, interval_s: float) -> list[Row]:
        return [Row(self.keys[p.name], self.content(p)) for p in self.router.ports]


class InterfaceSummary(_RouterPath):
    """Counts of interfaces by state: one row for every type, one for ethernet
    (the router's loopbacks and management port are always up)."""

    encoding_path = f"{PREFIX}ifmgr-oper:interfaces/interface-summary/interface-type"
    ALWAYS_UP = 3

    def read(self, tick: int, interval_s: float) -> list[Row]:
        states = [p.state for p in self.router.ports]
        up, admin_down = states.count("up"), states.count("admin-down")
        rows = []
        for kind, extra in (("all-types", self.ALWAYS_UP), ("ethernet", 0)):
            rows.append(Row([Leaf("interface-type", kind, "string")], [
                Leaf("interfaces", len(states) + extra, "uint32"),
                Leaf("up-interfaces", up + extra, "uint32"),
                Leaf("down-interfaces", len(states) - up, "uint32"),
                Leaf("admin-down-interfaces", admin_down, "uint32")]))
        return rows


class BfdSessions(_RouterPath):
    encoding_path = f"{PREFIX}bfd-oper:bfd/session-details/session-detail"

    def read(self, tick: int, interval_s: float) -> list[Row]:
        return [Row([Leaf("interface-name", s.interface, "string"), Leaf("destination-address", s.address, "string")], [
            Leaf("state", "up" if s.up else "down", "string"),
            Leaf("state-code", 3 if s.up else 1, "uint32"),
            Leaf("local-discriminator", s.discriminator, "uint32"),
            Leaf("desired-min-tx-interval-us", 300_000, "uint32"),
            Leaf("session-uptime-seconds", s.uptime_s, "uint32"),
            Leaf("last-state-change-time", s.changed_s, "uint64"),
            Container("statistics", [Leaf("packets-received", s.packets_in, "uint64"),
                                     Leaf("packets-sent", s.packets_out, "uint64")]),
        ]) for s in self.router.sessions]


class BfdSummary(_RouterPath):
    encoding_path = f"{PREFIX}bfd-oper:bfd/summary/nodes/node"

    def read(self, tick: int, interval_s: float) -> list[Row]:
        up = sum(s.up for s in self.router.sessions)
        total = len(self.router.sessions)
        return [Row([Leaf("node-name", "rp0", "string")], [
            Leaf("sessions-total", total, "uint32"), Leaf("sessions-up", up, "uint32"),
            Leaf("sessions-down", total - up, "uint32")])]


class BgpProcess(_RouterPath):
    encoding_path = f"{PREFIX}bgp-oper:bgp/instances/instance/process-info"

    def __init__(self, router: Router) -> None:
        super().__init__(router)
        self.started_s = router.start_s - 45 * DAY_S

    def read(self, tick: int, interval_s: float) -> list[Row]:
        r = self.router
        return [Row([Leaf("instance-name", "default", "string")], [
            Leaf("neighbors-established", len(r.neighbors), "uint32"),
            Leaf("neighbors-configured", len(r.neighbors), "uint32"),
            Leaf("table-version", r.table_version, "uint64"),
            Leaf("last-trigger-time-ms", r.last_trigger_ms, "uint64"),
            Leaf("process-uptime-seconds", r.now_s - self.started_s, "uint64"),
            Leaf("state", "running", "string")])]


class BgpNeighbors(_RouterPath):
    encoding_path = f"{PREFIX}bgp-oper:bgp/instances/instance/neighbors/neighbor"

    def read(self, tick: int, interval_s: float) -> list[Row]:
        r = self.router
        return [Row([Leaf("instance-name", "default", "string"), Leaf("neighbor-address", n.address, "string")], [
            Leaf("session-state", "established", "string"),
            Leaf("remote-as", n.remote_as, "uint32"),
            Leaf("established-seconds", r.now_s - n.established_s, "uint64"),
            Leaf("seconds-since-last-read", n.since_read_s, "uint32"),
            Container("messages", [Leaf("received", n.received, "uint64"), Leaf("sent", n.sent, "uint64"),
                                   Leaf("updates-received", n.updates, "uint64")]),
            Leaf("prefixes-accepted", n.prefixes, "uint32")]) for n in r.neighbors]


class TcpStatistics(_RouterPath):
    encoding_path = f"{PREFIX}tcp-oper:tcp/nodes/node/statistics"

    def __init__(self, router: Router) -> None:
        super().__init__(router)
        self.rng = random.Random(f"{router.seed}:tcp")
        self.counts = dict(zip(NODES, [{"packets-received": 0, "packets-sent": 0, "retransmitted-packets": 0,
                                         "checksum-errors": 0, "connections-opened": 40} for _ in NODES], strict=True))

    def read(self, tick: int, interval_s: float) -> list[Row]:
        rows = []
        for node, c in self.counts.items():
            busy = node == "rp0"
            c["packets-received"] += int((40 if busy else 2) * interval_s * self.rng.uniform(0.8, 1.2))
            c["packets-sent"] += int((35 if busy else 2) * interval_s * self.rng.uniform(0.8, 1.2))
            c["retransmitted-packets"] += _sometimes(self.rng, 0.001, 1)
            rows.append(Row([Leaf("node-name", node, "string")],
                            [*(Leaf(name, value, "uint64") for name, value in c.items()),
                             Leaf("connections-established", 14 if busy else 2, "uint32")]))
        return rows


class Processes(_RouterPath):
    encoding_path = f"{PREFIX}procmgr-oper:process-memory/nodes/node/processes/process"

    def read(self, tick: int, interval_s: float) -> list[Row]:
        return [Row([Leaf("node-name", p.node, "string"), Leaf("process-name", p.name, "string")], [
            Leaf("pid", p.pid, "uint32"), Leaf("uptime-seconds", p.uptime_s, "uint64"),
            Leaf("messages-handled", p.handled, "uint64"), Leaf("dynamic-kb", p.heap_kb + p.leaked_kb, "uint64"),
            Leaf("state", "run", "string")]) for p in self.router.processes]


class NodeHealth(_RouterPath):
    """Memory, CPU and the platform's view of each node: its uptime, state and
    sensors: temperatures in millidegrees that move at every sample (a
    freeze holds one still) and the power drawn, a double the engine keeps
    in whole watts."""

    encoding_path = f"{PREFIX}platform-oper:platform/nodes/node/health"
    GIB = 1 << 30
    WANDERING = (("inlet-temperature-millidegrees", 25_000), ("cpu-temperature-millidegrees", 52_000))

    def __init__(self, router: Router) -> None:
        super().__init__(router)
        self.rng = random.Random(f"{router.seed}:health")
        self.free = dict.fromkeys(NODES, 20 * self.GIB)
        self.booted_s = {node: router.start_s - self.rng.randint(DAY_S, 300 * DAY_S) for node in NODES}
        self.last: dict[tuple[str, str], int] = {}

    def read(self, tick: int, interval_s: float) -> list[Row]:
        r = self.router
        rows = []
        for node in NODES:
            self.free[node] = _wander(self.rng, self.free[node], 16 * self.GIB, 24 * self.GIB, 8 << 20)
            sensors: list[Leaf | Container] = []
            for sensor, base in self.WANDERING:
                value = base + self.rng.randint(-1500, 1500)
                if tick in r.freeze.get((node, sensor), ()):
                    value = self.last[node, sensor]
                self.last[node, sensor] = value
                sensors.append(Leaf(sensor, value, "uint32"))
            sensors.append(Leaf("power-draw-watts", round(410 + self.rng.uniform(-3, 3), 2), "double"))
            load = 3 if node == "rp0" else 1
            rows.append(Row([Leaf("node-name", node, "string")], [
                Leaf("state", "operational", "string"),
                Leaf("uptime-seconds", r.now_s - self.booted_s[node], "uint64"),
                Container("memory", [Leaf("physical-bytes", 32 * self.GIB, "uint64"),
                                     Leaf("free-bytes", self.free[node], "uint64")]),
                Container("cpu", [Leaf(window, load + _sometimes(self.rng, 0.2, 2), "uint32")
                                  for window in ("one-minute", "five-minute", "fifteen-minute")]),
                Container("sensors", sensors)]))
        return rows


def quiet_router_models(router: Router) -> list[SensorModel]:
    """Every path of the router, in the order it sends them each tick."""
    return [*(InterfaceView(router, view) for view in VIEWS),
            _PortPath(router, f"{PREFIX}statsd-oper:statistics/interfaces/interface/latest/data-rate",
                      lambda p: p.rate_content),
            _PortPath(router, f"{PREFIX}ifmgr-oper:interfaces/interface-briefs/interface-brief", lambda p: p.brief),
            InterfaceSummary(router), BfdSessions(router), BfdSummary(router), BgpProcess(router),
            BgpNeighbors(router), TcpStatistics(router), Processes(router), NodeHealth(router)]
