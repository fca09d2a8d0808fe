"""TCP dial-out: each message behind the 12-byte big-endian header of our
recorded streams (message type, encapsulation, header version, flags, payload
length).

One thread per listener accepts and reads all its connections, waiting on
them with a selector (non-blocking sockets, TLS handshakes included), so an
idle connection costs a socket and a small record, not a thread. A reader
takes what arrived in large reads and hands all the whole frames of a read
to the queue at once.

What a peer can make us hold is bounded: connections (above the limit a new
one is closed at once), time (a connection silent for the idle timeout, or
one that began a frame and did not finish it within the frame timeout, is
closed), and bytes: before reading a frame the reader reserves its whole
size in the budget the queue shares (Handoff.reserve); when it does not fit
the connection stops being read until bytes free, which pushes back on the
device through TCP itself. A frame once reserved can always be finished,
and the frame timeout frees what slow peers hold, so partial frames cannot
lock the budget for good. A full queue blocks this thread, pausing all its
connections: they share one consumer.

Heartbeats are skipped; JSON payloads, unknown header words and non-zero
flags are counted and skipped (the length still frames the next message);
a length above the recorded-stream limit closes the connection, since the
framing is lost.

ssl, and the crypto library under it (several MiB of the process), loads
only with TLS: the intake makes the context, and a connection of a listener
without one is a plain socket that raises none of ssl's errors."""
from __future__ import annotations

import contextlib
import errno
import selectors
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, cast

from ..tap import HEADER, MAX_PAYLOAD
from .admission import JSON_ADVICE, Admission
from .intake_counters import IntakeCounters
from .limits import DEFAULT_FRAME_TIMEOUT_S, DEFAULT_IDLE_TIMEOUT_S, DEFAULT_MAX_CONNECTIONS
from .listen_address import ListenAddress
from .peer_identity import certificate_allows, certificate_common_name
from .peer_user import loopback_peer_uid
from .said_once import SaidOnce
from .tcp_framing import HEARTBEAT, frame_refusal

if TYPE_CHECKING:
    import ssl

READ_SIZE = 1 << 18  # bytes asked of a read beyond the frame: many small frames cost one system call
MAX_READ = 1 << 22   # the most one read asks for, so a large frame is not one huge allocation
ACCEPTS_PER_WAKE = 64  # accepts per readiness of the listening socket, so the connections get their turn
BACKLOG = 256
# Out of descriptors, accept fails at once again and again: stop asking for a
# while; the connection waits in the backlog, not lost.
ACCEPT_BACKOFF_S = 0.5
HANDSHAKE_SECONDS = 10.0
SWEEP_S = 1.0  # how often, at most, the deadlines are looked at
OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE)
# Reasons the TLS library gives when the peer's certificate is missing or not
# one we trust: a refusal of who the peer is, not a broken handshake.
CERTIFICATE_REASONS = ("CERTIFICATE", "CERT_")


@dataclass(frozen=True)
class PeerRules:
    """Who may connect and what a connection may hold."""
    tls: ssl.SSLContext | None = None
    client_ca: bool = False           # the TLS context requires a client certificate
    device: str | None = None         # a client certificate must name it
    allowed_uids: frozenset[int] | None = None  # loopback peers' users; None: anyone
    max_connections: int = DEFAULT_MAX_CONNECTIONS
    idle_timeout_s: float = DEFAULT_IDLE_TIMEOUT_S
    frame_timeout_s: float = DEFAULT_FRAME_TIMEOUT_S


@dataclass(eq=False)
class _Connection:
    sock: socket.socket
    peer: str
    last_byte: float                  # when something last arrived (or the connection began)
    handshaking: bool = False
    tls: bool = False
    # What a read that must wait raises: for TLS, also ssl's want-read and
    # want-write (a record to finish first); a plain socket raises none.
    wants_read: tuple[type[OSError], ...] = (BlockingIOError,)
    wants_write: tuple[type[OSError], ...] = ()
    frame_began: float | None = None  # when the first byte of the unfinished frame arrived
    buffer: bytearray = field(default_factory=bytearray)
    wanted: int = HEADER.size         # bytes the next whole frame needs from the start of buffer
    reserved: int = 0                 # budget bytes held; never less than len(buffer)
    paused: bool = False              # not read until the budget has room


class TcpListener:
    def __init__(self, address: ListenAddress, admission: Admission, rules: PeerRules | None = None) -> None:
        self.admission = admission
        self.handoff = admission.handoff
        self.counters = IntakeCounters()
        self.rules = rules or PeerRules()
        self._check_uid = address.loopback and self.rules.allowed_uids is not None
        family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._socket.bind((address.host, address.port))
        except OSError as e:
            self._socket.close()
            raise OSError(e.errno, f"cannot listen on {address.url()}: {e.strerror}") from None
        self._socket.listen(BACKLOG)
        self._socket.setblocking(False)
        self.url = address.url(self._socket.getsockname()[1])
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self.handoff.add_waker(self.wake)
        self._selector = selectors.DefaultSelector()
        self._connections: set[_Connection] = set()
        self._paused: list[_Connection] = []
        self._accept_resumes: float | None = None  # accepting paused (out of descriptors) until then
        self._accept_backing_off = False  # since accept last ran out of descriptors
        self._at_limit = False
        self._uids_named = SaidOnce()
        sweep = min(SWEEP_S, self.rules.idle_timeout_s / 4, self.rules.frame_timeout_s / 4)
        self._sweep_every = max(sweep, 0.01)
        self._thread = threading.Thread(target=self._run, name=f"tcp {self.url}", daemon=True)

    def start(self) -> None:
        self.handoff.reader_started()  # this thread can bring messages until it stops
        self._thread.start()

    @property
    def serving(self) -> bool:
        """Its loop runs: it accepts and reads."""
        return self._thread.is_alive()

    def wake(self) -> None:
        """From any thread: the selector looks again (room freed, or closing)."""
        with contextlib.suppress(OSError):  # a wake is pending already, or the listener has ended
            self._wake_w.send(b"\0")

    # The loop ------------------------------------------------------------

    def _run(self) -> None:
        selector = self._selector
        selector.register(self._socket, selectors.EVENT_READ, None)
        selector.register(self._wake_r, selectors.EVENT_READ, self._wake_r)
        next_sweep = time.monotonic() + self._sweep_every
        try:
            while not self.handoff.closing.is_set():
                now = time.monotonic()
                timeout = next_sweep - now
                if self._accept_resumes is not None:
                    timeout = min(timeout, self._accept_resumes - now)
                for key, events in selector.select(max(timeout, 0.0)):
                    if key.data is None:
                        self._accept()
                    elif key.data is self._wake_r:
                        self._drain_wakes()
                    else:
                        self._ready(key.data, events)
                now = time.monotonic()
                if self._accept_resumes is not None and now >= self._accept_resumes:
                    self._accept_resumes = None
                    selector.register(self._socket, selectors.EVENT_READ, None)
                if now >= next_sweep:
                    next_sweep = now + self._sweep_every
                    self._sweep(now)
        finally:
            for conn in list(self._connections):
                self._ended(conn)
                self._close(conn)
            selector.close()
            self._socket.close()
            self._wake_r.close()
            self._wake_w.close()
            self.handoff.reader_ended()

    def _drain_wakes(self) -> None:
        with contextlib.suppress(BlockingIOError):
            while self._wake_r.recv(4096):
                pass
        paused, self._paused = self._paused, []
        for conn in paused:
            conn.paused = False
            self._selector.register(conn.sock, selectors.EVENT_READ, conn)
            self._receive(conn)

    def _sweep(self, now: float) -> None:
        """Closes the connections past a deadline; resumes paused ones that the
        budget has room for (a lost wake costs at most one sweep)."""
        rules = self.rules
        for conn in list(self._connections):
            if conn.handshaking and now - conn.last_byte > HANDSHAKE_SECONDS:
                self.counters.add("tls_failures")
                self.handoff.note(f"{conn.peer}: closed: the TLS handshake did not end within {HANDSHAKE_SECONDS:g} s")
            elif conn.frame_began is not None and now - conn.frame_began > rules.frame_timeout_s:
                self.counters.add("slow_frames")
                self.handoff.note(f"{conn.peer}: closed: a frame begun {now - conn.frame_began:.0f} s ago is not "
                                  f"whole ({len(conn.buffer)} of {conn.wanted} bytes), above the "
                                  f"{rules.frame_timeout_s:g}-second limit")
            elif conn.frame_began is None and now - conn.last_byte > rules.idle_timeout_s:
                self.counters.add("idle")
                self.handoff.note(f"{conn.peer}: closed: nothing arrived for {rules.idle_timeout_s:g} s")
            else:
                continue
            self._close(conn)
        if self._paused:
            self._drain_wakes()

    # Accepting ---------------------------------------------------------

    def _accept(self) -> None:
        for _ in range(ACCEPTS_PER_WAKE):
            try:
                sock, address = self._socket.accept()
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno in OUT_OF_DESCRIPTORS:
                    self._back_off(e)
                else:
                    self.handoff.note(f"{self.url}: accept failed: {e}")
                return
            if self._accept_backing_off:
                self._accept_backing_off = False
                self.handoff.note(f"{self.url}: accepting again")
            self._admit_peer(sock, f"tcp {address[0]}:{address[1]}")
            if self._accept_resumes is not None:  # the peer's check ran out of descriptors
                return

    def _back_off(self, error: OSError) -> None:
        self.counters.add("accept_backoffs")
        if not self._accept_backing_off:
            self._accept_backing_off = True
            self.handoff.note(f"{self.url}: out of file descriptors ({error.strerror}): accepting pauses "
                              f"{ACCEPT_BACKOFF_S:g} s at a time until one is free")
        self._selector.unregister(self._socket)
        self._accept_resumes = time.monotonic() + ACCEPT_BACKOFF_S

    def _admit_peer(self, sock: socket.socket, peer: str) -> None:
        rules = self.rules
        if len(self._connections) >= rules.max_connections:
            sock.close()
            self.counters.add("connection_limit")
            if not self._at_limit:
                self._at_limit = True
                self.handoff.note(f"{self.url}: {rules.max_connections} connections are open, the limit: "
                                  "further ones are closed at once until one ends")
            return
        self._at_limit = False
        if self._check_uid:
            try:
                uid = loopback_peer_uid(sock)
            except OSError as e:  # out of descriptors to ask with: the peer is not to blame
                sock.close()
                self.counters.add("connection_limit")
                self._back_off(e)
                return
            assert rules.allowed_uids is not None
            if uid is None or uid not in rules.allowed_uids:
                sock.close()
                self.counters.add("unauthenticated")
                if self._uids_named.first(uid):
                    allowed = ", ".join(map(str, sorted(rules.allowed_uids)))
                    self.handoff.note(f"{peer}: refused: the peer runs as uid {uid}, not one of {allowed} "
                                      "(--allow-uid; said once per user)")
                return
        sock.setblocking(False)
        conn = _Connection(sock, peer, time.monotonic())
        if rules.tls is not None:
            import ssl  # loaded already: the context is ssl's

            conn.sock = rules.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            conn.handshaking = conn.tls = True
            conn.wants_read, conn.wants_write = (BlockingIOError, ssl.SSLWantReadError), (ssl.SSLWantWriteError,)
        self.counters.add("connections")
        self.counters.add("open_connections")
        self._connections.add(conn)
        self._selector.register(conn.sock, selectors.EVENT_READ, conn)
        if conn.handshaking:
            self._handshake(conn)

    def _handshake(self, conn: _Connection) -> None:
        sock = cast("ssl.SSLSocket", conn.sock)
        try:
            sock.do_handshake()
        except conn.wants_read:
            self._selector.modify(conn.sock, selectors.EVENT_READ, conn)
            return
        except conn.wants_write:
            self._selector.modify(conn.sock, selectors.EVENT_WRITE, conn)
            return
        except OSError as e:  # ssl.SSLError among them
            certificate = self.rules.client_ca and any(r in str(e) for r in CERTIFICATE_REASONS)
            self.counters.add("unauthenticated" if certificate else "tls_failures")
            self.handoff.note(f"{conn.peer}: the TLS handshake failed: {e}")
            self._close(conn)
            return
        conn.handshaking = False
        self._selector.modify(conn.sock, selectors.EVENT_READ, conn)
        if self.rules.client_ca:
            name = certificate_common_name(sock.getpeercert())
            if not certificate_allows(name, self.rules.device):
                self.counters.add("unauthenticated")
                self.handoff.note(f"{conn.peer}: refused: its certificate names {name!r}, and this process serves "
                                  f"only {self.rules.device!r}")
                self._close(conn)
                return
        self._receive(conn)  # what came with the last handshake message

    # Reading -----------------------------------------------------------

    def _ready(self, conn: _Connection, events: int) -> None:
        if conn.handshaking:
            self._handshake(conn)
        else:
            self._selector.modify(conn.sock, selectors.EVENT_READ, conn)  # after a read that wanted to write
            self._receive(conn)

    def _receive(self, conn: _Connection) -> None:
        """Reads what conn has (TLS: until its buffered records are read too),
        admitting every whole frame, until it would block or must pause."""
        while conn in self._connections:
            ask = self._reserve(conn)
            if not ask:
                self._pause(conn)
                return
            try:
                chunk = conn.sock.recv(ask)
            except conn.wants_read:
                self._keep_only_needed(conn)
                return
            except conn.wants_write:
                self._keep_only_needed(conn)
                self._selector.modify(conn.sock, selectors.EVENT_WRITE, conn)
                return
            except OSError as e:  # ssl.SSLError among them
                self.handoff.note(f"{conn.peer}: {e}")
                self._ended(conn)
                self._close(conn)
                return
            if not chunk:
                self._ended(conn)
                self._close(conn)
                return
            now = time.monotonic()
            conn.last_byte = now
            if conn.frame_began is None:
                conn.frame_began = now
            conn.buffer += chunk
            if len(conn.buffer) >= conn.wanted and not self._take_frames(conn):
                self._close(conn)
                return
            self._keep_only_needed(conn)
            if not (conn.tls and cast("ssl.SSLSocket", conn.sock).pending()):
                return

    def _reserve(self, conn: _Connection) -> int:
        """Reserves the whole next frame (if not yet) and, when the budget has
        room, a read's worth beyond it; the bytes to ask of the next read, or
        0 when the frame does not fit now."""
        handoff = self.handoff
        if conn.reserved < conn.wanted:
            if not handoff.reserve(conn.wanted - conn.reserved, frame_of=conn.reserved):
                return 0
            conn.reserved = conn.wanted
        ask = min(max(conn.wanted - len(conn.buffer), READ_SIZE), MAX_READ)
        extra = len(conn.buffer) + ask - conn.reserved
        if extra > 0:
            if handoff.reserve(extra):
                conn.reserved += extra
            else:
                ask = conn.reserved - len(conn.buffer)
        return ask

    def _keep_only_needed(self, conn: _Connection) -> None:
        """Gives back what conn reserved beyond its buffer and the frame it is
        inside, once that frame is reserved whole."""
        keep = len(conn.buffer)
        if keep and conn.reserved >= conn.wanted:
            keep = conn.wanted
        if conn.reserved > keep:
            self.handoff.release(conn.reserved - keep)
            conn.reserved = keep

    def _pause(self, conn: _Connection) -> None:
        self._keep_only_needed(conn)
        conn.paused = True
        self._selector.unregister(conn.sock)
        self._paused.append(conn)

    def _take_frames(self, conn: _Connection) -> bool:
        """Admits every whole frame at the start of conn's buffer and keeps
        the rest; False when a length above the limit loses the framing."""
        buffer, peer = conn.buffer, conn.peer
        payloads: list[bytes] = []
        start, wanted, framed = 0, HEADER.size, True
        with memoryview(buffer) as view:  # one copy per payload, not two; released before buffer is replaced
            while len(buffer) - start >= HEADER.size:
                kind, encapsulation, version, flags, length = HEADER.unpack_from(buffer, start)
                if length > MAX_PAYLOAD:
                    self.counters.add("oversized")
                    self.handoff.note(f"{peer}: closed: a frame announces {length} bytes, above the "
                                      f"{MAX_PAYLOAD}-byte limit, so the framing is lost")
                    framed = False
                    break
                end = start + HEADER.size + length
                if end > len(buffer):
                    wanted = HEADER.size + length
                    break
                refusal = frame_refusal(kind, encapsulation, version, flags)
                if refusal is not None:
                    self.counters.add(refusal)
                    advice = f": {JSON_ADVICE}" if refusal == "json_payloads" else ""
                    self.handoff.note(f"{peer}: skipped a frame of type {kind}, encapsulation {encapsulation}, "
                                      f"version {version}, flags {flags:#x} ({refusal}){advice}")
                elif kind == HEARTBEAT:
                    self.counters.add("heartbeats")
                else:
                    payloads.append(bytes(view[start + HEADER.size:end]))
                start = end
        # A copy of the rest, so a large frame's buffer is freed, not kept.
        conn.buffer = buffer[start:]
        conn.wanted = wanted
        conn.frame_began = conn.last_byte if conn.buffer else None
        # The used bytes leave conn's reservation: the payloads' pass to the
        # queue with them, the headers' and skipped frames' are given back.
        handed = sum(map(len, payloads))
        conn.reserved -= start
        self.handoff.release(start - handed)
        if payloads:
            self.admission.admit(payloads, peer, self.counters, reserved=True)
        return framed

    def _ended(self, conn: _Connection) -> None:
        """The device or the intake closed the connection with received
        bytes of an unfinished frame."""
        if conn.handshaking:
            return
        if conn.buffer:
            self.counters.add("torn")
            self.handoff.note(f"{conn.peer}: the connection ended inside a frame, {len(conn.buffer)} bytes into it")
        elif not self.handoff.closing.is_set():
            self.handoff.note(f"{conn.peer}: the device closed the connection; all it sent is queued")

    def _close(self, conn: _Connection) -> None:
        if conn not in self._connections:
            return
        self._connections.discard(conn)
        if conn.paused:
            self._paused.remove(conn)
        else:
            self._selector.unregister(conn.sock)
        self.handoff.release(conn.reserved)
        conn.reserved = 0
        conn.sock.close()
        self.counters.add("open_connections", -1)

