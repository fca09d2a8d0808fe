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
from ..round_clock import RoundClock
from ..tap import Block
from ..telemetry_header import read_header
from ..timetext import utc_text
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
                 out: TextIO | None = None, ixo: ModuleType = pyixo) -> None:
        self.engine = engine
        self.ixo = ixo  # the module the engine drives, for the names of single features
        self.settings = settings
        self.finder = AnomalyFinder(method)
        self.clock = RoundClock(settings.cadence_ms)
        self.stats = ServiceStats()
        self.tracer = tracer
        self.publisher = Publisher(self.stats, tracer, settings.root)
        self.subscriptions = Subscriptions()
        self.events: list[Event] = []
        self.out = out

    def start(self) -> None:
        self.publisher.clear()
        self.tracer.info(f"detection started: cadence {self.settings.cadence_ms // 1000} s, "
                         f"settings {self.engine.settings}")
        self._publish_state(RUNNING)

    def run(self, blocks: Iterable[Block]) -> None:
        for block in blocks:
            self.feed(block.payload)

    def feed(self, message: bytes) -> None:
        stats = self.stats
        stats.messages += 1
        stats.bytes_received += len(message)
        header = read_header(message)
        if header is None:
            stats.unreadable_messages += 1
        elif header.msg_timestamp:
            if self.subscriptions.observe(header.encoding_path, header.msg_timestamp):
                self.tracer.detail(f"new sensor path {header.encoding_path}")
        self.engine.feed(message)
        if stats.messages % self.settings.input_trace_every == 0:
            self.tracer.input(stats.messages)
        newest = self.ixo.last_timestamp()
        stats.last_message_ms = max(stats.last_message_ms, newest)
        for tick in self.clock.advance(newest):
            self.close_round(tick)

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
        findings = self.finder.observe(snapshot.values, snapshot.timestamps)
        for entries in group_findings(findings, self._name):
            self._publish_event(make_event(len(self.events) + 1, entries))
        self.tracer.detail(f"round {self.stats.rounds} at {utc_text(tick_ms)}: {len(snapshot)} features, "
                           f"{removed} expired, {len(findings)} findings")
        if self.stats.rounds % self.settings.stats_every == 0:
            self._publish_state(RUNNING)

    def finish(self) -> None:
        self._publish_state(STOPPED)
        self.tracer.info(f"detection stopped: {self.stats.messages} messages, {self.stats.rounds} rounds, "
                         f"{len(self.events)} events")
        self.publisher.close()

    def _name(self, index: int) -> FeatureName:
        ixo = self.ixo
        return FeatureName(ixo.feature_encpath(index), ixo.feature_kvp(index), ixo.feature_leafpath(index))

    def _publish_event(self, event: Event) -> None:
        self.events.append(event)
        self.stats.events += 1
        self.stats.last_event_ms = max(self.stats.last_event_ms, event.timestamp_ms)
        self.publisher.event(event)
        self.tracer.event(len(self.events), event.event_id, event.timestamp_ms, event.description)
        if self.out is not None:
            print(f"event {event.event_id:>4}  {utc_text(event.timestamp_ms)}  {event.description}", file=self.out)
            for entry in event.entries:
                print(f"           {entry.name.leaf}: {entry.finding.explanation}", file=self.out)

    def _publish_state(self, state: int) -> None:
        self.publisher.statistics(self.stats.record(self.engine.stats(), state))
        self.publisher.subscriptions(self.subscriptions.record())
