"""The detection process: telemetry in through the engine driver, the
round's detector (the reference method or a user's), and everything the
service publishes: events, statistics and subscriptions in
the system database, and trace records for the operators' trace display."""
from __future__ import annotations

import logging
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, TextIO

from ..driver import ClockMode, Driver, DriverEvents, DriverSettings, Round
from ..features import Engine
from ..intake.intake_counters import IntakeCounters
from ..round_clock import TimestampGate
from ..tap import Block
from ..telemetry_header import Header
from ..timetext import utc_text
from .clock_notes import ClockNotes
from .engine_output import EngineOutput
from .events import Event, FeatureName, group_findings, make_event
from .path_caps import PathCaps
from .publish import Publisher
from .round_detectors import RoundDetector
from .service_stats import RUNNING, STOPPED, ServiceStats
from .status import StatusLine
from .subscriptions import Subscriptions
from .trace_points import Tracer

if TYPE_CHECKING:  # the bus loads only when asked for
    from .events_out import EventsOut

_log = logging.getLogger(__name__)


@dataclass(frozen=True)
class ServiceSettings:
    rounds: DriverSettings = field(default_factory=DriverSettings)  # cadence, vacuums, clock
    stats_every: int = 1           # rounds between statistics updates
    input_trace_every: int = 1000  # messages between input trace records
    root: str = "/oper/ixo/gl/"
    reenable_paths_after_ms: int = 0  # a switched-off path makes the store clear after this long; 0 never


class DetectionService(DriverEvents):
    """Feeds the driver and publishes what each of its rounds finds. The
    live intake calls feed (and, on the wall clock, tick) from one thread."""

    def __init__(self, engine: Engine, settings: ServiceSettings, detector: RoundDetector, tracer: Tracer,
                 engine_output: EngineOutput, out: TextIO | None = None) -> None:
        self.engine = engine
        self.settings = settings
        self.detector = detector
        self.driver = Driver(engine, settings.rounds, self)
        self.driver.follow(detector)
        self.stats = ServiceStats(trace_writes=tracer.writes)
        self.tracer = tracer
        self.publisher = Publisher(self.stats, tracer, settings.root)
        # A path silent past the feature timeout has no features left to show for it.
        self.subscriptions = Subscriptions(forget_after_ms=engine.settings.get("feature_timeout", 0))
        self.events: list[Event] = []  # this run's
        self.last_event_id = 0
        self.engine_output = engine_output
        self.out = out
        self.status: StatusLine | None = None  # a line on standard error per round
        # The live intake's counters summed over its listeners (refusals by
        # reason, connections), for the statistics record; None when reading
        # a stream.
        self.intake_totals: Callable[[], IntakeCounters] | None = None
        self._wall_lag_ms: int | None = None  # wall clock minus the newest message's timestamp, when live
        self._subscriptions_full_said = False
        self.path_caps = PathCaps(engine, tracer, settings.reenable_paths_after_ms)
        self.clock_notes = ClockNotes(self.driver.gate, tracer, settings.rounds.clock is ClockMode.WALL)
        self.events_out: EventsOut | None = None  # the bus and the JSONL file, when asked for

    @property
    def gate(self) -> TimestampGate[tuple[bytes, Header]]:
        return self.driver.gate

    def start(self) -> None:
        self.last_event_id = self.publisher.restore()
        if self.events_out is not None:
            self.last_event_id = max(self.last_event_id, self.events_out.start())
        rounds = self.settings.rounds
        self.tracer.info(f"detection started: cadence {rounds.cadence_ms // 1000} s on the {rounds.clock.value} "
                         f"clock, settings {self.engine.settings}, {len(self.publisher.events)} earlier events "
                         f"kept, the next event id {self.last_event_id + 1}")
        self._publish_state(RUNNING)

    def run(self, blocks: Iterable[Block]) -> None:
        for block in blocks:
            self.feed(block.payload)
            self.engine_output.poll()

    def feed(self, message: bytes, header: Header | None = None) -> None:
        """header: the message's, when the caller has read it already."""
        stats = self.stats
        stats.messages += 1
        stats.bytes_received += len(message)
        if stats.messages % self.settings.input_trace_every == 0:
            self.tracer.input(stats.messages)
        self.driver.feed(message, header)
        stats.last_message_ms = self.driver.clock_ms

    def tick(self, now_ms: int) -> None:
        """On the wall clock, closes the rounds whose ticks now_ms passed."""
        if self._wall_lag_ms is not None:
            # The subscription view ages with the wall clock too, so that a
            # path that went quiet shows as missed while nothing arrives.
            self.subscriptions.newest_ms = max(self.subscriptions.newest_ms, now_ms - self._wall_lag_ms)
        self.driver.tick(now_ms)

    # What the driver reports. The times come first in the trace texts: the
    # trace display cuts long texts.

    def message_taken(self, message: bytes, header: Header) -> None:
        if self.settings.rounds.clock is ClockMode.WALL:
            self._wall_lag_ms = time.time_ns() // 1_000_000 - header.msg_timestamp
        if self.events_out is not None:
            self.events_out.message_seen(header.node_id)
        if self.subscriptions.observe(header.encoding_path, header.msg_timestamp):
            self.tracer.detail(f"new sensor path {header.encoding_path}")

    def message_held(self, header: Header, clock_ms: int) -> None:
        self.clock_notes.held(header, clock_ms)

    def message_dropped(self, header: Header) -> None:
        self.clock_notes.dropped(header)

    def clock_started(self, at_ms: int, messages: int) -> None:
        self.clock_notes.started(at_ms, messages)

    def clock_moved(self, from_ms: int, to_ms: int, messages: int) -> None:
        self.detector.clock_was_set()
        self.clock_notes.moved(from_ms, to_ms, messages)

    def round_closed(self, closed: Round) -> None:
        # The engine's new round and vacuum are the driver's, done before it
        # hands the round over: their time comes with the round.
        started = time.monotonic() - closed.engine_seconds
        self.stats.rounds = closed.number
        findings = self.detector.findings(closed)
        for entries in group_findings(findings, self._name):
            self._publish_event(make_event(self.last_event_id + 1, entries))
        caps = self.path_caps
        expired = caps.expired_since() if closed.removed else 0
        if closed.mask is not None:
            caps.after_vacuum(closed.tick_ms)
        switched_off = f", {closed.removed - expired} with switched-off paths" if closed.removed > expired else ""
        self.tracer.detail(f"round {closed.number} at {utc_text(closed.tick_ms)}: {closed.features} features, "
                           f"{expired} expired{switched_off}, {len(findings)} findings")
        self.stats.features = closed.features
        caps.after_round(self.stats.features)
        if closed.number % self.settings.stats_every == 0:
            self._publish_state(RUNNING)
        if caps.reenable_due(closed.tick_ms):
            self.driver.clear_features()
            caps.reenabled_by_clearing()
        self.stats.round_seconds += time.monotonic() - started
        if self.status is not None:
            self.status.round_closed()

    def finish(self) -> None:
        self.driver.close()
        if self.events_out is not None:
            self.events_out.drain()  # what the bus acknowledges now leaves the outbox before the last record
        self._publish_state(STOPPED)
        if self.events_out is not None:
            self.events_out.close()
        self.tracer.info(f"detection stopped: {self.stats.messages} messages, {self.stats.rounds} rounds, "
                         f"{len(self.events)} events")
        self.publisher.close()

    def _name(self, index: int) -> FeatureName:
        return FeatureName(*self.engine.name_parts(index))

    def _publish_event(self, event: Event) -> None:
        self.events.append(event)
        self.last_event_id = event.event_id
        self.stats.events += 1
        self.stats.events_by_kind.update({e.finding.kind for e in event.entries})
        self.stats.last_event_ms = max(self.stats.last_event_ms, event.timestamp_ms)
        if self.events_out is not None:
            self.events_out.event(event)  # first: see events_out
        self.publisher.event(event)
        self.tracer.event(len(self.events), event.event_id, event.timestamp_ms, event.description)
        if self.out is not None:
            # One write, flushed: a reader of a file or a pipe sees every
            # published event whole at once, also after a kill.
            lines = [f"event {event.event_id:>4}  {utc_text(event.timestamp_ms)}  {event.description}",
                     *(f"           {entry.name.leaf}: {entry.finding.explanation}" for entry in event.entries)]
            print("\n".join(lines), file=self.out, flush=True)

    def _publish_state(self, state: int) -> None:
        self.tracer.reopen_moved()
        self.engine_output.collect()
        self.stats.decode_errors = self.engine_output.undecodable
        collection_errors = 0
        refusals: dict[str, int] = {}
        if self.intake_totals is not None:
            # The record has no field per reason: payloads that are no
            # telemetry message are decode errors, as the engine counts its
            # own; every other refusal (framing, a second device, a device's
            # error report, a broken call) is an error of collection.
            refusals = self.intake_totals().refusals()
            self.stats.decode_errors += refusals.get("undecodable", 0)
            collection_errors = sum(n for reason, n in refusals.items() if reason != "undecodable")
        record = self.stats.record(state)
        record["InputStats"]["TotalCollectionErrors"] = min(collection_errors, 0xFFFFFFFF)
        out = self.events_out
        if out is not None:
            out.poll()
            # Events waiting for the bus are the record's pending output.
            record["OutputStats"]["TotalPendingSelectorMessages"] = min(out.outbox, 0xFFFFFFFF)
        self.publisher.statistics(record)
        self._publish_subscriptions()
        if out is not None:
            self._publish_status(out, state, refusals)

    def _publish_status(self, out: EventsOut, state: int, refusals: dict[str, int]) -> None:
        s, gate = self.stats, self.driver.gate
        now_ms = time.time_ns() // 1_000_000
        out.status(
            now_ms, state == RUNNING, messages=s.messages,
            bytes_received=s.bytes_received, rounds=s.rounds, features=s.features, events=s.events,
            decode_errors=s.decode_errors, refusals=refusals,
            newest_message_age_s=(now_ms - s.last_message_ms) / 1000 if s.messages else None,
            messages_held=gate.held, messages_dropped=gate.dropped)

    def _publish_subscriptions(self) -> None:
        view = self.subscriptions
        evicted = view.evicted
        self.publisher.subscriptions(view.record())
        if evicted and not self._subscriptions_full_said:
            self._subscriptions_full_said = True
            text = (f"more than {view.max_paths} encoding paths sent data: the subscription view keeps the "
                    f"{view.max_paths} that sent last and forgets the longest silent")
            self.tracer.error(text)
            _log.warning("%s", text)
