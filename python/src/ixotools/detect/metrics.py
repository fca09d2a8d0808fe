"""--metrics HOST:PORT: the service's figures as Prometheus/OpenMetrics text.

Nothing here counts: a collector reads the counters the service and the
intake already keep, at each scrape, so there is one bookkeeping, and what
is scraped and what the service publishes in the system database come from
the same counters. They are plain numbers written by the consumer thread and
read by the server's; a scrape may see one round's figures half updated,
which a monitoring system tolerates. The server runs on daemon threads with
a registry of its own (not the process-wide one) and binds only the address
named. Off the loopback address the figures are served over TLS with the
listeners' certificate, or in clear text only when the operator says so,
by the same rule as the listeners: they tell who sends and how much."""
from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Self
from wsgiref.simple_server import WSGIServer

from prometheus_client import CollectorRegistry, start_http_server
from prometheus_client.metrics_core import CounterMetricFamily, GaugeMetricFamily, Metric, SummaryMetricFamily
from prometheus_client.registry import Collector

from ..platform import Cause
from .figures import CapFigures, GateFigures, IntakeByListener, ServiceFigures


class FiguresCollector(Collector):
    def __init__(self, service: ServiceFigures, intake: IntakeByListener | None = None,
                 gate: GateFigures | None = None, caps: CapFigures | None = None) -> None:
        self.service = service
        self.intake = intake
        self.gate = gate
        self.caps = caps

    def collect(self) -> Iterator[Metric]:
        s = self.service
        yield CounterMetricFamily("ixo_messages", "Telemetry messages the service took in", s.messages)
        yield CounterMetricFamily("ixo_received_bytes", "Bytes of the messages the service took in",
                                  s.bytes_received)
        yield CounterMetricFamily("ixo_decode_errors", "Messages that could not be decoded", s.decode_errors)
        yield GaugeMetricFamily("ixo_features", "Features the engine holds after the last round", s.features)
        yield CounterMetricFamily("ixo_events_published", "Events published", s.events)
        yield SummaryMetricFamily("ixo_round_duration_seconds",
                                  "Time the rounds took: the engine's new round and vacuum, detection and publishing",
                                  count_value=s.rounds, sum_value=s.round_seconds)
        yield from _write_failure_metrics(s)
        if self.intake is not None:
            yield from _intake_metrics(self.intake)
        if self.gate is not None:
            yield from _gate_metrics(self.gate)
        if self.caps is not None:
            yield from _cap_metrics(self.caps)


def _cap_metrics(caps: CapFigures) -> Iterator[Metric]:
    yield GaugeMetricFamily("ixo_paths_switched_off", "Encoding paths the engine ignores now, having reached "
                            "max_features_per_path", len(caps.off))
    yield CounterMetricFamily("ixo_paths_switched_off_total", "Encoding paths the engine switched off",
                              caps.switched_off)
    yield CounterMetricFamily("ixo_paths_reenabled", "Times the store was cleared to switch paths on again",
                              caps.reenabled)
    yield GaugeMetricFamily("ixo_feature_cap_reached", "1 while the engine holds max_features and drops new "
                            "features", int(caps.at_cap))


def _gate_metrics(gate: GateFigures) -> Iterator[Metric]:
    yield CounterMetricFamily("ixo_messages_held", "Messages held for a timestamp far from the round clock "
                              "(or before it started)", gate.held)
    yield GaugeMetricFamily("ixo_messages_holding", "Messages held now, until later ones agree", gate.holding)
    yield CounterMetricFamily("ixo_messages_dropped_off_clock", "Held messages that no later one agreed with",
                              gate.dropped)
    yield CounterMetricFamily("ixo_clock_moves", "Times the round clock followed a device clock that was set",
                              gate.moves)
    offset = gate.held_offset_ms()
    yield GaugeMetricFamily("ixo_held_offset_seconds", "How far the newest held message lies from the round "
                            "clock (0 when none is held)", 0.0 if offset is None else offset / 1000)


def _write_failure_metrics(s: ServiceFigures) -> Iterator[Metric]:
    # Every cause, at 0 too, so that an alert on one exists before it happens.
    for store, writes in (("database", s.database_writes), ("trace", s.trace_writes)):
        failures = CounterMetricFamily(f"ixo_{store}_write_failures", f"Writes to the {store} that failed, by cause",
                                       labels=["cause"])
        for cause in Cause:
            failures.add_metric([cause.value], writes.by_cause[cause.value])
        yield failures


def _intake_metrics(intake: IntakeByListener) -> Iterator[Metric]:
    by_listener = ["listener"]
    messages = CounterMetricFamily("ixo_intake_messages", "Messages accepted", labels=by_listener)
    size = CounterMetricFamily("ixo_intake_bytes", "Bytes of the messages accepted", labels=by_listener)
    refused = CounterMetricFamily("ixo_intake_refusals", "Messages or connections refused",
                                  labels=[*by_listener, "reason"])
    connections = GaugeMetricFamily("ixo_intake_open_connections", "Connections open now", labels=by_listener)
    waited = CounterMetricFamily("ixo_intake_wait_seconds", "Time the intake waited for the engine to catch up",
                                 labels=by_listener)
    backoffs = CounterMetricFamily("ixo_intake_accept_backoffs",
                                   "Times accepting paused, out of file descriptors", labels=by_listener)
    for listener, figures in sorted(intake.items()):
        messages.add_metric([listener], figures.messages)
        size.add_metric([listener], figures.bytes)
        for reason, count in sorted(figures.refusals().items()):
            refused.add_metric([listener, reason], count)
        connections.add_metric([listener], figures.open_connections)
        waited.add_metric([listener], figures.wait_seconds)
        backoffs.add_metric([listener], figures.accept_backoffs)
    yield from (messages, size, refused, connections, waited, backoffs)


class MetricsServer:
    """The HTTP server of the figures, from construction to close()."""

    def __init__(self, address: tuple[str, int], collector: Collector,
                 tls: tuple[Path, Path] | None = None) -> None:
        """Serves at once, over TLS with tls (a certificate chain and its
        key); an OSError says why the address cannot be served."""
        registry = CollectorRegistry()
        registry.register(collector)
        host, port = address
        self._server: WSGIServer
        self.scheme = "http" if tls is None else "https"
        try:
            certfile, keyfile = (None, None) if tls is None else map(str, tls)
            self._server, self._thread = start_http_server(port, host, registry=registry, certfile=certfile,
                                                           keyfile=keyfile)
        except OSError as e:
            raise OSError(f"cannot serve the metrics on {host}:{port}: {e.strerror or e}") from e

    @property
    def address(self) -> tuple[str, int]:
        """The address served, with the port chosen when 0 was asked."""
        host, port = self._server.server_address[:2]
        return str(host), int(port)

    @property
    def url(self) -> str:
        host, port = self.address
        return f"{self.scheme}://{f'[{host}]' if ':' in host else host}:{port}/metrics"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
