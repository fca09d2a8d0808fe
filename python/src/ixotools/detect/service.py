"""The reference detection process: telemetry in, features, detection, and
everything the service publishes: events, statistics and subscriptions in
the system database, and trace records for the operators' trace display."""
from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from types import ModuleType
from typing import TextIO

import pyixo

from ..features import Engine
from ..round_clock import Passage, RoundClock, TimestampGate, Verdict
from ..tap import Block
from ..telemetry_header import Header, read_header
from ..timetext import utc_text
from .engine_output import EngineOutput
from .events import Event, FeatureName, group_findings, make_event
from .method import AnomalyFinder, MethodSettings
from .publish import Publisher
from .service_stats import RUNNING, STOPPED, ServiceStats
from .subscriptions import Subscriptions
from .trace_points import Tracer


@dataclass(frozen=True)
class ServiceSettings:
    cadence_ms: int = 30_000
    vacuum_every: int = 4          # rounds between vacuums
    stats_every: int = 1           # rounds between statistics updates
    input_trace_every: int = 1000  # messages between input trace records
    root: str = "/oper/ixo/gl/"


class DetectionService:
    def __init__(self, engine: Engine, settings: ServiceSettings, method: MethodSettings, tracer: Tracer,
                 engine_output: EngineOutput, out: TextIO | None = None, ixo: ModuleType = pyixo) -> None:
        self.engine = engine
        self.ixo = ixo  # the module the engine drives, for the names of single features
        self.settings = settings
        self.finder = AnomalyFinder(method)
        self.clock = RoundClock(settings.cadence_ms)
        self.gate: TimestampGate[tuple[bytes, Header]] = TimestampGate(self.clock)
        self.stats = ServiceStats()
        self.tracer = tracer
        self.publisher = Publisher(self.stats, tracer, settings.root)
        self.subscriptions = Subscriptions()
        self.events: list[Event] = []  # this run's
        self.last_event_id = 0
        self.engine_output = engine_output
        self.out = out

    def start(self) -> None:
        self.last_event_id = self.publisher.restore()
        self.tracer.info(f"detection started: cadence {self.settings.cadence_ms // 1000} s, "
                         f"settings {self.engine.settings}, {len(self.publisher.events)} earlier events kept, "
                         f"the next event id {self.last_event_id + 1}")
        self._publish_state(RUNNING)

    def run(self, blocks: Iterable[Block]) -> None:
        for block in blocks:
            self.feed(block.payload)
            self.engine_output.poll()

    def feed(self, message: bytes) -> None:
        stats = self.stats
        stats.messages += 1
        stats.bytes_received += len(message)
        header = read_header(message)
        if stats.messages % self.settings.input_trace_every == 0:
            self.tracer.input(stats.messages)
        if header is None or not header.msg_timestamp:
            self.engine.feed(message)  # no time to judge: the engine takes it or counts it its way
            return
        # A message far from the clock reaches neither the engine nor the
        # clock until later ones agree: its time would set the engine's
        # expiry and the features' timestamps as well as the clock.
        clock_ms = self.gate.now_ms
        passage = self.gate.admit(header.msg_timestamp, (message, header))
        self._trace_passage(header, clock_ms, passage)
        if passage.verdict is Verdict.MOVED:
            self.finder.clock_was_set()
        for taken, taken_header in passage.items:
            self._take(taken, taken_header)
        stats.last_message_ms = self.gate.now_ms
        for tick in passage.ticks:
            self.close_round(tick)

    def _take(self, message: bytes, header: Header) -> None:
        if self.subscriptions.observe(header.encoding_path, header.msg_timestamp):
            self.tracer.detail(f"new sensor path {header.encoding_path}")
        self.engine.feed(message)

    def _trace_passage(self, header: Header, clock_ms: int, passage: Passage[tuple[bytes, Header]]) -> None:
        for _, dropped in passage.dropped:
            self._trace_dropped(dropped)
        # The times come first: the trace display cuts long texts.
        if passage.verdict is Verdict.HELD and clock_ms:
            self.tracer.info(f"held a message dated {utc_text(header.msg_timestamp)}, "
                             f"{abs(header.msg_timestamp - clock_ms) // 1000} s off the round clock at "
                             f"{utc_text(clock_ms)}: {header.encoding_path}")
        elif passage.verdict is Verdict.MOVED:
            self.tracer.info(f"device clock set: the round clock moves from {utc_text(clock_ms)} to "
                             f"{utc_text(self.gate.now_ms)}, where {len(passage.items)} messages agree")

    def _trace_dropped(self, header: Header) -> None:
        self.tracer.info(f"dropped a held message dated {utc_text(header.msg_timestamp)}, no later one agreeing: "
                         f"{header.encoding_path}")

    def close_round(self, tick_ms: int) -> None:
        engine = self.engine
        engine.new_round()
        self.stats.rounds += 1
        removed = 0
        if self.settings.vacuum_every and self.stats.rounds % self.settings.vacuum_every == 0:
            mask = engine.vacuum()
            if mask is not None:
                removed = len(mask) - sum(mask)
                self.finder.realign(mask)
        snapshot = engine.snapshot()
        findings = self.finder.observe(snapshot.values, snapshot.timestamps, snapshot.names)
        for entries in group_findings(findings, self._name):
            self._publish_event(make_event(self.last_event_id + 1, entries))
        self.tracer.detail(f"round {self.stats.rounds} at {utc_text(tick_ms)}: {len(snapshot)} features, "
                           f"{removed} expired, {len(findings)} findings")
        if self.stats.rounds % self.settings.stats_every == 0:
            self._publish_state(RUNNING)

    def finish(self) -> None:
        for _, dropped in self.gate.close():
            self._trace_dropped(dropped)
        self._publish_state(STOPPED)
        self.tracer.info(f"detection stopped: {self.stats.messages} messages, {self.stats.rounds} rounds, "
                         f"{len(self.events)} events")
        self.publisher.close()

    def _name(self, index: int) -> FeatureName:
        ixo = self.ixo
        return FeatureName(ixo.feature_encpath(index), ixo.feature_kvp(index), ixo.feature_leafpath(index))

    def _publish_event(self, event: Event) -> None:
        self.events.append(event)
        self.last_event_id = event.event_id
        self.stats.events += 1
        self.stats.last_event_ms = max(self.stats.last_event_ms, event.timestamp_ms)
        self.publisher.event(event)
        self.tracer.event(len(self.events), event.event_id, event.timestamp_ms, event.description)
        if self.out is not None:
            print(f"event {event.event_id:>4}  {utc_text(event.timestamp_ms)}  {event.description}", file=self.out)
            for entry in event.entries:
                print(f"           {entry.name.leaf}: {entry.finding.explanation}", file=self.out)

    def _publish_state(self, state: int) -> None:
        self.engine_output.collect()
        self.stats.decode_errors = self.engine_output.undecodable
        self.publisher.statistics(self.stats.record(state))
        self.publisher.subscriptions(self.subscriptions.record())
