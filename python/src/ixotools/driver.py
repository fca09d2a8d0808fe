"""The one driver of the engine that ixo-replay, ixo-detect, the score plot
and the live intake share: messages in through the timestamp gate, a round at
each cadence tick (new_round, then a vacuum every N rounds), the caller's
per-feature state realigned by each vacuum's mask, and each round handed to
the caller.

Rounds follow one of two clocks. "telemetry": the ticks the messages' own
timestamps pass (recordings, where wall time means nothing). "wall": the
ticks the caller's tick(now_ms) passes, for a live stream whose rounds must
close even while nothing arrives. Either way a message's timestamp goes
through the gate first: one far from the telemetry's time would otherwise set
the engine's expiry and the features' timestamps. On the wall clock the gate
weighs each timestamp against the wall clock too, so that a device whose
clock is years off is still taken once its messages agree, however sparse.

Not thread-safe: one thread calls feed, tick and close (the intake's
consumer thread, say).

The caller hears of what happens through a DriverEvents subclass (each
method a no-op unless overridden), so that a tool reports only what it
cares about."""
from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field
from enum import Enum
from functools import cached_property
from typing import Protocol

import numpy as np
import numpy.typing as npt

from .features import Engine, Snapshot
from .round_clock import RoundClock, TimestampGate, Verdict
from .settings import DEFAULT_CADENCE_SECONDS, DEFAULT_VACUUM_EVERY
from .telemetry_header import Header, read_header


class ClockMode(Enum):
    TELEMETRY = "telemetry"  # rounds at the ticks the message timestamps pass
    WALL = "wall"            # rounds at the ticks tick(now_ms) passes


@dataclass(frozen=True)
class DriverSettings:
    cadence_ms: int = int(DEFAULT_CADENCE_SECONDS * 1000)
    vacuum_every: int = DEFAULT_VACUUM_EVERY  # rounds between vacuums; 0 never
    clock: ClockMode = ClockMode.TELEMETRY

    def __post_init__(self) -> None:
        if self.cadence_ms <= 0:
            raise ValueError(f"cadence must be positive, got {self.cadence_ms} ms")
        if self.vacuum_every < 0:
            raise ValueError(f"vacuum_every must not be negative, got {self.vacuum_every}")


class FeatureState(Protocol):
    """Per-feature state kept beside the engine, indexed like its features
    (in a feature_table.FeatureTable, whose keep(mask) realign hands on)."""

    def realign(self, mask: bytes | bytearray) -> None:
        """Keeps the rows whose mask byte is 1. The mask covers the store the
        vacuum found, which may hold features created since the state last
        looked: those come after every row the state has. A mask shorter
        than the state follows a clear: the rows beyond it go (the rule of
        FeatureTable.keep)."""


@dataclass(eq=False)
class Round:
    """One closed round, after its vacuum: what a detector looks at."""

    number: int          # rounds this driver closed, this one included
    tick_ms: int         # the cadence tick that closed it
    removed: int         # features the round's vacuum removed
    mask: bytearray | None  # that vacuum's mask, None when nothing went
    engine: Engine = field(repr=False)
    engine_seconds: float = 0.0  # what the engine's new round and vacuum took

    @cached_property
    def snapshot(self) -> Snapshot:
        """The store after the vacuum; taken on first use and kept, so that
        every user of the round sees the same one."""
        return self.engine.snapshot()

    @property
    def features(self) -> int:
        """The store's features after the vacuum."""
        return len(self.snapshot) if "snapshot" in self.__dict__ else self.engine.feature_count()

    def readings(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """Values and timestamps after the vacuum, without the cost of the names."""
        if "snapshot" in self.__dict__:
            return self.snapshot.values, self.snapshot.timestamps
        return self.engine.readings()


class DriverEvents:
    """What the driver tells its caller; override what matters."""

    def message_taken(self, message: bytes, header: Header) -> None:
        """A message with a timestamp went into the engine."""

    def message_held(self, header: Header, clock_ms: int) -> None:
        """A message far from the clock (clock_ms; 0 before the clock
        started) is held until later ones agree with it."""

    def message_dropped(self, header: Header) -> None:
        """A held message that no later one agreed with never reaches the engine."""

    def clock_started(self, at_ms: int, messages: int) -> None:
        """The first messages agreed (or the wall clock vouched for one): the clock starts at at_ms."""

    def clock_moved(self, from_ms: int, to_ms: int, messages: int) -> None:
        """The device's clock was set: `messages` messages agreed on to_ms."""

    def ticks_skipped(self, count: int, up_to_ms: int) -> None:
        """A silence passed more ticks than rounds worth starting."""

    def round_closed(self, closed: Round) -> None:
        """A round closed (after its vacuum and the realignment of the state)."""


class Driver:
    def __init__(self, engine: Engine, settings: DriverSettings | None = None,
                 events: DriverEvents | None = None, wall_clock: Callable[[], int] | None = None) -> None:
        """wall_clock: milliseconds since the epoch now, on the wall clock (the system's by default)."""
        self.engine = engine
        self.settings = settings or DriverSettings()
        self.events = events or DriverEvents()
        self.clock = RoundClock(self.settings.cadence_ms)
        # The gate judges message times on the telemetry's own clock; on the
        # wall clock its ticks start no round.
        telemetry = self.clock if self.settings.clock is ClockMode.TELEMETRY else RoundClock(self.settings.cadence_ms)
        self.gate: TimestampGate[tuple[bytes, Header]] = TimestampGate(telemetry)
        self.rounds = 0
        self._state: list[FeatureState] = []
        self._wall_clock = wall_clock or (lambda: time.time_ns() // 1_000_000)

    def follow(self, state: FeatureState) -> None:
        """state.realign(mask) at each vacuum that removes something."""
        self._state.append(state)

    @property
    def clock_ms(self) -> int:
        """The telemetry's time: the newest timestamp taken (0 before the clock started)."""
        return self.gate.now_ms

    def feed(self, message: bytes, header: Header | None = None) -> None:
        """header: the message's, when the caller has read it already."""
        header = header or read_header(message)
        if header is None or not header.msg_timestamp:
            self.engine.feed(message)  # no time to judge: the engine takes it or counts it its way
            return
        clock_ms, skipped = self.gate.now_ms, self.clock.skipped
        wall_ms = self._wall_clock() if self.settings.clock is ClockMode.WALL else None
        passage = self.gate.admit(header.msg_timestamp, (message, header), wall_ms)
        for _, dropped in passage.dropped:
            self.events.message_dropped(dropped)
        if passage.verdict is Verdict.HELD:
            self.events.message_held(header, clock_ms)
        elif passage.verdict is Verdict.STARTED:
            self.events.clock_started(self.gate.now_ms, len(passage.items))
        elif passage.verdict is Verdict.MOVED:
            self.events.clock_moved(clock_ms, self.gate.now_ms, len(passage.items))
        for taken, taken_header in passage.items:
            self.engine.feed(taken)
            self.events.message_taken(taken, taken_header)
        if self.settings.clock is ClockMode.TELEMETRY:
            self._close_rounds(passage.ticks, self.gate.now_ms, skipped)

    def tick(self, now_ms: int) -> None:
        """On the wall clock: closes the rounds whose ticks now_ms has passed
        (the first call starts the clock). On the telemetry clock the
        messages close the rounds and this does nothing, so that a consumer
        loop may call it whichever clock it runs."""
        if self.settings.clock is ClockMode.WALL:
            skipped = self.clock.skipped
            self._close_rounds(self.clock.advance(now_ms), now_ms, skipped)

    def close(self) -> None:
        """The stream ended: held messages go, no later one having agreed."""
        for _, dropped in self.gate.close():
            self.events.message_dropped(dropped)

    def clear_features(self) -> None:
        """Clears the engine's store; the caller's state then realigns as
        after a vacuum that removed every feature."""
        removed = self.engine.feature_count()
        self.engine.clear_features()
        for state in self._state:
            state.realign(bytearray(removed))

    def _close_rounds(self, ticks: list[int], now_ms: int, skipped: int) -> None:
        """skipped: the clock's count of skipped ticks before it gave these."""
        for tick_ms in ticks:
            self._close_round(tick_ms)
        if self.clock.skipped > skipped:
            self.events.ticks_skipped(self.clock.skipped - skipped, now_ms)

    def _close_round(self, tick_ms: int) -> None:
        started = time.monotonic()
        self.engine.new_round()
        self.rounds += 1
        mask = None
        if self.settings.vacuum_every and self.rounds % self.settings.vacuum_every == 0:
            mask = self.engine.vacuum()
        removed = 0
        if mask is not None:
            removed = len(mask) - int(np.count_nonzero(np.frombuffer(bytes(mask), np.uint8)))
            for state in self._state:
                state.realign(mask)
        self.events.round_closed(Round(self.rounds, tick_ms, removed, mask, self.engine,
                                       time.monotonic() - started))
