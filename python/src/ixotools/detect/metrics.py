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
by the same rule as the listeners: they tell who sends and how much.

Beside /metrics the server answers /healthz (200 while the process serves)
and /readyz (200, or 503 with the reasons the service is not ready, one a
line), for orchestrators and load balancers; any other path is a 404. A peer
can hold little: a few connections at once, each with a timeout, and a TLS
handshake happens on the connection's own thread, so a peer that connects
and says nothing keeps nobody else from an answer."""
from __future__ import annotations

import logging
import socket
import ssl
import threading
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from socketserver import ThreadingMixIn
from typing import Any, Self, cast
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer
from wsgiref.types import StartResponse, WSGIApplication, WSGIEnvironment

from prometheus_client import CollectorRegistry, make_wsgi_app
from prometheus_client.metrics_core import CounterMetricFamily, GaugeMetricFamily, Metric, SummaryMetricFamily
from prometheus_client.registry import Collector

from ..platform import Cause
from .figures import BusFigures, CapFigures, GateFigures, IntakeByListener, ServiceFigures

_log = logging.getLogger(__name__)

# Scrapers and probes come every few seconds, one at a time each; a few
# more is room for a person with curl. Each holds a thread and a descriptor.
MAX_CONNECTIONS = 8
# A scrape is answered in milliseconds: a peer silent this long is gone.
CONNECTION_TIMEOUT_S = 10.0


class FiguresCollector(Collector):
    def __init__(self, service: ServiceFigures, intake: IntakeByListener | None = None,
                 gate: GateFigures | None = None, caps: CapFigures | None = None,
                 bus: BusFigures | None = None) -> None:
        self.service = service
        self.intake = intake
        self.gate = gate
        self.caps = caps
        self.bus = bus

    def collect(self) -> Iterator[Metric]:
        s = self.service
        yield CounterMetricFamily("ixo_messages", "Telemetry messages the service took in", s.messages)
        yield CounterMetricFamily("ixo_received_bytes", "Bytes of the messages the service took in",
                                  s.bytes_received)
        yield CounterMetricFamily("ixo_decode_errors", "Messages that could not be decoded", s.decode_errors)
        yield GaugeMetricFamily("ixo_features", "Features the engine holds after the last round", s.features)
        yield CounterMetricFamily("ixo_events_published", "Events published", s.events)
        by_kind = CounterMetricFamily("ixo_events_by_kind", "Events published, by the kinds of their findings "
                                      "(an event of two kinds counts under each)", labels=["kind"])
        # A copy first: the service adds kinds while a scrape reads them.
        for kind, count in sorted(dict(s.events_by_kind).items()):
            by_kind.add_metric([kind], count)
        yield by_kind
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
        if self.bus is not None:
            yield from _bus_metrics(self.bus)


def _bus_metrics(bus: BusFigures) -> Iterator[Metric]:
    yield GaugeMetricFamily("ixo_bus_connected", "1 while the message bus is connected", int(bus.connected))
    yield GaugeMetricFamily("ixo_bus_pending", "Events published to the bus and not acknowledged yet", bus.pending)
    yield GaugeMetricFamily("ixo_bus_outbox", "Events in the outbox, waiting for the bus to acknowledge them",
                            bus.outbox)
    yield CounterMetricFamily("ixo_bus_outbox_dropped", "Events the full outbox gave up, the oldest first",
                              bus.outbox_dropped)
    yield CounterMetricFamily("ixo_bus_published", "Events published to the bus, repeats after a reconnect or "
                              "a restart too", bus.published)
    yield CounterMetricFamily("ixo_bus_acknowledged", "Events the bus acknowledged", bus.acknowledged)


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


PATHS = ("/metrics", "/healthz", "/readyz")


def _always_ready() -> list[str]:
    return []


def _text(start_response: StartResponse, status: str, lines: Iterable[str],
          headers: tuple[tuple[str, str], ...] = ()) -> list[bytes]:
    start_response(status, [("Content-Type", "text/plain; charset=utf-8"), *headers])
    return ["".join(f"{line}\n" for line in lines).encode()]


def paths_app(metrics: WSGIApplication, ready: Callable[[], list[str]]) -> WSGIApplication:
    """The server's paths: the figures, liveness, readiness, and 404."""

    def app(environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        path = environ.get("PATH_INFO", "")
        if path == "/metrics":
            return metrics(environ, start_response)
        if path not in ("/healthz", "/readyz"):
            return _text(start_response, "404 Not Found", [f"no such path; served: {', '.join(PATHS)}"])
        if environ.get("REQUEST_METHOD") != "GET":
            return _text(start_response, "405 Method Not Allowed", ["use GET"], (("Allow", "GET"),))
        if path == "/healthz":
            return _text(start_response, "200 OK", ["ok"])
        if reasons := ready():
            return _text(start_response, "503 Service Unavailable", reasons)
        return _text(start_response, "200 OK", ["ready"])

    return app


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, template: str, *args: Any) -> None:
        """Requests are not logged: scrapers come every few seconds."""


class _Server(ThreadingMixIn, WSGIServer):
    """A thread per connection, at most MAX_CONNECTIONS at once; beyond
    that a connection is closed at once, and the first time is logged."""

    daemon_threads = True  # a scrape in progress does not hold up the exit

    def __init__(self, address: tuple[str, int], family: socket.AddressFamily) -> None:
        self.address_family = family
        self._slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.turned_away = 0
        super().__init__(address, _QuietHandler)

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._slots.acquire(blocking=False):
            self.turned_away += 1
            if self.turned_away == 1:
                _log.warning("the metrics server holds %d connections: it closes more at once", MAX_CONNECTIONS)
            self.shutdown_request(request)
            return
        super().process_request(request, client_address)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def finish_request(self, request: Any, client_address: Any) -> None:
        request.settimeout(CONNECTION_TIMEOUT_S)
        if isinstance(request, ssl.SSLSocket):
            request.do_handshake()  # here, on the connection's thread, not on the one that accepts
        super().finish_request(request, client_address)

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A peer that fails its handshake or goes away is its own concern;
        the server goes on."""
        _log.debug("metrics connection from %s failed", client_address, exc_info=True)


class MetricsServer:
    """The HTTP server of the figures, from construction to close()."""

    def __init__(self, address: tuple[str, int], collector: Collector,
                 tls: tuple[Path, Path] | None = None, ready: Callable[[], list[str]] = _always_ready) -> None:
        """Serves at once, over TLS with tls (a certificate chain and its
        key); an OSError says why the address cannot be served. ready gives
        the reasons the service is not ready, one line each (none: ready)."""
        registry = CollectorRegistry()
        registry.register(collector)
        host, port = address
        self.scheme = "http" if tls is None else "https"
        try:
            family, _, _, _, sockaddr = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                           flags=socket.AI_PASSIVE)[0]
            self._server = _Server((str(sockaddr[0]), port), family)
        except OSError as e:
            raise OSError(f"cannot serve the metrics on {host}:{port}: {e.strerror or e}") from e
        try:
            if tls is not None:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(*map(str, tls))
                self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                          do_handshake_on_connect=False)
        except OSError as e:
            self._server.server_close()
            raise OSError(f"cannot serve the metrics on {host}:{port}: {e.strerror or e}") from e
        self._server.set_app(paths_app(cast(WSGIApplication, make_wsgi_app(registry)), ready))
        self._thread = threading.Thread(target=self._server.serve_forever, name="ixo-metrics", daemon=True)
        self._thread.start()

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
