"""Everything a listener counts, as plain numbers in one place, so that the
service statistics and the metrics export read the same figures. Each
listener keeps its own (the metrics label them by listener; the statistics
take their sum). Connection threads add to them under one lock; readers take
a consistent copy."""
from __future__ import annotations

import threading
from collections.abc import Iterable
from dataclasses import dataclass, field, fields, replace


@dataclass
class IntakeCounters:
    connections: int = 0           # accepted connections and calls, ever
    open_connections: int = 0
    messages: int = 0              # accepted and queued for the engine
    bytes: int = 0                 # payload bytes of those
    heartbeats: int = 0            # skipped by design, not refusals
    compact_only: int = 0          # accepted, but without key-value rows: no features
    wait_seconds: float = 0.0      # time readers waited for room in the queue
    # Refusals, by reason.
    json_payloads: int = 0
    flagged: int = 0               # non-zero header flags
    unknown_header: int = 0        # message type, encapsulation or version we do not know
    oversized: int = 0             # length above the limit: the connection is closed
    torn: int = 0                  # connection ended inside a frame
    undecodable: int = 0           # payload not a telemetry message at the top level
    device_errors: int = 0         # gRPC message whose errors field is set
    other_node: int = 0            # a second device
    broken_calls: int = 0          # gRPC calls that ended in error, not by the device closing
    unclaimed: int = 0             # no device yet, and the message cannot claim it (no node or no rows)
    unauthenticated: int = 0       # peer refused: its user, or its client certificate
    connection_limit: int = 0      # connections or calls refused at the listener's limit
    idle: int = 0                  # connections or calls closed after sending nothing for too long
    slow_frames: int = 0           # connections closed because a frame begun was not finished in time
    tls_failures: int = 0          # TLS handshakes that failed
    bad_requests: int = 0          # gRPC requests that do not parse as MdtDialoutArgs
    long_names: int = 0            # encoding path or node name above the intake's bound
    accept_backoffs: int = 0       # times accepting paused, out of file descriptors (not a refusal)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False, compare=False)

    REFUSALS = ("json_payloads", "flagged", "unknown_header", "oversized", "torn", "undecodable",
                "device_errors", "other_node", "broken_calls", "unclaimed", "unauthenticated", "connection_limit",
                "idle", "slow_frames", "tls_failures", "bad_requests", "long_names")

    def add(self, name: str, amount: float = 1) -> None:
        with self._lock:
            setattr(self, name, getattr(self, name) + amount)

    def accepted(self, messages: int, size: int) -> None:
        with self._lock:
            self.messages += messages
            self.bytes += size

    def snapshot(self) -> IntakeCounters:
        with self._lock:
            return replace(self, _lock=threading.Lock())

    @classmethod
    def total(cls, parts: Iterable[IntakeCounters]) -> IntakeCounters:
        """The sum of several listeners' counters."""
        total = cls()
        for part in parts:
            copy = part.snapshot()
            for f in fields(cls):
                if not f.name.startswith("_"):
                    setattr(total, f.name, getattr(total, f.name) + getattr(copy, f.name))
        return total

    def refusals(self) -> dict[str, int]:
        """The refusals by reason, the non-zero ones."""
        copy = self.snapshot()
        return {name: n for name in self.REFUSALS if (n := getattr(copy, name))}

    def as_dict(self) -> dict[str, int | float]:
        copy = self.snapshot()
        return {f.name: getattr(copy, f.name) for f in fields(self) if not f.name.startswith("_")}
