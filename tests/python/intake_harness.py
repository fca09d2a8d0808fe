"""A live intake in the test process, its consumer on a thread of its own,
and small clients that talk to it as devices do (raw TCP frames, the
generated gRPC stub), for the intake's transport tests."""
import socket
import threading
import time
from contextlib import contextmanager

import grpc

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


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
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


def send_grpc(port, requests):
    """Streams MdtDialoutArgs through the generated stub; returns what the
    server answered (it should answer nothing)."""
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        return list(gRPCMdtDialoutStub(channel).MdtDialout(iter(requests), timeout=30))


def grpc_args(payload=b"", errors="", req_id=1):
    return MdtDialoutArgs(ReqId=req_id, data=payload, errors=errors)
