"""The status line the service logs at the end of each round (left out with
--quiet): how fast messages arrive, and what the engine and the intake hold,
so that an operator watching standard error sees a stalled input, a growing
feature count, refusals (with their commonest reasons) or events waiting
for an unreachable bus as they happen.
Messages without key-value rows are counted in it too; the first line that
counts any also says how to set the device up, as the log did once."""
from __future__ import annotations

import logging
import time
from collections import Counter
from collections.abc import Callable

from ..intake.admission import COMPACT_ADVICE
from ..timetext import duration_text
from .figures import BusFigures, CapFigures, GateFigures, IntakeByListener, ServiceFigures

_log = logging.getLogger(__name__)

# Reasons of refusal named in the line; the rest are counted in the total.
_REASONS_SHOWN = 3


class StatusLine:
    def __init__(self, service: ServiceFigures, intake: IntakeByListener | None = None,
                 clock: Callable[[], float] = time.monotonic, gate: GateFigures | None = None,
                 caps: CapFigures | None = None, bus: BusFigures | None = None) -> None:
        self.service = service
        self.bus = bus
        self.gate = gate
        self.caps = caps
        self.intake = intake
        self.clock = clock
        self._since = clock()
        self._messages = service.messages
        self._compact_advice_given = False

    def round_closed(self) -> None:
        _log.info("%s", self.text())

    def text(self) -> str:
        """The line for the round just closed; the rate is over the time
        since the line before (or since the start)."""
        s = self.service
        now = self.clock()
        elapsed = now - self._since
        rate = (s.messages - self._messages) / elapsed if elapsed > 0 else 0.0
        self._since, self._messages = now, s.messages
        line = f"round {s.rounds}: {rate:.0f} messages/s, {s.features} features, {s.events} events"
        if self.gate is not None:
            line += _held(self.gate)
        if self.caps is not None:
            line += _caps(self.caps)
        if self.bus is not None:
            line += _bus(self.bus)
        if self.intake is not None:
            by_reason: Counter[str] = Counter()
            for figures in self.intake.values():
                by_reason.update(figures.refusals())
            line += f", {_refusals(by_reason)}"
            compact = sum(figures.compact_only for figures in self.intake.values())
            if compact:
                line += f", {compact} without key-value rows"
                if not self._compact_advice_given:
                    self._compact_advice_given = True
                    line += f" ({COMPACT_ADVICE})"
        return line + _failing_writes(s)


def _refusals(by_reason: Counter[str]) -> str:
    total = by_reason.total()
    if not total:
        return "0 refusals"
    common = sorted(((n, r) for r, n in by_reason.items() if n), reverse=True)[:_REASONS_SHOWN]
    return f"{total} refusals ({', '.join(f'{n} {r}' for n, r in common)})"


def _failing_writes(s: ServiceFigures) -> str:
    # Only while they fail: a full disk shows in the line it happens in.
    parts = [part for part in (s.database_writes.status(), s.trace_writes.status()) if part]
    return "".join(f", {part}" for part in parts)


def _held(gate: GateFigures) -> str:
    """Messages the timestamp gate holds now, and how far off the newest is,
    and those it dropped; nothing while it held none."""
    if not gate.holding and not gate.dropped:
        return ""
    offset = gate.held_offset_ms()
    far = f" ({duration_text(offset)} off the clock)" if gate.holding and offset is not None else ""
    return f", {gate.holding} held{far}, {gate.dropped} dropped off the clock"


def _bus(bus: BusFigures) -> str:
    """The events waiting for the bus, and whether it is reached."""
    dropped = f" ({bus.outbox_dropped} dropped at its bound)" if bus.outbox_dropped else ""
    return f", outbox {bus.outbox}{dropped}" + ("" if bus.connected else ", bus unreachable")


def _caps(caps: CapFigures) -> str:
    """The engine's caps reached: nothing while none is."""
    off = f", {len(caps.off)} path{'s' if len(caps.off) != 1 else ''} switched off" if caps.off else ""
    return off + (", feature cap reached" if caps.at_cap else "")
