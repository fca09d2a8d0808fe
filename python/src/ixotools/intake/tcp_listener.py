"""TCP dial-out: each message behind the 12-byte big-endian header of our
recorded streams (message type, encapsulation, header version, flags, payload
length). One thread accepts and one thread reads each connection. A reader
takes what arrived in large reads and hands all the whole frames of a read
to the queue at once; one that finds the queue full stops reading, which
pushes back on the device through TCP itself.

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
from .intake_counters import IntakeCounters
from .listen_address import ListenAddress

DATA, HEARTBEAT = 1, 2
GPB, JSON, COMPACT_GPB, KV_GPB = 1, 2, 3, 4
HEADER_VERSION = 1
POLL_SECONDS = 0.2  # how soon a blocked accept or read sees the intake closing
READ_SIZE = 1 << 18  # bytes asked of each read: many small frames cost one system call
HANDSHAKE_SECONDS = 10.0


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
        self.counters = IntakeCounters()
        self._tls = tls
        family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._socket.bind((address.host, address.port))
        except OSError as e:
            self._socket.close()
            raise OSError(e.errno, f"cannot listen on {address.url()}: {e.strerror}") from None
        self._socket.listen(256)
        self._socket.settimeout(POLL_SECONDS)
        self.url = address.url(self._socket.getsockname()[1])
        self._thread = threading.Thread(target=self._accept, name=f"accept {self.url}", daemon=True)

    def start(self) -> None:
        self.handoff.reader_started()  # the acceptor can bring readers until it stops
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
                self.counters.add("connections")
                self.counters.add("open_connections")
                threading.Thread(target=self._serve, args=(conn, f"tcp {peer[0]}:{peer[1]}"), daemon=True).start()
        finally:
            self._socket.close()
            self.handoff.reader_ended()

    def _serve(self, conn: socket.socket, peer: str) -> None:
        try:
            if self._tls is not None:
                conn.settimeout(HANDSHAKE_SECONDS)
                conn = self._tls.wrap_socket(conn, server_side=True)
            conn.settimeout(POLL_SECONDS)
            self._read_frames(conn, peer)
        except (OSError, ssl.SSLError) as e:
            self.handoff.note(f"{peer}: {e}")
        finally:
            conn.close()
            self.counters.add("open_connections", -1)
            self.handoff.reader_ended()

    def _read_frames(self, conn: socket.socket, peer: str) -> None:
        """Until the device closes, the intake closes or the framing is lost."""
        closing = self.handoff.closing
        buffer = bytearray()
        wanted = HEADER.size  # bytes the next whole frame needs
        while True:
            if closing.is_set():
                self._ended(peer, len(buffer))
                return
            try:
                chunk = conn.recv(READ_SIZE)
            except TimeoutError:
                continue
            if not chunk:
                self._ended(peer, len(buffer))
                return
            buffer += chunk
            if len(buffer) < wanted:
                continue
            used, wanted = self._take_frames(buffer, peer)
            if wanted < 0:
                return
            del buffer[:used]

    def _take_frames(self, buffer: bytearray, peer: str) -> tuple[int, int]:
        """Admits every whole frame at the start of buffer. Returns the bytes
        they took and the size of the next whole frame (the bytes it needs
        from the start of what is left), or -1 when a length above the limit
        loses the framing."""
        payloads: list[bytes] = []
        start, wanted = 0, HEADER.size
        with memoryview(buffer) as view:  # one copy per payload, not two; released before buffer is resized
            while len(buffer) - start >= HEADER.size:
                kind, encapsulation, version, flags, length = HEADER.unpack_from(buffer, start)
                if length > MAX_PAYLOAD:
                    self.counters.add("oversized")
                    self.handoff.note(f"{peer}: closed: a frame announces {length} bytes, above the "
                                      f"{MAX_PAYLOAD}-byte limit, so the framing is lost")
                    wanted = -1
                    break
                end = start + HEADER.size + length
                if end > len(buffer):
                    wanted = HEADER.size + length
                    break
                refusal = frame_refusal(kind, encapsulation, version, flags)
                if refusal is not None:
                    self.counters.add(refusal)
                    self.handoff.note(f"{peer}: skipped a frame of type {kind}, encapsulation {encapsulation}, "
                                      f"version {version}, flags {flags:#x} ({refusal})")
                elif kind == HEARTBEAT:
                    self.counters.add("heartbeats")
                else:
                    payloads.append(bytes(view[start + HEADER.size:end]))
                start = end
        if payloads:
            self.admission.admit(payloads, peer, self.counters)
        return start, wanted

    def _ended(self, peer: str, received: int) -> None:
        """The device or the intake closed the connection with received
        bytes of an unfinished frame."""
        if received:
            self.counters.add("torn")
            self.handoff.note(f"{peer}: the connection ended inside a frame, {received} bytes into it")
        elif not self.handoff.closing.is_set():
            self.handoff.note(f"{peer}: the device closed the connection; all it sent is queued")
