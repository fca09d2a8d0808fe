"""What peers can make the real ixo-detect hold, measured from outside it:
thousands of idle connections cost little memory and no polling; peers
taking every connection leave descriptors for /metrics, and running out of
descriptors pauses accepting without spinning; the byte budget bounds the
resident memory that frames on every connection take; and the flags of who
may send refuse and count the others. After each, the real device's
recording is detected whole."""
import os
import re
import resource
import ssl
import subprocess
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import test_detect_live
from conftest import tool_command
from intake_harness import NODE, frame, make_pki, payloads, sample, send_as, send_tls
from ixotools.intake.limits import DESCRIPTOR_RESERVE
from ixotools.telemetry_header import read_header
from ixotools.telemetry_messages import leaf, message, row
from test_detect_live import TIMEOUT, connect, proc_kib, send_with_ixo_send, statistics

live = test_detect_live.live  # the same fixture, over this module's recording
NOFILE = resource.RLIMIT_NOFILE
WINDOW_S = 3.0
NOBODY = 65534


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Ten minutes of two interfaces, its mapping beside it."""
    path = tmp_path_factory.mktemp("bounds") / "small.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(path), "--duration", "600",
                    "--interfaces", "2", "--seed", "5"], check=True, capture_output=True, timeout=TIMEOUT)
    return path


def cpu_ticks(pid):
    """User and system CPU of process pid, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    return int(after_name[11]) + int(after_name[12])  # fields 14 and 15: utime, stime


def cpu_over_window(pid):
    before = cpu_ticks(pid)
    time.sleep(WINDOW_S)
    return cpu_ticks(pid) - before


def metrics_url(service):
    line = next(line for line in service.said if "metrics on " in line)
    return line.split("metrics on ", 1)[1].strip()


def figures(url, trust=None):
    """The service's metrics by name and refusal reason (one listener);
    trust: the certificate to trust when they are served over TLS."""
    context = ssl.create_default_context(cafile=str(trust)) if trust is not None else None
    with urllib.request.urlopen(url, timeout=10, context=context) as response:
        text = response.read().decode()
    return {(s.name, s.labels.get("reason")): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def wait_for_figure(url, name, value, reason=None, seconds=30.0, trust=None):
    deadline = time.monotonic() + seconds
    while (seen := figures(url, trust).get((name, reason), 0)) != value:
        assert time.monotonic() < deadline, f"{name} {reason or ''} is {seen}, not {value}"
        time.sleep(0.1)


def messages_detected(out):
    return int(re.search(r"ixo-detect: (\d+) messages", out).group(1))


def stop_and_check_the_device_served(service, recording):
    """The service stops cleanly and detected every message of the device."""
    status, out = service.stop()
    assert status == 0, "".join(service.heard())
    sent = len(payloads(recording))
    assert messages_detected(out) == sent
    assert statistics(service.env)["Total received messages"] == sent


@pytest.fixture
def many_descriptors():
    """This process's descriptor limit raised for thousands of connections;
    a service started meanwhile inherits it."""
    soft, hard = resource.getrlimit(NOFILE)
    wanted = 6000
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"the descriptor hard limit {hard} is under {wanted}")
    resource.setrlimit(NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(NOFILE, (soft, hard))


# A preloaded ASan keeps freed memory resident (its quarantine): sizes mean nothing there.
no_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident size under ASan")


@no_asan
def test_thousands_of_idle_connections_cost_little_and_the_device_is_served(live, recording, many_descriptors):
    idle_peers = 5000
    service = live("--clock", "telemetry", "--metrics", "127.0.0.1:0", "--max-connections", str(idle_peers + 10),
                   listen=("tcp",))
    pid, url, tcp = service.proc.pid, metrics_url(service), service.urls["tcp"]
    time.sleep(1.0)  # past start-up
    resident = proc_kib(pid)
    idle_cpu = cpu_over_window(pid)
    peers = []
    try:
        peers = [connect(tcp) for _ in range(idle_peers)]
        wait_for_figure(url, "ixo_intake_open_connections", idle_peers)
        held_cpu = cpu_over_window(pid)
        grown_kib = proc_kib(pid) - resident
        send_with_ixo_send(tcp, recording)
        service.wait_for("the device closed the connection")
    finally:
        for peer in peers:
            peer.close()
    # One selector waits for them all: no thread and no polling per
    # connection. CPU ticks are 10 ms: an idle service can read 0.
    assert grown_kib < 50 * 1000, grown_kib
    assert held_cpu <= 2 * idle_cpu + 1, (held_cpu, idle_cpu)
    stop_and_check_the_device_served(service, recording)


def test_out_of_descriptors_the_service_keeps_answering_and_does_not_spin(live, recording):
    low = 128
    _, hard = resource.getrlimit(NOFILE)
    service = live("--clock", "telemetry", "--metrics", "127.0.0.1:0", listen=("tcp",),
                   preexec_fn=lambda: resource.setrlimit(NOFILE, (low, hard)))
    pid, url, tcp = service.proc.pid, metrics_url(service), service.urls["tcp"]
    time.sleep(1.0)
    idle_cpu = cpu_over_window(pid)
    # Out of descriptors (taken by something else in the process: its limit
    # lowered to what it holds): accepting pauses, said once, the peers wait
    # in the backlog, and the service does not spin on accept. First, while
    # the notes are few enough to be logged, not only counted.
    resource.prlimit(pid, NOFILE, (len(os.listdir(f"/proc/{pid}/fd")), hard))
    waiting = [connect(tcp) for _ in range(10)]
    service.wait_for("out of file descriptors")
    held_cpu = cpu_over_window(pid)
    resource.prlimit(pid, NOFILE, (low, hard))
    service.wait_for("accepting again")
    wait_for_figure(url, "ixo_intake_open_connections", len(waiting))
    for peer in waiting:
        peer.close()
    # Peers take every connection the default leaves them, and more: the
    # descriptors kept back still let /metrics answer.
    allowed, extra = low - DESCRIPTOR_RESERVE, 20
    peers = [connect(tcp) for _ in range(allowed + extra)]
    wait_for_figure(url, "ixo_intake_open_connections", allowed)
    wait_for_figure(url, "ixo_intake_refusals_total", extra, reason="connection_limit")
    for peer in peers:
        peer.close()
    wait_for_figure(url, "ixo_intake_open_connections", 0)
    send_with_ixo_send(tcp, recording)
    wait_for_figure(url, "ixo_intake_messages_total", len(payloads(recording)))
    seen = figures(url)
    # A spinning accept takes the whole window (about 300 ticks); the note
    # and the metrics' own work on a loaded machine take a few.
    assert held_cpu <= 2 * idle_cpu + 10, (held_cpu, idle_cpu)
    assert seen[("ixo_intake_accept_backoffs_total", None)] >= 1
    assert ("ixo_intake_refusals_total", "unauthenticated") not in seen  # no peer taken for another user
    assert sum("out of file descriptors" in line for line in service.heard()) == 1
    stop_and_check_the_device_served(service, recording)


FRAME_BYTES, SENDERS, BUDGET = 4 << 20, 24, 16 << 20


def big_message(n):
    """A message of the device carrying a string leaf of FRAME_BYTES."""
    return message("demo:big", [row({"if": "eth0"}, [leaf("blob", "x" * FRAME_BYTES, "string"), leaf("packets", n)])],
                   msg_timestamp=1_700_000_000_000 + 1000 * n, node_id_str=NODE).SerializeToString()


# (--intake-bytes, whether the peak stays within BUDGET and its margin): the
# row with a budget far above it shows that the measurement sees what the
# budget saves.
@no_asan
@pytest.mark.parametrize("budget, bounded", [(BUDGET, True), (1 << 30, False)], ids=["16 MiB", "1 GiB"])
def test_frames_on_every_connection_stay_within_the_byte_budget_in_resident_memory(live, budget, bounded):
    service = live("--clock", "telemetry", "--metrics", "127.0.0.1:0", "--intake-bytes", str(budget),
                   listen=("tcp",))
    pid, url, tcp = service.proc.pid, metrics_url(service), service.urls["tcp"]
    frames = [frame(big_message(n)) for n in range(SENDERS)]
    peers = [connect(tcp, TIMEOUT) for _ in range(SENDERS)]
    time.sleep(0.5)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the resident size now
    start_kib = proc_kib(pid, "VmHWM")
    release = threading.Event()

    def send(peer, data):
        peer.sendall(data[:-1])  # every frame begun, none whole, until released
        release.wait(TIMEOUT)
        peer.sendall(data[-1:])
        peer.close()

    senders = [threading.Thread(target=send, args=pair) for pair in zip(peers, frames, strict=True)]
    for sender in senders:
        sender.start()
    time.sleep(2.0)  # the readers take what the budget lets them hold
    release.set()
    for sender in senders:
        sender.join(TIMEOUT)
    wait_for_figure(url, "ixo_intake_messages_total", SENDERS)
    peak = (proc_kib(pid, "VmHWM") - start_kib) * 1024
    status, out = service.stop()
    assert status == 0, "".join(service.heard())
    assert messages_detected(out) == SENDERS
    # Held: the budget. On top, the copies of the one frame being handled
    # (the read, the buffer, the payload cut from it, its header parsed, the
    # engine's copy) and the consumer's: six frames in all. Unbounded, the
    # readers alone hold every frame: SENDERS frames.
    margin = 6 * FRAME_BYTES
    assert (peak <= BUDGET + margin) == bounded, peak >> 20


@pytest.fixture(scope="module")
def device_name(recording):
    return read_header(payloads(recording)[0]).node_id


@pytest.fixture(scope="module")
def pki(tmp_path_factory, device_name):
    """The authorities and certificates, the good one naming the device."""
    return make_pki(tmp_path_factory.mktemp("pki"), device_name)


def send_plain(port, data, _pki):
    with connect(f"tcp://127.0.0.1:{port}") as peer:
        peer.sendall(data)


def send_as_nobody(port, data, _pki):
    send_as(NOBODY, port, data)


def tls_client(name):
    """A sender over TLS with the client certificate name (None: none)."""
    return lambda port, data, pki: send_tls(pki, port, name, data)


TLS = ("--tls-client-ca", "ca.pem")
PIN = ("--device", "DEVICE")
# (the flags, files named relative to the authorities' folder and DEVICE for
# the recording's node; how the other peer sends three messages of router-b;
# the refusal they are counted under; how many; what names it in the log,
# once; how the device sends)
WHO_MAY_SEND = {
    "--device and another node": (PIN, send_plain, "other_node", 3, "'router-b'", send_plain),
    "a peer of another user": ((), send_as_nobody, "unauthenticated", 1, "uid 65534", send_plain),
    "mutual TLS, no client certificate": (TLS, tls_client(None), "unauthenticated", 1, "handshake failed",
                                          tls_client("good")),
    "mutual TLS, a certificate of another authority": (TLS, tls_client("from_other_ca"), "unauthenticated", 1,
                                                       "handshake failed", tls_client("good")),
    "mutual TLS, the certificate of another device": ((*TLS, *PIN), tls_client("other_device"),
                                                      "unauthenticated", 1, "names 'router-b'", tls_client("good")),
}


@pytest.mark.parametrize("flags, attack, reason, count, named, device", WHO_MAY_SEND.values(), ids=WHO_MAY_SEND)
def test_who_may_send_is_refused_counted_and_the_device_served(live, recording, pki, device_name, flags, attack,
                                                               reason, count, named, device):
    if attack is send_as_nobody and os.getuid() != 0:
        pytest.skip("sending as another user needs root")
    tls = ("--tls-cert", str(pki / "server.pem"), "--tls-key", str(pki / "server.key")) if TLS[0] in flags else ()
    flags = [str(pki / f) if f.endswith(".pem") else device_name if f == "DEVICE" else f for f in flags]
    service = live("--clock", "telemetry", "--metrics", "127.0.0.1:0", *tls, *flags, listen=("tcp",))
    url, port = metrics_url(service), int(service.urls["tcp"].rsplit(":", 1)[1])
    trust = pki / "server.pem" if tls else None  # the metrics are served over the listeners' TLS
    attack(port, b"".join(frame(sample(n, node="router-b")) for n in range(3)), pki)
    wait_for_figure(url, "ixo_intake_refusals_total", count, reason=reason, trust=trust)
    device(port, b"".join(map(frame, payloads(recording))), pki)
    wait_for_figure(url, "ixo_intake_messages_total", len(payloads(recording)), trust=trust)
    refusals = {r: n for (name, r), n in figures(url, trust).items() if name == "ixo_intake_refusals_total"}
    service.wait_for(named)
    stop_and_check_the_device_served(service, recording)
    service.wait_for("stopped by SIGTERM")  # the last line: all the others are read
    assert refusals == {reason: count}
    assert sum(named in line for line in service.said) == 1, "".join(service.said)
    assert statistics(service.env)["Collect Error"] == count
