"""The live intake as one piece: its listeners (each with its own counters),
the admission they share, and the consumer loop that hands each queued
message, with its header, to the engine's owner on the thread that calls
serve().

Shutdown: listeners stop accepting and readers stop reading; whatever was
received whole is queued and handed to the consumer before serve() returns,
so nothing accepted is left undecoded."""
from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, BinaryIO, Protocol

from ..telemetry_header import Header
from .admission import Admission
from .handoff import DEFAULT_CAPACITY, Handoff
from .intake_counters import IntakeCounters
from .limits import DEFAULT_FRAME_TIMEOUT_S, DEFAULT_IDLE_TIMEOUT_S, DEFAULT_MAX_BYTES, connection_limit
from .listen_address import ListenAddress, check_exposure
from .tcp_listener import PeerRules, TcpListener

if TYPE_CHECKING:  # gRPC and ssl load only when a grpc:// address or TLS asks for them
    import ssl

    from .grpc_listener import GrpcListener

POLL_SECONDS = 0.1  # how soon the consumer sees a stop or a tick when nothing arrives


@dataclass(frozen=True)
class IntakeSettings:
    addresses: tuple[ListenAddress, ...]
    tls_cert: Path | None = None
    tls_key: Path | None = None
    allow_insecure: bool = False
    queue_capacity: int = DEFAULT_CAPACITY
    tick_every_s: float = 1.0  # how often tick() is called with the wall clock
    # Who may send: the node pinned in advance (else the first message that
    # can claim the device fixes it), the authority client certificates
    # must be signed by (mutual TLS), and the users a loopback TCP peer may
    # run as (None: the service's own user and root).
    device: str | None = None
    tls_client_ca: Path | None = None
    allow_uids: tuple[int, ...] | None = None
    # What a peer can take (the reasons for the defaults are in limits).
    # Per listener: connections (TCP) or calls (gRPC) open at once; None: the
    # default, lowered to what the descriptors allow (limits.connection_limit).
    max_connections: int | None = None
    idle_timeout_s: float = DEFAULT_IDLE_TIMEOUT_S  # a connection or call that sends nothing this long is closed
    frame_timeout_s: float = DEFAULT_FRAME_TIMEOUT_S  # a frame begun must be whole within this long
    max_bytes: int = DEFAULT_MAX_BYTES  # payload bytes the queue and the readers' buffers hold at once

    def __post_init__(self) -> None:
        if self.max_bytes < 1:
            raise ValueError("the byte budget must be at least 1")
        if not (self.idle_timeout_s > 0 and self.frame_timeout_s > 0):
            raise ValueError("the idle and frame timeouts must be above 0 seconds")
        if self.tls_client_ca is not None and self.tls_cert is None:
            raise ValueError("a client certificate authority needs the listeners' own certificate (TLS)")

    @property
    def peer_uids(self) -> frozenset[int]:
        """The users a loopback TCP peer may run as."""
        return frozenset(self.allow_uids if self.allow_uids is not None else (os.getuid(), 0))


class _Listener(Protocol):
    url: str
    counters: IntakeCounters

    def start(self) -> None: ...

    @property
    def serving(self) -> bool: ...


class Intake:
    """Listens on construction (so the bound ports are known: urls); start()
    begins accepting. serve() runs the consumer on the calling thread, which
    must be the one that owns the engine."""

    def __init__(self, settings: IntakeSettings, record: BinaryIO | None = None) -> None:
        if (settings.tls_cert is None) != (settings.tls_key is None):
            raise ValueError("TLS needs both a certificate and its key")
        check_exposure(list(settings.addresses), settings.tls_cert is not None, settings.allow_insecure)
        self.settings = settings
        self.handoff = Handoff(settings.queue_capacity, settings.max_bytes)
        self.admission = Admission(self.handoff, record, settings.device)
        self._tcp: list[TcpListener] = []
        self._started = False
        tcp_tls = self._tcp_tls()
        # Loopback peers, TCP and gRPC, are checked for their user whether or
        # not TLS is on: a server certificate proves nothing about the
        # client, and a client certificate does not stop another user of the
        # box from using one it can read. Off the loopback the peer is another
        # host.
        self.max_connections = connection_limit(settings.max_connections, len(settings.addresses))
        rules = PeerRules(tcp_tls, settings.tls_client_ca is not None, settings.device, settings.peer_uids,
                          self.max_connections, settings.idle_timeout_s, settings.frame_timeout_s)
        self._tcp.extend(TcpListener(address, self.admission, rules)
                         for address in settings.addresses if address.scheme == "tcp")
        self._grpc = self._grpc_listeners([address for address in settings.addresses if address.scheme != "tcp"])

    def _grpc_listeners(self, addresses: list[ListenAddress]) -> list[GrpcListener]:
        """gRPC, its threads and its dial-out protobuf module cost the process
        memory of their own: they are loaded only for a grpc:// address."""
        if not addresses:
            return []
        from .grpc_listener import GrpcListener, GrpcTls

        s = self.settings
        tls = None
        if s.tls_cert is not None and s.tls_key is not None:
            tls = GrpcTls(s.tls_key.read_bytes(), s.tls_cert.read_bytes(),
                          s.tls_client_ca.read_bytes() if s.tls_client_ca is not None else None)
        return [GrpcListener(address, self.admission, tls, self.max_connections, s.idle_timeout_s, s.device,
                             s.peer_uids) for address in addresses]

    def _tcp_tls(self) -> ssl.SSLContext | None:
        cert, key = self.settings.tls_cert, self.settings.tls_key
        if cert is None or key is None:
            return None
        import ssl  # with the crypto library under it, a few MiB: only for TLS

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # No TLS 1.3 session tickets: they are the only bytes the server
        # sends, and a device that closes without reading them makes its
        # kernel reset the connection, which throws away what it sent last.
        context.num_tickets = 0
        client_ca = self.settings.tls_client_ca
        if client_ca is not None:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(client_ca)
        return context

    @property
    def listeners(self) -> list[_Listener]:
        return [*self._tcp, *self._grpc]

    @property
    def urls(self) -> list[str]:
        return [listener.url for listener in self.listeners]

    @property
    def by_listener(self) -> dict[str, IntakeCounters]:
        """Each listener's counters, by its URL (kept, not copied)."""
        return {listener.url: listener.counters for listener in self.listeners}

    @property
    def counters(self) -> IntakeCounters:
        """All the listeners' counters summed, as they are now."""
        return IntakeCounters.total(listener.counters for listener in self.listeners)

    def start(self) -> None:
        for listener in self.listeners:
            listener.start()
        self._started = True

    def down(self) -> list[str]:
        """The URLs of the listeners that stopped serving since start()
        (every one once the intake closes)."""
        return [listener.url for listener in self.listeners if self._started and not listener.serving]

    def close(self) -> None:
        """Stops accepting and reading; serve() then drains and returns."""
        self.handoff.closing.set()
        for tcp in self._tcp:
            tcp.wake()
        for listener in self._grpc:
            listener.stop()

    def serve(self, consume: Callable[[bytes, Header], None], should_stop: Callable[[], bool],
              tick: Callable[[int], None] | None = None, note: Callable[[str], None] | None = None) -> None:
        """Hands each message and its header to consume until should_stop()
        (polled several times a second) and then until everything received
        is consumed; tick(now_ms) runs about every tick_every_s seconds, also
        when nothing arrives; note(text) gets the intake's lines for the
        trace."""
        handoff = self.handoff
        next_tick = time.monotonic() + self.settings.tick_every_s
        while True:
            batch = handoff.get(POLL_SECONDS)
            while batch is not None:
                for message, header in batch:
                    consume(message, header)
                if time.monotonic() >= next_tick:
                    break
                batch = handoff.get(0)
            now = time.monotonic()
            if now >= next_tick:
                next_tick = now + self.settings.tick_every_s
                if tick is not None:
                    tick(time.time_ns() // 1_000_000)
            notes = handoff.take_notes()
            if note is not None:
                for text in notes:
                    note(text)
            if not handoff.closing.is_set() and should_stop():
                self.close()
            if handoff.drained():
                for text in handoff.take_notes():
                    if note is not None:
                        note(text)
                return
