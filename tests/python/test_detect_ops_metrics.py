"""The metrics endpoint: the figures the service and the intake keep, read at
each scrape (so a change after start shows at the next scrape), served on
the loopback address named only, in both the Prometheus and the OpenMetrics
text formats."""
import argparse
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from ixotools.detect.metrics import FiguresCollector, MetricsServer
from ixotools.detect.metrics_option import metrics_address
from ixotools.detect.service_stats import ServiceStats
from ixotools.intake.intake_counters import IntakeCounters
from ixotools.platform import Cause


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
