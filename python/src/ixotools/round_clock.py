"""Collection rounds on the telemetry's own clock: a round starts at each
cadence tick that the newest message timestamp has passed, as a detection
process starts one at each tick of its timer.

A device's clock can be wrong in one message (a timestamp years off) or be
set for real (every later message agrees on the new time); the timestamp
gate tells the two apart before a timestamp moves the clock."""
from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Generic, NamedTuple, TypeVar


@dataclass
class RoundClock:
    cadence_ms: int
    # After a long silence only this many rounds are started; the rest of the
    # idle ticks are skipped (counted in `skipped`): the engine's change
    # history spans 16 rounds, and a longer run of empty rounds changes
    # nothing more than the round count.
    max_rounds_per_step: int = 16
    next_tick: int | None = None
    skipped: int = field(default=0)

    def __post_init__(self) -> None:
        if self.cadence_ms <= 0:
            raise ValueError(f"cadence must be positive, got {self.cadence_ms} ms")

    def advance(self, newest_ms: int) -> list[int]:
        """The ticks (milliseconds) passed since the last call, oldest first."""
        if self.next_tick is None:
            if newest_ms:
                self.restart(newest_ms)
            return []
        if newest_ms < self.next_tick:
            return []
        crossed = (newest_ms - self.next_tick) // self.cadence_ms + 1
        ticks = [self.next_tick + i * self.cadence_ms for i in range(min(crossed, self.max_rounds_per_step))]
        self.skipped += max(0, crossed - self.max_rounds_per_step)
        self.next_tick += crossed * self.cadence_ms
        return ticks

    def restart(self, now_ms: int) -> None:
        """Ticks go on from the tick after now_ms, with no round for any time
        before it (a clock that was set did not live through the gap)."""
        self.next_tick = (now_ms // self.cadence_ms + 1) * self.cadence_ms


T = TypeVar("T")


class Verdict(Enum):
    TAKEN = "taken"      # close to the clock: it counts now
    HELD = "held"        # far from the clock (or no clock yet): kept aside until later messages decide
    STARTED = "started"  # the last of the stream's first run that agreed: the clock starts
    MOVED = "moved"      # the last of a run that agreed on a new time: the clock follows


class Passage(NamedTuple, Generic[T]):
    verdict: Verdict
    items: list[T]       # what goes on now, oldest first: the message, or after a run the whole run
    ticks: list[int]     # the round clock's ticks passed (milliseconds), oldest first
    dropped: list[T]     # held earlier and refuted: no later message agreed with them


class TimestampGate(Generic[T]):
    """Lets messages on to the round clock (and whatever consumes them) by
    their timestamps.

    The rule: a timestamp more than `outlier_cadences` cadences from the
    clock's time (the newest timestamp it took) is an outlier; its message is
    held, not passed on. Held messages form a run while each lies within that
    same distance of the one before; once `agreeing_messages` of them agree
    so, the device's clock was set: the run is passed on, the clock's time
    becomes the run's newest and its ticks restart there. A message close to
    the clock drops the run, as does the stream's end; a held message that
    disagrees with the run starts a new one. The first messages of a stream
    start the clock the same way, so a wrong first timestamp cannot set it.
    Messages are passed on in the order they came."""

    def __init__(self, clock: RoundClock, outlier_cadences: int = 10, agreeing_messages: int = 3) -> None:
        if outlier_cadences < 1 or agreeing_messages < 1:
            raise ValueError("outlier_cadences and agreeing_messages must be at least 1")
        self.clock = clock
        self.window_ms = outlier_cadences * clock.cadence_ms
        self.agreeing_messages = agreeing_messages
        self.now_ms = 0       # the clock's time: 0 until the first run agrees
        self.outliers = 0     # messages held because their timestamp lay far from the running clock
        self.dropped = 0      # held messages that no later message agreed with
        self.moves = 0        # times the running clock followed a run to a new time
        self._run: list[tuple[int, T]] = []

    def admit(self, stamp_ms: int, item: T) -> Passage[T]:
        if self.now_ms and abs(stamp_ms - self.now_ms) <= self.window_ms:
            dropped = self._drop_run()
            self.now_ms = max(self.now_ms, stamp_ms)
            return Passage(Verdict.TAKEN, [item], self.clock.advance(self.now_ms), dropped)
        if self.now_ms:
            self.outliers += 1
        dropped = self._drop_run() if self._run and abs(stamp_ms - self._run[-1][0]) > self.window_ms else []
        self._run.append((stamp_ms, item))
        if len(self._run) < self.agreeing_messages:
            return Passage(Verdict.HELD, [], [], dropped)
        verdict = Verdict.MOVED if self.now_ms else Verdict.STARTED
        if verdict is Verdict.MOVED:
            self.moves += 1
        self.now_ms = max(stamp for stamp, _ in self._run)
        self.clock.restart(self.now_ms)
        items = [held for _, held in self._run]
        self._run.clear()
        return Passage(verdict, items, [], dropped)

    def close(self) -> list[T]:
        """The stream ended: the held run goes, no message having agreed with it."""
        return self._drop_run()

    def _drop_run(self) -> list[T]:
        dropped = [held for _, held in self._run]
        self.dropped += len(dropped)
        self._run.clear()
        return dropped
