"""Collection rounds on the telemetry's own clock: a round starts at each
cadence tick that the newest message timestamp has passed, as a detection
process starts one at each tick of its timer."""
from dataclasses import dataclass, field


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
                self.next_tick = (newest_ms // self.cadence_ms + 1) * self.cadence_ms
            return []
        if newest_ms < self.next_tick:
            return []
        crossed = (newest_ms - self.next_tick) // self.cadence_ms + 1
        ticks = [self.next_tick + i * self.cadence_ms for i in range(min(crossed, self.max_rounds_per_step))]
        self.skipped += max(0, crossed - self.max_rounds_per_step)
        self.next_tick += crossed * self.cadence_ms
        return ticks
