"""What the status line and the metrics read: the figures the detection
service and the network intake keep, as read-only protocols, so that both
readers take the counters as they are kept and nothing is counted twice."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Protocol

from .write_failures import WriteFailures


class ServiceFigures(Protocol):
    """What the detection service counts (ServiceStats)."""

    @property
    def messages(self) -> int: ...
    @property
    def bytes_received(self) -> int: ...
    @property
    def decode_errors(self) -> int: ...
    @property
    def events(self) -> int: ...
    @property
    def events_by_kind(self) -> Mapping[str, int]: ...  # an event of two kinds counts under each
    @property
    def rounds(self) -> int: ...
    @property
    def features(self) -> int: ...
    @property
    def round_seconds(self) -> float: ...  # all rounds together
    @property
    def database_writes(self) -> WriteFailures: ...  # failed, by cause
    @property
    def trace_writes(self) -> WriteFailures: ...


class GateFigures(Protocol):
    """What the timestamp gate counts (TimestampGate)."""

    @property
    def held(self) -> int: ...  # every message held, before the clock started too
    @property
    def holding(self) -> int: ...  # held now
    @property
    def dropped(self) -> int: ...  # held and never agreed with
    @property
    def moves(self) -> int: ...

    def held_offset_ms(self) -> int | None: ...


class CapFigures(Protocol):
    """What the service knows of the engine's caps (PathCaps)."""

    @property
    def off(self) -> Mapping[str, int]: ...  # the paths switched off now
    @property
    def switched_off(self) -> int: ...  # ever
    @property
    def reenabled(self) -> int: ...
    @property
    def at_cap(self) -> bool: ...
    @property
    def cap_reached(self) -> int: ...


class BusFigures(Protocol):
    """What the message bus and the outbox in the system database count:
    the documents of events on their way off the device."""

    @property
    def connected(self) -> bool: ...
    @property
    def pending(self) -> int: ...  # published, not acknowledged by the stream yet
    @property
    def outbox(self) -> int: ...  # documents waiting in the database for an acknowledgement
    @property
    def outbox_dropped(self) -> int: ...  # the oldest, given up when the outbox was full
    @property
    def published(self) -> int: ...
    @property
    def acknowledged(self) -> int: ...


class IntakeFigures(Protocol):
    """What the network intake counts (IntakeCounters), for the listeners
    that share them."""

    @property
    def messages(self) -> int: ...  # accepted
    @property
    def bytes(self) -> int: ...
    @property
    def open_connections(self) -> int: ...
    @property
    def wait_seconds(self) -> float: ...  # connections held back while the engine caught up
    @property
    def compact_only(self) -> int: ...  # accepted without key-value rows: no features from them
    @property
    def accept_backoffs(self) -> int: ...  # times accepting paused, out of file descriptors

    def refusals(self) -> Mapping[str, int]:
        """Messages or connections refused, by reason."""
        ...


# The intake's figures by the listeners they count for (their addresses, as
# the metrics label them).
IntakeByListener = Mapping[str, IntakeFigures]
