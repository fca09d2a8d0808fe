"""Collection rounds on the telemetry's own clock: a round starts at each
cadence tick that the newest message timestamp has passed, as a detection
process starts one at each tick of its timer.

A device's clock can be wrong in one message (a timestamp years off) or be
set for real (every later message agrees on the new time); the timestamp
gate tells the two apart before a timestamp moves the clock.

A live stream also has the wall clock to go by: a timestamp close to it is
vouched for, and messages far from it agree with each other when their
distance from it stays the same (a device whose clock is years off, sending
in real time however sparsely)."""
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
    Messages are passed on in the order they came.

    With the wall clock's time at each message (wall_ms), three more rules
    hold: a timestamp within the window of the wall clock starts the clock
    at once; the running clock's time moves on with the wall time since it
    last took a message (a message after a long silence is no outlier when
    the silence really passed); and two held messages also agree when
    their offsets from the wall clock lie within the window."""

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
        # Messages ever held (the last of a run that agreed is not), before
        # the clock started too, less the first run that started it.
        self.held = 0
        self.held_before_start = 0
        # The clock's time minus the wall clock's when it last started or
        # moved; None without a wall clock.
        self.wall_offset_ms: int | None = None
        self._taken_wall_ms: int | None = None  # the wall clock when the clock last took a message
        self._run: list[tuple[int, int | None, T]] = []

    @property
    def holding(self) -> int:
        """Messages held now, waiting for later ones to agree."""
        return len(self._run)

    def held_offset_ms(self) -> int | None:
        """How far the newest held message lies from the clock's time (from
        the wall clock's before the clock started); None when nothing is held
        or there is nothing to measure from."""
        if not self._run:
            return None
        stamp, wall_ms, _ = self._run[-1]
        if self.now_ms:
            return stamp - self._reference(wall_ms)
        return None if wall_ms is None else stamp - wall_ms

    def _reference(self, wall_ms: int | None) -> int:
        """The clock's time now: on the wall clock it goes on with the wall time since it took a message."""
        if wall_ms is None or self._taken_wall_ms is None:
            return self.now_ms
        return self.now_ms + max(0, wall_ms - self._taken_wall_ms)

    def _close_to_clock(self, stamp_ms: int, wall_ms: int | None) -> bool:
        return bool(self.now_ms) and (abs(stamp_ms - self.now_ms) <= self.window_ms
                                      or abs(stamp_ms - self._reference(wall_ms)) <= self.window_ms)

    def _agrees_with_run(self, stamp_ms: int, wall_ms: int | None) -> bool:
        last_stamp, last_wall, _ = self._run[-1]
        if abs(stamp_ms - last_stamp) <= self.window_ms:
            return True
        return (wall_ms is not None and last_wall is not None
                and abs((stamp_ms - wall_ms) - (last_stamp - last_wall)) <= self.window_ms)

    def admit(self, stamp_ms: int, item: T, wall_ms: int | None = None) -> Passage[T]:
        """wall_ms: the wall clock's time now, for a live stream; None for a recording."""
        if self._close_to_clock(stamp_ms, wall_ms):
            dropped = self._drop_run()
            self.now_ms = max(self.now_ms, stamp_ms)
            self._taken_wall_ms = wall_ms
            return Passage(Verdict.TAKEN, [item], self.clock.advance(self.now_ms), dropped)
        if not self.now_ms and wall_ms is not None and abs(stamp_ms - wall_ms) <= self.window_ms:
            # The wall clock vouches for it: no run needed.
            dropped = self._drop_run()
            self._set_clock(stamp_ms, wall_ms)
            return Passage(Verdict.STARTED, [item], [], dropped)
        if self.now_ms:
            self.outliers += 1
        dropped = self._drop_run() if self._run and not self._agrees_with_run(stamp_ms, wall_ms) else []
        self._run.append((stamp_ms, wall_ms, item))
        if len(self._run) < self.agreeing_messages:
            self.held += 1
            if not self.now_ms:
                self.held_before_start += 1
            return Passage(Verdict.HELD, [], [], dropped)
        verdict = Verdict.MOVED if self.now_ms else Verdict.STARTED
        if verdict is Verdict.MOVED:
            self.moves += 1
        else:
            # They waited as every stream's first messages wait: no message kept back.
            self.held -= len(self._run) - 1
            self.held_before_start -= len(self._run) - 1
        newest = max(self._run, key=lambda held: held[0])
        self._set_clock(newest[0], newest[1])
        items = [held for _, _, held in self._run]
        self._run.clear()
        return Passage(verdict, items, [], dropped)

    def _set_clock(self, now_ms: int, wall_ms: int | None) -> None:
        self.now_ms = now_ms
        self._taken_wall_ms = wall_ms
        self.wall_offset_ms = None if wall_ms is None else now_ms - wall_ms
        self.clock.restart(now_ms)

    def close(self) -> list[T]:
        """The stream ended: the held run goes, no message having agreed with it."""
        return self._drop_run()

    def _drop_run(self) -> list[T]:
        dropped = [held for _, _, held in self._run]
        self.dropped += len(dropped)
        self._run.clear()
        return dropped
