"""What the service needs from a message bus, whatever carries it: a
publish that the bus stores and acknowledges (retried by the engine until it
is, or until the caller withdraws it), a fire-and-forget send, and the ids
acknowledged since the caller last asked. NATS JetStream is the engine now;
another (Kafka) would sit beside it behind the same protocol.

Every method returns at once: the work goes to the engine's own thread, so
that detection never waits for the network. All methods are thread-safe."""
from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Protocol

from ixotools.bus.settings import BusSettings


@dataclass(frozen=True)
class BusCounters:
    """What an engine did since it was opened, for the metrics."""

    attempts: int = 0              # publishes handed to the network, retries included
    acknowledged: int = 0          # acknowledgements by the stream (repeats included)
    repeats: int = 0               # of those, ones the stream had stored already
    failures: Mapping[str, int] = field(default_factory=dict)  # attempts that failed, by cause
    sent: int = 0                  # fire-and-forget messages handed to the network
    unsent: int = 0                # fire-and-forget messages dropped while disconnected


class BusEngine(Protocol):
    def publish(self, subject: str, payload: bytes, message_id: str) -> None:
        """Stores payload on the stream of subject, retried until the stream
        acknowledges message_id (repeats of one id are stored once)."""

    def send(self, subject: str, payload: bytes) -> None:
        """Fire and forget: dropped (and counted) while disconnected."""

    def withdraw(self, message_id: str) -> None:
        """Stops retrying message_id; its acknowledgement is no more reported."""

    def acknowledged(self) -> list[str]:
        """The message ids acknowledged since the last call, each once."""

    @property
    def connected(self) -> bool: ...

    @property
    def pending(self) -> int:
        """Messages published and neither acknowledged nor withdrawn."""

    def counters(self) -> BusCounters: ...

    def close(self, timeout_s: float) -> None:
        """Waits up to timeout_s for what is pending to be acknowledged, then
        disconnects and stops the engine's thread."""


def open_bus(settings: BusSettings) -> BusEngine:
    """The engine the servers' URL scheme names (nats:// and tls:// are NATS)."""
    from ixotools.bus.nats_engine import NatsEngine

    return NatsEngine(settings)
