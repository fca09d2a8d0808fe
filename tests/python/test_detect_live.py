"""ixo-detect --listen end to end: a recording played into the live service
over TCP (ixo-send) and over gRPC (a client on the generated stubs) on the
telemetry's clock gives the events, features and database items of the same
recording read from its file; SIGTERM mid-stream drains, publishes and exits
0; the intake's refusals reach the statistics the commands show."""
import os
import queue
import re
import signal
import socket
import subprocess
import threading

import grpc
import pytest

from conftest import build, tool_command
from intake_harness import frame, sample
from ixotools.intake.mdt_dialout_pb2 import MdtDialoutArgs
from ixotools.intake.mdt_dialout_pb2_grpc import gRPCMdtDialoutStub
from ixotools.tap import read_blocks

TIMEOUT = 120


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("live")
    path = tmp / "small.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(path), "--duration", "3600",
                    "--interfaces", "8", "--seed", "3", "--anomalies", "burst,counter-reset"],
                   check=True, capture_output=True, timeout=TIMEOUT)
    return path


def service_env(folder):
    folder.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "LC_ALL", "LANG")}
    env.update(QUARN_DB=str(folder / "quarn.db"), MIRTEL_DIR=str(folder / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    return env


def command(env, *args):
    r = subprocess.run([str(build / "commands" / args[0]), *args[1:]], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def database_views(env):
    """What an operator reads of the run: the events, each in full, and the
    subscriptions."""
    table = command(env, "ixo_show_output", "-e")
    count = int(re.search(r"Number of Events :\s+(\d+)", table).group(1))
    return [table, *(command(env, "ixo_show_output", "-d", str(n)) for n in range(1, count + 1)),
            command(env, "ixo_show_stats", "subscription", "details")]


def statistics(env):
    text = command(env, "ixo_show_stats", "statistics")
    return {name: int(re.search(rf"{name}\s*: (\d+)", text).group(1))
            for name in ("Total received messages", "Collect Error", "Decode Error")}


@pytest.fixture(scope="module")
def file_run(recording, tmp_path_factory):
    env = service_env(tmp_path_factory.mktemp("file") / "run")
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--mapping", str(recording.with_suffix(".l2kmap"))],
                       env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert "events" in r.stdout and " 0 events" not in r.stdout  # the comparison is worth making
    return r.stdout, database_views(env)


class LiveService:
    """ixo-detect listening on free loopback ports; its standard error read
    line by line so that a test can wait for what the service says."""

    def __init__(self, env, *args):
        self.env = env
        self.proc = subprocess.Popen(
            [*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--listen", "grpc://127.0.0.1:0", *args],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.said = []
        threading.Thread(target=self._read, daemon=True).start()
        self.urls = {}
        while len(self.urls) < 2:
            line = self.wait_for("listening on ")
            url = line.split("listening on ", 1)[1].strip()
            self.urls[url.split(":", 1)[0]] = url

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line)

    def wait_for(self, text):
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            self.said.append(line)
            if text in line:
                return line

    def stop(self):
        """SIGTERM; the exit status and standard output."""
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.read()
        status = self.proc.wait(TIMEOUT)
        return status, out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


@pytest.fixture
def live(tmp_path, recording):
    services = []

    def start(*args, folder="live"):
        service = LiveService(service_env(tmp_path / folder), "--mapping", str(recording.with_suffix(".l2kmap")),
                              *args)
        services.append(service)
        return service

    yield start
    for service in services:
        service.kill()


def send_with_ixo_send(url, recording):
    r = subprocess.run([*tool_command("ixo-send"), str(recording), url], capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr


def send_with_grpc_stub(url, recording):
    with open(recording, "rb") as f:
        payloads = [block.payload for block in read_blocks(f)]
    with grpc.insecure_channel(url.removeprefix("grpc://")) as channel:
        answers = gRPCMdtDialoutStub(channel).MdtDialout(
            (MdtDialoutArgs(ReqId=n, data=p) for n, p in enumerate(payloads)), timeout=TIMEOUT)
        assert list(answers) == []


@pytest.mark.parametrize("scheme, send", [("tcp", send_with_ixo_send), ("grpc", send_with_grpc_stub)],
                         ids=["tcp with ixo-send", "grpc with the generated stub"])
def test_a_recording_sent_live_gives_what_its_file_gives(live, recording, file_run, scheme, send):
    service = live("--clock", "telemetry")
    send(service.urls[scheme], recording)
    service.wait_for("the device")  # closed its connection or ended its call: everything sent is queued
    status, out = service.stop()
    assert status == 0, "".join(service.said)
    file_out, file_views = file_run
    # The events in full, the features and message counts of the summary line.
    assert out == file_out
    assert database_views(service.env) == file_views


def test_sigterm_mid_stream_drains_publishes_and_exits_0(live, recording, tmp_path):
    record = tmp_path / "record.tap"
    service = live("--clock", "telemetry", "--record", str(record))
    sender = subprocess.Popen([*tool_command("ixo-send"), str(recording), service.urls["tcp"], "--rate", "1500"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        service.wait_for("serving device")
        status, out = service.stop()
    finally:
        sender.kill()
        sender.wait(TIMEOUT)
    assert status == 0, "".join(service.said)
    taken = int(re.search(r"ixo-detect: (\d+) messages", out).group(1))
    with open(recording, "rb") as f:
        sent = [block.payload for block in read_blocks(f)]
    with open(record, "rb") as f:
        accepted = [block.payload for block in read_blocks(f)]
    # Stopped mid-stream, and everything the intake accepted was detected.
    assert 0 < taken == len(accepted) < len(sent)
    assert accepted == sent[:taken]
    # The final statistics, published as the service stopped.
    assert statistics(service.env)["Total received messages"] == taken


def test_refusals_reach_the_statistics(live):
    service = live()
    good = [sample(n) for n in range(1, 4)]
    frames = [frame(good[0]),
              frame(b"{}", encapsulation=2),                 # JSON: a collection error
              frame(sample(9, node="router-b")),             # a second device: a collection error
              frame(b"\xff\xff\xff"),                        # no telemetry message: a decode error
              *(frame(p) for p in good[1:])]
    with socket.create_connection(("127.0.0.1", int(service.urls["tcp"].rsplit(":", 1)[1])), timeout=10) as conn:
        conn.sendall(b"".join(frames))
    service.wait_for("the device closed the connection")
    status, out = service.stop()
    assert status == 0, "".join(service.said)
    assert statistics(service.env) == {"Total received messages": 3, "Collect Error": 2, "Decode Error": 1}
