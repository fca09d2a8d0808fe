"""TCP dial-out: each message behind the 12-byte big-endian header of our
recorded streams (message type, encapsulation, header version, flags, payload
length). One thread accepts and one thread reads each connection; a reader
that finds the queue full stops reading, which pushes back on the device
through TCP itself.

Heartbeats are skipped; JSON payloads, unknown header words and non-zero
flags are counted and skipped (the length still frames the next message);
a length above the recorded-stream limit closes the connection, since the
framing is lost."""
from __future__ import annotations

import socket
import ssl
import threading

from ..tap import HEADER, MAX_PAYLOAD
from .admission import Admission
from .listen_address import ListenAddress

DATA, HEARTBEAT = 1, 2
GPB, JSON, COMPACT_GPB, KV_GPB = 1, 2, 3, 4
HEADER_VERSION = 1
POLL_SECONDS = 0.2  # how soon a blocked accept or read sees the intake closing
HANDSHAKE_SECONDS = 10.0


class _ConnectionEnded(Exception):
    def __init__(self, received: int) -> None:
        self.received = received


def frame_refusal(kind: int, encapsulation: int, version: int, flags: int) -> str | None:
    """The counter a frame with these header words is refused under, or None
    for a data frame to decode. Devices differ in which GPB encapsulation
    they put on key-value messages, so all three are decoded alike."""
    if version != HEADER_VERSION or kind not in (DATA, HEARTBEAT) or encapsulation not in (
            GPB, JSON, COMPACT_GPB, KV_GPB):
        return "unknown_header"
    if flags:
        return "flagged"
    if encapsulation == JSON:
        return "json_payloads"
    return None


class TcpListener:
    def __init__(self, address: ListenAddress, admission: Admission, tls: ssl.SSLContext | None = None) -> None:
        self.admission = admission
        self.handoff = admission.handoff
        self._tls = tls
        family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind((address.host, address.port))
        self._socket.listen(256)
        self._socket.settimeout(POLL_SECONDS)
        self.url = address.url(self._socket.getsockname()[1])
        self._thread = threading.Thread(target=self._accept, name=f"accept {self.url}", daemon=True)

    def start(self) -> None:
        self.handoff.reader_started(connection=False)  # the acceptor can bring readers until it stops
        self._thread.start()

    def _accept(self) -> None:
        try:
            while not self.handoff.closing.is_set():
                try:
                    conn, peer = self._socket.accept()
                except TimeoutError:
                    continue
                except OSError as e:
                    self.handoff.note(f"{self.url}: accept failed: {e}")
                    continue
                self.handoff.reader_started()
                threading.Thread(target=self._serve, args=(conn, f"tcp {peer[0]}:{peer[1]}"), daemon=True).start()
        finally:
            self._socket.close()
            self.handoff.reader_ended(connection=False)

    def _serve(self, conn: socket.socket, peer: str) -> None:
        try:
            if self._tls is not None:
                conn.settimeout(HANDSHAKE_SECONDS)
                conn = self._tls.wrap_socket(conn, server_side=True)
            conn.settimeout(POLL_SECONDS)
            self._read_frames(_Received(conn, self.handoff.closing), peer)
        except _ConnectionEnded as e:
            if e.received:
                self.handoff.counters.add("torn")
                self.handoff.note(f"{peer}: the connection ended inside a frame, {e.received} bytes into it")
            elif not self.handoff.closing.is_set():
                self.handoff.note(f"{peer}: the device closed the connection; all it sent is queued")
        except (OSError, ssl.SSLError) as e:
            self.handoff.note(f"{peer}: {e}")
        finally:
            conn.close()
            self.handoff.reader_ended()

    def _read_frames(self, received: _Received, peer: str) -> None:
        while True:
            header = received.take(HEADER.size, 0)
            kind, encapsulation, version, flags, length = HEADER.unpack(header)
            if length > MAX_PAYLOAD:
                self.handoff.counters.add("oversized")
                self.handoff.note(f"{peer}: closed: a frame announces {length} bytes, above the {MAX_PAYLOAD}-byte "
                                  "limit, so the framing is lost")
                return
            payload = received.take(length, HEADER.size)
            refusal = frame_refusal(kind, encapsulation, version, flags)
            if refusal is not None:
                self.handoff.counters.add(refusal)
                self.handoff.note(f"{peer}: skipped a frame of type {kind}, encapsulation {encapsulation}, "
                                  f"version {version}, flags {flags:#x} ({refusal})")
            elif kind == HEARTBEAT:
                self.handoff.counters.add("heartbeats")
            else:
                self.admission.admit(payload, peer)


class _Received:
    """A connection's bytes, read in large pieces: many small messages then
    cost one system call, not two each."""

    CHUNK = 1 << 18

    def __init__(self, conn: socket.socket, closing: threading.Event) -> None:
        self._conn = conn
        self._closing = closing
        self._buffer = bytearray()
        self._start = 0

    def take(self, size: int, already: int) -> bytes:
        """The next size bytes; _ConnectionEnded (with the bytes of the frame
        received so far) when the peer closes or the intake does first."""
        while len(self._buffer) - self._start < size:
            if self._start:
                del self._buffer[:self._start]
                self._start = 0
            if self._closing.is_set():
                raise _ConnectionEnded(already + len(self._buffer))
            try:
                chunk = self._conn.recv(max(self.CHUNK, size - len(self._buffer)))
            except TimeoutError:
                continue
            if not chunk:
                raise _ConnectionEnded(already + len(self._buffer))
            self._buffer += chunk
        data = bytes(self._buffer[self._start:self._start + size])
        self._start += size
        return data
