"""ixo-detect --listen end to end: a recording played into the live service
over TCP (ixo-send) and over gRPC (a client on the generated stubs) on the
telemetry's clock gives the events, features and database items of the same
recording read from its file, with or without TLS; SIGTERM mid-stream drains,
publishes and exits 0; the intake's refusals reach the statistics the
commands show; senders flooding the service are held back, not buffered; on
the wall clock a path that went quiet shows as missed while nothing
arrives."""
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

import grpc
import pytest

from conftest import build, tool_command
from intake_harness import NODE, Lines, frame, payloads, sample, self_signed
from ixotools.intake.mdt_dialout_pb2 import MdtDialoutArgs
from ixotools.intake.mdt_dialout_pb2_grpc import gRPCMdtDialoutStub
from ixotools.telemetry_messages import leaf, message, row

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
    r = subprocess.run([str(build / "bin" / args[0]), *args[1:]], env=env, capture_output=True, text=True,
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
    mapping = recording.with_suffix(".l2kmap")
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--mapping", str(mapping)],
                       env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert "events" in r.stdout and " 0 events" not in r.stdout  # the comparison is worth making
    return r.stdout, database_views(env)


class LiveService:
    """ixo-detect listening on free loopback ports, one per scheme of
    listen; its standard error read line by line so that a test can wait for
    what the service says; standard output piped, unless stdout names a file
    for it. preexec_fn runs in the child before it starts (to set its
    resource limits)."""

    def __init__(self, env, *args, listen=("tcp", "grpc"), preexec_fn=None, stdout=subprocess.PIPE):
        self.env = env
        listeners = [a for scheme in listen for a in ("--listen", f"{scheme}://127.0.0.1:0")]
        self.proc = subprocess.Popen([*tool_command("ixo-detect"), *listeners, *args], env=env,
                                     stdout=stdout, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=preexec_fn)  # noqa: PLW1509 - a resource limit, set in the child
        self.log = Lines(self.proc.stderr, TIMEOUT)
        self.urls = {}
        while len(self.urls) < len(listen):
            line = self.wait_for("listening on ")
            url = line.split("listening on ", 1)[1].strip()
            self.urls[url.split(":", 1)[0]] = url

    @property
    def said(self):
        return self.log.said

    def heard(self):
        return self.log.heard()

    def wait_for(self, text):
        return self.log.wait_for(text)

    def stop(self):
        """SIGTERM; the exit status and standard output."""
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.read() if self.proc.stdout else None
        status = self.proc.wait(TIMEOUT)
        return status, out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


@pytest.fixture
def live(tmp_path, recording):
    services = []

    def start(*args, folder="live", **how):
        """how: LiveService's listen, preexec_fn and stdout."""
        service = LiveService(service_env(tmp_path / folder), "--mapping", str(recording.with_suffix(".l2kmap")),
                              *args, **how)
        services.append(service)
        return service

    yield start
    for service in services:
        service.kill()


def connect(url, timeout=10):
    """A device's TCP connection to the listener at url."""
    return socket.create_connection(("127.0.0.1", int(url.rsplit(":", 1)[1])), timeout=timeout)


def send_with_ixo_send(url, recording, tls_ca=None):
    tls = ["--tls-ca", str(tls_ca)] if tls_ca else []
    r = subprocess.run([*tool_command("ixo-send"), str(recording), url, *tls], capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr


def send_and_close_unread(url, recording, tls_ca):
    """As a device may: everything sent over TLS, then closed at once
    without reading what the listener sent."""
    context = ssl.create_default_context(cafile=str(tls_ca))
    with connect(url, TIMEOUT) as raw, context.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
        for payload in payloads(recording):
            conn.sendall(frame(payload))


def send_with_grpc_stub(url, recording, tls_ca=None):
    messages = payloads(recording)
    target = url.removeprefix("grpc://")
    with (grpc.secure_channel(target, grpc.ssl_channel_credentials(tls_ca.read_bytes())) if tls_ca
          else grpc.insecure_channel(target)) as channel:
        answers = gRPCMdtDialoutStub(channel).MdtDialout(
            (MdtDialoutArgs(ReqId=n, data=p) for n, p in enumerate(messages)), timeout=TIMEOUT)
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


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for the loopback address, and its key."""
    return self_signed(tmp_path_factory.mktemp("tls"), "IP:127.0.0.1,DNS:localhost")


@pytest.mark.parametrize("scheme, send", [("tcp", send_with_ixo_send), ("tcp", send_and_close_unread),
                                          ("grpc", send_with_ixo_send), ("grpc", send_with_grpc_stub)],
                         ids=["tcp with ixo-send", "tcp closed unread", "grpc with ixo-send",
                              "grpc with the generated stub"])
def test_over_tls_a_recording_gives_what_its_file_gives(live, recording, file_run, certificate, scheme, send):
    cert, key = certificate
    service = live("--clock", "telemetry", "--tls-cert", str(cert), "--tls-key", str(key))
    send(service.urls[scheme], recording, tls_ca=cert)
    service.wait_for("the device")
    status, out = service.stop()
    assert status == 0, "".join(service.said)
    assert out == file_run[0]


def test_a_plain_client_gets_nothing_into_a_tls_listener(live, certificate):
    cert, key = certificate
    service = live("--tls-cert", str(cert), "--tls-key", str(key))
    with connect(service.urls["tcp"]) as conn:
        conn.sendall(frame(sample(1)))
    service.wait_for("tcp 127.0.0.1")  # the failed handshake, traced and logged
    status, _ = service.stop()
    assert status == 0, "".join(service.said)
    assert statistics(service.env)["Total received messages"] == 0


def proc_kib(pid, field="VmRSS"):
    """A size of process pid from /proc/PID/status (VmRSS, VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(f"{field}:"))


# A preloaded ASan keeps freed memory resident (its quarantine) and slows the
# service several times over: the resident-size bound means nothing there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident size under a preloaded ASan")
def test_a_flood_of_senders_is_held_back_not_buffered(live, recording, tmp_path):
    senders = 6
    # A detector slower than the senders, as a loaded device would be.
    slow = tmp_path / "slow_detector.py"
    slow.write_text("import time\n\ndef detect(snapshot):\n    time.sleep(0.02)\n")
    service = live("--clock", "telemetry", "--metrics", "127.0.0.1:0", "--log-level", "info",
                   "--detector", f"{slow}:detect")
    metrics_url = next(line for line in service.said if "metrics on " in line).split("metrics on ", 1)[1].strip()
    before = proc_kib(service.proc.pid)
    procs = [subprocess.Popen([*tool_command("ixo-send"), str(recording), service.urls["tcp"]],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(senders)]
    peak = before
    deadline = time.monotonic() + TIMEOUT
    while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
        peak = max(peak, proc_kib(service.proc.pid))
        time.sleep(0.02)
    assert [p.wait(TIMEOUT) for p in procs] == [0] * senders
    for _ in range(senders):
        service.wait_for("the device closed the connection")
    metrics = urllib.request.urlopen(metrics_url, timeout=10).read().decode()
    status, out = service.stop()
    assert status == 0, "".join(service.said)
    sent = senders * os.path.getsize(recording)
    waited = float(re.search(rf'^ixo_intake_wait_seconds_total\{{listener="{service.urls["tcp"]}"\}} (\S+)$',
                             metrics, re.MULTILINE).group(1))
    # The senders outran the engine and were held back; nothing was lost;
    # the service grew by a small part of what was sent.
    assert waited > 0
    assert int(re.search(r"ixo-detect: (\d+) messages", out).group(1)) == senders * len(payloads(recording))
    assert (peak - before) * 1024 < sent / 4, (peak - before, sent)


def test_on_the_wall_clock_a_path_that_went_quiet_shows_as_missed(live):
    service = live("--cadence", "1")  # listening, rounds follow the wall clock
    now = time.time_ns() // 1_000_000
    path = "demo:quiet"
    messages = [message(path, [row({"if": "eth0"}, [leaf("packets", n)])], msg_timestamp=now - 5000 + 1000 * n,
                        node_id_str=NODE).SerializeToString() for n in range(6)]
    with connect(service.urls["tcp"]) as conn:
        conn.sendall(b"".join(map(frame, messages)))
    service.wait_for("the device closed the connection")
    # Nothing more arrives; the path, sending every second, is missed after
    # three of its cadences of wall time.
    deadline = time.monotonic() + 30
    details = ""
    while "Missed groups = 1" not in details:
        assert time.monotonic() < deadline, details
        time.sleep(0.2)
        details = command(service.env, "ixo_show_stats", "subscription", "details")
    assert path in details.rsplit("Missed groups = 1", 1)[1]
    status, _ = service.stop()
    assert status == 0, "".join(service.said)
    assert statistics(service.env)["Total received messages"] == len(messages)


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
    sent, accepted = payloads(recording), payloads(record)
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
    with connect(service.urls["tcp"]) as conn:
        conn.sendall(b"".join(frames))
    service.wait_for("the device closed the connection")
    status, _ = service.stop()
    assert status == 0, "".join(service.said)
    assert statistics(service.env) == {"Total received messages": 3, "Collect Error": 2, "Decode Error": 1}


YEARS_OFF_MS = 10 * 365 * 86_400_000


def test_a_device_years_off_sending_sparsely_is_detected_on_the_wall_clock(live):
    # Round cadence 0.1 s: the gate's window is 1 s, and the device's
    # messages come 2 s apart in real time with timestamps ten years behind,
    # so no two timestamps agree by themselves; their offsets from the wall
    # clock do.
    service = live("--cadence", "0.1")
    with connect(service.urls["tcp"]) as conn:
        for n in range(5):
            stamp = time.time_ns() // 1_000_000 - YEARS_OFF_MS
            conn.sendall(frame(message("demo:sparse", [row({"if": "eth0"}, [leaf("packets", n)])],
                                       msg_timestamp=stamp, node_id_str=NODE).SerializeToString()))
            if n == 0:
                held = service.wait_for("held a message dated")
                assert "years behind the wall clock" in held, held
                assert ", 1 held (10.0 years off the clock)" in service.wait_for("1 held")
            time.sleep(2)
    said = service.wait_for("off the wall clock")
    assert "the device's clock is 10.0 years off the wall clock; rounds follow the wall clock" in said
    service.wait_for("the device closed the connection")
    status, out = service.stop()
    assert status == 0, "".join(service.said)
    # All taken: the two held until the third agreed were not dropped.
    assert re.search(r"ixo-detect: 5 messages \(\d+ bytes\), \d+ rounds, 1 features, 0 events\n", out), out


# What loads with the options: the libraries of one way in or out load only when it is asked for.
DEFERRED = ("grpc", "prometheus_client", "matplotlib", "ssl", "_hashlib", "nats", "ixotools.telemetry_top_pb2")
LOADED_FOR = {
    "a stream": ([], []),
    "a TCP listener": (["--listen", "tcp://127.0.0.1:0"], []),
    "a gRPC listener": (["--listen", "grpc://127.0.0.1:0"], ["grpc", "ssl"]),  # gRPC brings ssl
}


@pytest.mark.parametrize("options, loaded", LOADED_FOR.values(), ids=LOADED_FOR.keys())
def test_the_service_loads_a_library_only_for_the_option_that_needs_it(options, loaded):
    code = ("import sys\n"
            "from ixotools.detect import cli\n"
            "from ixotools.intake.intake import Intake, IntakeSettings\n"
            "args = cli.parse_args(sys.argv[1:])\n"
            "intake = Intake(IntakeSettings(tuple(args.listen))) if args.listen else None\n"
            f"print(' '.join(name for name in {DEFERRED!r} if name in sys.modules))\n")
    shown = subprocess.run([sys.executable, "-c", code, *options], capture_output=True, text=True,
                           timeout=TIMEOUT, check=True).stdout
    assert shown.split() == loaded
