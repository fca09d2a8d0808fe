"""What the service says about the timestamp gate: messages held because
their timestamps lie far from the round clock, held messages dropped, and
the clock starting or following a device's clock that was set.

Held messages arrive in floods (a device sending years off), so the log and
the trace get a line when a run of held messages starts, at most so many
per period; the
gate's counters stay exact and the status line and metrics show them."""
from __future__ import annotations

import logging

from ..round_clock import TimestampGate
from ..telemetry_header import Header
from ..timetext import duration_text, utc_text
from .line_limiter import LineLimiter
from .trace_points import Tracer

_log = logging.getLogger(__name__)

HELD_NOTES, HELD_NOTES_PERIOD_S = 10, 60.0


def offset_text(offset_ms: int) -> str:
    return f"{duration_text(offset_ms)} {'ahead of' if offset_ms > 0 else 'behind'}"


class ClockNotes:
    def __init__(self, gate: TimestampGate[tuple[bytes, Header]], tracer: Tracer, wall: bool) -> None:
        self.gate = gate
        self.tracer = tracer
        self.wall = wall  # rounds follow the wall clock
        self._held_lines = LineLimiter(HELD_NOTES, HELD_NOTES_PERIOD_S)

    def held(self, header: Header, clock_ms: int) -> None:
        if self.gate.holding != 1:
            return  # one line as a run starts, not one per message
        offset = self.gate.held_offset_ms()
        if clock_ms:
            level, where = logging.WARNING, f"{offset_text(offset or 0)} the round clock at {utc_text(clock_ms)}"
        elif offset is not None and abs(offset) > self.gate.window_ms:
            level, where = logging.WARNING, f"{offset_text(offset)} the wall clock, before the round clock started"
        else:
            # Every stream's first messages wait so for the clock to start.
            level, where = logging.DEBUG, "before the round clock started"
        passed, left_out = self._held_lines.admit()
        if left_out:
            self._say(logging.INFO, f"{left_out} more runs of held messages left out (at most {HELD_NOTES} per "
                                    f"{HELD_NOTES_PERIOD_S:g} s; the counters keep every one)")
        if passed:
            self._say(level, f"held a message dated {utc_text(header.msg_timestamp)}, {where}, until "
                             f"{self.gate.agreeing_messages} agree ({self.gate.held} held so far): "
                             f"{header.encoding_path}")

    def dropped(self, header: Header) -> None:
        self.tracer.info(f"dropped a held message dated {utc_text(header.msg_timestamp)}, no later one agreeing: "
                         f"{header.encoding_path}")

    def started(self, at_ms: int, messages: int) -> None:
        self._say(logging.INFO, f"round clock started at {utc_text(at_ms)}, where {messages} messages agree"
                                f"{self._wall_note()}")

    def moved(self, from_ms: int, to_ms: int, messages: int) -> None:
        self._say(logging.WARNING, f"device clock set: the round clock moves from {utc_text(from_ms)} to "
                                   f"{utc_text(to_ms)}, where {messages} messages agree{self._wall_note()}")

    def _wall_note(self) -> str:
        offset = self.gate.wall_offset_ms
        if not self.wall or offset is None or abs(offset) <= self.gate.window_ms:
            return ""
        return f"; the device's clock is {duration_text(offset)} off the wall clock; rounds follow the wall clock"

    def _say(self, level: int, text: str) -> None:
        self.tracer.info(text)
        _log.log(level, "%s", text)


def summary_text(gate: TimestampGate[tuple[bytes, Header]]) -> str:
    """The exit summary's part on the gate: what was held, and for what
    reason, and what of it never reached the engine. Empty when only the
    first messages waited for the clock to start, as every stream's do."""
    if not (gate.outliers or gate.dropped or gate.moves):
        return ""
    before = gate.held_before_start
    why = [f"{n} {reason}" for n, reason in ((before, "before the round clock started"),
                                            (gate.held - before, "far from the running round clock")) if n]
    moves = f", {gate.moves} clock move{'s' if gate.moves != 1 else ''}" if gate.moves else ""
    return (f", {gate.held} message{'s' if gate.held != 1 else ''} held for their timestamps ({', '.join(why)}), "
            f"{gate.dropped} dropped with no later one agreeing{moves}")
