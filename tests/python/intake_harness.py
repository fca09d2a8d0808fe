"""A live intake in the test process, its consumer on a thread of its own,
and small clients that talk to it as devices do (raw TCP frames, the
generated gRPC stub, TLS with a client certificate, another user), for the
intake's tests here and over the real service."""
import os
import queue
import socket
import ssl
import subprocess
import threading
import time
from contextlib import contextmanager

import grpc

from ixotools.intake.dialout import METHOD_PATH
from ixotools.intake.intake import Intake, IntakeSettings
from ixotools.intake.listen_address import parse_listen_address
from ixotools.intake.mdt_dialout_pb2 import MdtDialoutArgs
from ixotools.intake.mdt_dialout_pb2_grpc import gRPCMdtDialoutStub
from ixotools.tap import HEADER, read_blocks
from ixotools.telemetry_messages import leaf, message, row

NODE = "router-a"


def sample(n, node=NODE, path="demo:counters"):
    """A small key-value message, numbered by its value and timestamp."""
    return message(path, [row({"if": "eth0"}, [leaf("packets", n)])], msg_timestamp=1_700_000_000_000 + n,
                   node_id_str=node).SerializeToString()


def frame(payload, kind=1, encapsulation=4, version=1, flags=0, length=None):
    return HEADER.pack(kind, encapsulation, version, flags, len(payload) if length is None else length) + payload


def payloads(path):
    """The messages of a recording, in order."""
    with open(path, "rb") as f:
        return [block.payload for block in read_blocks(f)]


class Lines:
    """A process's text output read line by line on a thread of its own,
    for bounded waits on what it says; said: the lines taken so far."""

    def __init__(self, stream, timeout_s=120.0):
        self.timeout_s = timeout_s
        self.said = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._lines.put(line)

    def heard(self):
        """Every line said so far, without waiting for more."""
        while not self._lines.empty():
            self.said.append(self._lines.get())
        return self.said

    def wait_for(self, text):
        """The next line holding text (an Empty error after timeout_s without a line)."""
        while True:
            line = self._lines.get(timeout=self.timeout_s)
            self.said.append(line)
            if text in line:
                return line


REAP_TIMEOUT_S = 120


@contextmanager
def reaped(proc):
    """proc for the block; killed and waited for if it still runs when the
    block ends, so a failing test leaves no service behind."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(REAP_TIMEOUT_S)


def wait_for(condition, seconds=10.0, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what} not reached within {seconds:g} s"
        time.sleep(0.01)


class Running:
    def __init__(self, intake, consume_seconds):
        self.intake = intake
        self.received = []
        self.notes = []
        self.ticks = []
        self._stop = threading.Event()
        self._consume_seconds = consume_seconds
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _consume(self, payload, header):
        assert header.msg_timestamp and header.node_id  # read once, by the intake, and handed along
        if self._consume_seconds:
            time.sleep(self._consume_seconds)
        self.received.append(payload)

    def _serve(self):
        self.intake.serve(self._consume, self._stop.is_set, self.ticks.append, self.notes.append)

    def url(self, scheme):
        return next(u for u in self.intake.urls if u.startswith(scheme))

    def port(self, scheme):
        return int(self.url(scheme).rsplit(":", 1)[1])

    def stop(self):
        self._stop.set()
        self._thread.join(15)
        assert not self._thread.is_alive(), "the intake did not drain and stop"

    @property
    def counters(self):
        return self.intake.counters


@contextmanager
def running_intake(consume_seconds=0.0, queue_capacity=1024, record=None, tick_every_s=1.0,
                   urls=("tcp://127.0.0.1:0", "grpc://127.0.0.1:0"), **settings):
    """settings: more IntakeSettings fields (device, limits, TLS)."""
    addresses = tuple(parse_listen_address(u) for u in urls)
    intake = Intake(IntakeSettings(addresses, queue_capacity=queue_capacity, tick_every_s=tick_every_s, **settings),
                    record)
    intake.start()
    run = Running(intake, consume_seconds)
    run._thread.start()
    try:
        yield run
    finally:
        run.stop()


def send_tcp(port, data, close=True):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.sendall(data)
    if close:
        conn.close()
    return conn


def send_grpc(port, requests, credentials=None, raw=False):
    """Streams MdtDialoutArgs through the generated stub (over TLS with
    credentials); returns what the server answered (it should answer
    nothing). raw: requests may also be bytes, sent as they are, as a peer
    that does not speak MdtDialoutArgs would."""
    target = f"127.0.0.1:{port}"
    with (grpc.secure_channel(target, credentials) if credentials else grpc.insecure_channel(target)) as channel:
        if raw:
            call = channel.stream_stream(METHOD_PATH, request_serializer=lambda r: r if isinstance(r, bytes)
                                         else r.SerializeToString())
            return list(call(iter(requests), timeout=30))
        return list(gRPCMdtDialoutStub(channel).MdtDialout(iter(requests), timeout=30))


def grpc_args(payload=b"", errors="", req_id=1):
    return MdtDialoutArgs(ReqId=req_id, data=payload, errors=errors)


def send_as(uid, port, data, grpc_call=False):
    """Connects and sends from a child process running as uid: data as it
    is, or with grpc_call one dial-out call carrying data as its one
    message. The child touches no gRPC machinery (it is forked from a process
    that runs gRPC's threads), so the call is written as raw HTTP/2."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.setuid(uid)
            conn = socket.socket()  # not create_connection: its name lookup imports what nobody may read
            conn.settimeout(5)
            conn.connect(("127.0.0.1", port))
            if grpc_call:
                _raw_dialout_call(conn, port, data)
            else:
                conn.sendall(data)
            conn.close()
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert status == 0


def _h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def _raw_dialout_call(conn, port, payload):
    """One MdtDialout call with one request, over HTTP/2 written by hand
    (literal header fields, no Huffman codes), reading the server's frames
    until it ends the call or a few seconds pass."""
    data, headers, settings, rst, goaway = 0, 1, 4, 3, 7
    fields = ((":method", "POST"), (":scheme", "http"), (":path", METHOD_PATH), (":authority", f"127.0.0.1:{port}"),
              ("content-type", "application/grpc"), ("te", "trailers"))
    block = b"".join(b"\0" + bytes([len(n)]) + n.encode() + bytes([len(v)]) + v.encode() for n, v in fields)
    message = grpc_args(payload).SerializeToString()
    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _h2_frame(settings, 0, 0) + _h2_frame(headers, 0x4, 1, block)
                 + _h2_frame(data, 0x1, 1, b"\0" + len(message).to_bytes(4, "big") + message))
    received = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            return
        if not chunk:
            return
        received += chunk
        while len(received) >= 9:
            length, kind, flags = int.from_bytes(received[:3], "big"), received[3], received[4]
            if len(received) < 9 + length:
                break
            received = received[9 + length:]
            if kind == settings and not flags & 0x1:
                conn.sendall(_h2_frame(settings, 0x1, 0))
            if kind in (rst, goaway) or (kind == headers and flags & 0x1):
                return  # the call ended: trailers, or refused


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def self_signed(folder, names="IP:127.0.0.1"):
    """A self-signed certificate in folder for the subject names (CN
    localhost), and its key."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
             "-subj", "/CN=localhost", "-addext", f"subjectAltName={names}", "-keyout", str(key), "-out", str(cert))
    return cert, key


def make_pki(d, device=NODE):
    """In folder d: two authorities; the server's certificate; client
    certificates signed by the first for two devices (good: device,
    other_device: router-b) and by the second for device (from_other_ca)."""
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    for ca in ("ca", "other_ca"):
        _openssl("req", "-x509", *ec, "-days", "1", "-subj", f"/CN={ca}", "-keyout", str(d / f"{ca}.key"),
                 "-out", str(d / f"{ca}.pem"))
    _openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", str(d / "server.key"), "-out", str(d / "server.pem"))
    for name, ca, cn in (("good", "ca", device), ("other_device", "ca", "router-b"),
                         ("from_other_ca", "other_ca", device)):
        _openssl("req", "-new", *ec, "-subj", f"/CN={cn}", "-keyout", str(d / f"{name}.key"),
                 "-out", str(d / f"{name}.csr"))
        _openssl("x509", "-req", "-in", str(d / f"{name}.csr"), "-CA", str(d / f"{ca}.pem"), "-CAkey",
                 str(d / f"{ca}.key"), "-CAcreateserial", "-days", "1", "-out", str(d / f"{name}.pem"))
    return d


def send_tls(pki, port, client, data):
    """Sends data over TLS with the client certificate named client (None:
    none); a refusal by the server ends it quietly."""
    context = ssl.create_default_context(cafile=str(pki / "server.pem"))
    if client is not None:
        context.load_cert_chain(pki / f"{client}.pem", pki / f"{client}.key")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
            conn.sendall(data)
    except (OSError, ssl.SSLError):  # the server may refuse before the client is done
        pass
