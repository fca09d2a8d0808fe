"""The metrics endpoint: the figures the service and the intake keep, read at
each scrape (so a change after start shows at the next scrape), served on
the loopback address named only, in both the Prometheus and the OpenMetrics
text formats; the health and readiness paths beside them, 404 for any other;
the events by kind after a run of the service; and what a peer can hold."""
import argparse
import collections
import logging
import os
import re
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from dataclasses import dataclass

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import build, tool_command
from intake_harness import self_signed
from ixotools.detect import metrics
from ixotools.detect.metrics import FiguresCollector, MetricsServer
from ixotools.detect.metrics_option import metrics_address
from ixotools.detect.service_stats import ServiceStats
from ixotools.intake.intake_counters import IntakeCounters
from ixotools.platform import Cause
from ixotools.tap import read_blocks


def scrape(server, accept=None):
    host, port = server.address
    request = urllib.request.Request(f"http://{host}:{port}/metrics", headers={"Accept": accept} if accept else {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.headers["Content-Type"], response.read().decode()


def samples(text):
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def test_a_scrape_reads_the_figures_as_they_are_then():
    service, tcp, grpc = ServiceStats(), IntakeCounters(), IntakeCounters()
    collector = FiguresCollector(service, {"tcp://127.0.0.1:5000": tcp, "grpc://127.0.0.1:5001": grpc})
    with MetricsServer(("127.0.0.1", 0), collector) as server:
        assert server.address[0] == "127.0.0.1" and server.address[1] > 0
        before = samples(scrape(server)[1])
        service.messages, service.bytes_received, service.decode_errors = 120, 4800, 2
        service.events, service.rounds, service.features, service.round_seconds = 3, 4, 250, 0.5
        service.events_by_kind.update(["rate spike", "frozen", "rate spike", "counter reset"])
        for name, amount in [("messages", 100), ("bytes", 4000), ("json_payloads", 5), ("other_node", 1),
                             ("open_connections", 7), ("wait_seconds", 1.25), ("accept_backoffs", 3)]:
            tcp.add(name, amount)
        grpc.add("messages", 20)
        grpc.add("bytes", 800)
        for cause in (Cause.NO_SPACE, Cause.NO_SPACE, Cause.LOCKED):
            service.database_writes.failed(cause, "a write")
        service.trace_writes.failed(Cause.NO_SPACE, "a write")
        after = samples(scrape(server)[1])
    assert before[("ixo_messages_total", ())] == 0
    assert before[("ixo_intake_messages_total", (("listener", "tcp://127.0.0.1:5000"),))] == 0
    tcp_label, grpc_label = ("listener", "tcp://127.0.0.1:5000"), ("listener", "grpc://127.0.0.1:5001")
    assert after == {
        ("ixo_messages_total", ()): 120,
        ("ixo_received_bytes_total", ()): 4800,
        ("ixo_decode_errors_total", ()): 2,
        ("ixo_features", ()): 250,
        ("ixo_events_published_total", ()): 3,
        ("ixo_events_by_kind_total", (("kind", "rate spike"),)): 2,
        ("ixo_events_by_kind_total", (("kind", "frozen"),)): 1,
        ("ixo_events_by_kind_total", (("kind", "counter reset"),)): 1,
        ("ixo_round_duration_seconds_count", ()): 4,
        ("ixo_round_duration_seconds_sum", ()): 0.5,
        ("ixo_intake_messages_total", (tcp_label,)): 100,
        ("ixo_intake_messages_total", (grpc_label,)): 20,
        ("ixo_intake_bytes_total", (tcp_label,)): 4000,
        ("ixo_intake_bytes_total", (grpc_label,)): 800,
        ("ixo_intake_refusals_total", (tcp_label, ("reason", "json_payloads"))): 5,
        ("ixo_intake_refusals_total", (tcp_label, ("reason", "other_node"))): 1,
        ("ixo_intake_open_connections", (tcp_label,)): 7,
        ("ixo_intake_open_connections", (grpc_label,)): 0,
        ("ixo_intake_wait_seconds_total", (tcp_label,)): 1.25,
        ("ixo_intake_wait_seconds_total", (grpc_label,)): 0,
        **{(f"ixo_{store}_write_failures_total", (("cause", cause.value),)): count
           for store, counts in (("database", {Cause.NO_SPACE: 2, Cause.LOCKED: 1}), ("trace", {Cause.NO_SPACE: 1}))
           for cause in Cause for count in [counts.get(cause, 0)]},
        ("ixo_intake_accept_backoffs_total", (tcp_label,)): 3,
        ("ixo_intake_accept_backoffs_total", (grpc_label,)): 0,
    }


def test_without_an_intake_only_the_service_figures_are_served():
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats(messages=9))) as server:
        names = {name for name, _ in samples(scrape(server)[1])}
    assert "ixo_messages_total" in names and not any(n.startswith("ixo_intake") for n in names)


def test_openmetrics_is_served_to_a_scraper_that_asks_for_it():
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats(events=2))) as server:
        kind, text = scrape(server, "application/openmetrics-text; version=1.0.0")
    assert kind.startswith("application/openmetrics-text")
    assert "ixo_events_published_total 2.0" in text and text.endswith("# EOF\n")


def test_closed_server_frees_its_port():
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats())) as server:
        host, port = server.address
    with MetricsServer((host, port), FiguresCollector(ServiceStats())) as again:
        assert again.address == (host, port)


def test_an_address_in_use_is_an_error_naming_it():
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats())) as server:
        host, port = server.address
        assert server.url == f"http://127.0.0.1:{port}/metrics"
        with pytest.raises(OSError, match=f"cannot serve the metrics on 127.0.0.1:{port}: Address already in use"):
            MetricsServer((host, port), FiguresCollector(ServiceStats()))


@pytest.mark.parametrize("text, expected", [
    ("127.0.0.1:9464", ("127.0.0.1", 9464)),
    ("localhost:0", ("localhost", 0)),
    ("[::1]:9464", ("::1", 9464)),
    (":9464", None),      # every address is never the default: the host must be named
    ("127.0.0.1", None),
    ("127.0.0.1:http", None),
    ("127.0.0.1:65536", None),
])
def test_metrics_address(text, expected):
    if expected is None:
        with pytest.raises(argparse.ArgumentTypeError, match="expected HOST:PORT"):
            metrics_address(text)
    else:
        assert metrics_address(text) == expected


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for the loopback address, and its key."""
    return self_signed(tmp_path_factory.mktemp("tls"))


@pytest.fixture(params=["http", "https"])
def served(request, certificate):
    """A server of a few figures in clear text or over TLS, its readiness
    the reasons in the list `reasons` (empty: ready), and how to ask it."""
    reasons = []
    tls = certificate if request.param == "https" else None
    trust = ssl.create_default_context(cafile=str(certificate[0])) if tls else None
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats(messages=7)), tls=tls,
                       ready=lambda: list(reasons)) as server:

        def ask(path, method="GET"):
            host, port = server.address
            request = urllib.request.Request(f"{server.scheme}://{host}:{port}{path}", method=method)
            try:
                with urllib.request.urlopen(request, timeout=10, context=trust) as response:
                    return response.status, response.headers["Content-Type"], response.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.headers["Content-Type"], e.read().decode()

        yield server, reasons, ask


DOWN = ["bus configured but unreachable", "listener tcp://127.0.0.1:5000 down"]
TEXT = "text/plain; charset=utf-8"
PATHS = {
    "metrics": ("/metrics", [], 200, "text/plain; version=", "ixo_messages_total 7.0\n"),
    "alive": ("/healthz", [], 200, TEXT, "ok\n"),
    "alive, asked with a query": ("/healthz?from=probe", [], 200, TEXT, "ok\n"),
    "alive while not ready": ("/healthz", DOWN, 200, TEXT, "ok\n"),
    "ready": ("/readyz", [], 200, TEXT, "ready\n"),
    "not ready, each reason a line": ("/readyz", DOWN, 503, TEXT,
                                      "bus configured but unreachable\nlistener tcp://127.0.0.1:5000 down\n"),
    "the root": ("/", [], 404, TEXT, "no such path; served: /metrics, /healthz, /readyz\n"),
    "another path": ("/nope", [], 404, TEXT, "no such path; served: /metrics, /healthz, /readyz\n"),
    "below a path": ("/healthz/more", [], 404, TEXT, "no such path; served: /metrics, /healthz, /readyz\n"),
}


@pytest.mark.parametrize("path, reasons, status, content_type, body", PATHS.values(), ids=PATHS)
def test_each_path_answers_for_itself(served, path, reasons, status, content_type, body):
    _, not_ready, ask = served
    not_ready.extend(reasons)
    got_status, got_type, got_body = ask(path)
    assert (got_status, got_type.startswith(content_type)) == (status, True), got_type
    if path.startswith("/metrics"):
        assert body in got_body and "ixo_events_published_total" in got_body
    else:
        assert got_body == body


def test_readiness_is_asked_at_each_request_and_other_methods_are_refused(served):
    _, reasons, ask = served
    assert ask("/readyz")[::2] == (200, "ready\n")
    reasons.append("listener grpc://127.0.0.1:5001 down")
    assert ask("/readyz")[::2] == (503, "listener grpc://127.0.0.1:5001 down\n")
    reasons.clear()
    assert ask("/readyz")[::2] == (200, "ready\n")
    assert ask("/healthz", "POST")[::2] == (405, "use GET\n")
    assert ask("/metrics", "POST")[0] == 405


def silent_peer(server):
    """A connection that sends nothing, not even a TLS hello."""
    return socket.create_connection(server.address, timeout=10)


def test_a_silent_peer_keeps_nobody_from_an_answer_and_is_dropped(served, monkeypatch):
    monkeypatch.setattr(metrics, "CONNECTION_TIMEOUT_S", 1.0)
    server, _, ask = served
    with silent_peer(server) as peer:
        started = time.monotonic()
        assert ask("/healthz")[::2] == (200, "ok\n")  # served meanwhile: the handshake waits on its own thread
        assert peer.recv(1) == b""  # the server gave up on it
        assert 0.5 < time.monotonic() - started < 8


def test_connections_beyond_the_bound_are_closed_at_once_and_said_once(served, caplog):
    server, _, ask = served
    caplog.set_level(logging.WARNING, logger=metrics.__name__)
    peers = [silent_peer(server) for _ in range(metrics.MAX_CONNECTIONS)]
    try:
        for _ in range(2):
            with silent_peer(server) as beyond:
                assert beyond.recv(1) == b""  # closed at once, long before the connection timeout
    finally:
        for peer in peers:
            peer.close()
    deadline = time.monotonic() + 10
    while (answer := _answer_or_none(ask, "/healthz")) is None and time.monotonic() < deadline:
        time.sleep(0.05)  # until the closed peers' threads gave their places back
    assert answer == (200, TEXT, "ok\n")
    assert [r.getMessage() for r in caplog.records] == [
        f"the metrics server holds {metrics.MAX_CONNECTIONS} connections: it closes more at once"]


def _answer_or_none(ask, path):
    try:
        return ask(path)
    except (OSError, ssl.SSLError):
        return None


@dataclass
class Bus:
    connected: bool = False
    pending: int = 0
    outbox: int = 0
    outbox_dropped: int = 0
    published: int = 0
    acknowledged: int = 0


def test_the_bus_figures_are_served_when_there_is_a_bus():
    bus = Bus()
    with MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats(), bus=bus)) as server, \
            MetricsServer(("127.0.0.1", 0), FiguresCollector(ServiceStats())) as without:
        down = samples(scrape(server)[1])
        bus.connected, bus.pending, bus.outbox, bus.outbox_dropped, bus.published, bus.acknowledged = \
            True, 2, 5, 1, 9, 7
        up = samples(scrape(server)[1])
        none = samples(scrape(without)[1])

    def of_the_bus(figures):
        return {name: value for (name, _), value in figures.items() if name.startswith("ixo_bus")}

    assert of_the_bus(down) == {"ixo_bus_connected": 0, "ixo_bus_pending": 0, "ixo_bus_outbox": 0,
                                "ixo_bus_outbox_dropped_total": 0, "ixo_bus_published_total": 0,
                                "ixo_bus_acknowledged_total": 0}
    assert of_the_bus(up) == {"ixo_bus_connected": 1, "ixo_bus_pending": 2, "ixo_bus_outbox": 5,
                              "ixo_bus_outbox_dropped_total": 1, "ixo_bus_published_total": 9,
                              "ixo_bus_acknowledged_total": 7}
    assert of_the_bus(none) == {}


@pytest.fixture(scope="module")
def anomalous_recording(tmp_path_factory):
    """Eighty minutes of two interfaces with a frozen gauge, a memory climb,
    a burst and a counter reset planted: events of several kinds."""
    tap = tmp_path_factory.mktemp("anomalous") / "anomalous.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(tap), "--duration", "4800",
                    "--interfaces", "2", "--seed", "3", "--anomalies", "all"], check=True, capture_output=True,
                   timeout=300)
    return tap


EVENT = re.compile(r"^event +\d+  .+? UTC  (.+?): ", re.MULTILINE)


def test_a_run_labels_its_events_by_the_kinds_they_begin_with(tmp_path, anomalous_recording):
    env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
    env.update(QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    with open(anomalous_recording, "rb") as f:
        blocks = sum(1 for _ in read_blocks(f))
    err_path, out_path = tmp_path / "stderr", tmp_path / "stdout"
    with open(err_path, "w") as err, open(out_path, "w") as out:  # files: a pipe unread would fill and stop it
        service = subprocess.Popen([*tool_command("ixo-detect"), "-", "--metrics", "127.0.0.1:0"], env=env,
                                   stdin=subprocess.PIPE, stdout=out, stderr=err)
    try:
        deadline = time.monotonic() + 60
        while not (said := re.search(r"metrics on (http://\S+)", err_path.read_text())) \
                and time.monotonic() < deadline and service.poll() is None:
            time.sleep(0.05)
        assert said, err_path.read_text()
        service.stdin.write(anomalous_recording.read_bytes())
        service.stdin.flush()
        # The stream stays open, so the service runs; it is done with what
        # it was given once it took every message and two scrapes a moment
        # apart agree.
        deadline = time.monotonic() + 120
        before, figures = None, samples(urllib.request.urlopen(said.group(1), timeout=10).read().decode())
        while (figures != before or figures[("ixo_messages_total", ())] < blocks) and time.monotonic() < deadline:
            time.sleep(0.5)
            before, figures = figures, samples(urllib.request.urlopen(said.group(1), timeout=10).read().decode())
        service.stdin.close()
        assert service.wait(timeout=120) == 0, err_path.read_text()
    finally:
        if service.poll() is None:
            service.kill()
            service.wait(timeout=10)
    assert figures[("ixo_messages_total", ())] == blocks
    events = int(figures[("ixo_events_published_total", ())])
    # The events the scrape had counted are the first printed.
    kinds = collections.Counter(kind for described in EVENT.findall(out_path.read_text())[:events]
                                for kind in described.split(" and "))
    by_kind = {labels[0][1]: value for (name, labels), value in figures.items() if name == "ixo_events_by_kind_total"}
    assert by_kind == kinds
    assert len(kinds) >= 3 and sum(kinds.values()) >= events, kinds  # several kinds: the labels tell them apart
