"""The --metrics option: its address, its help and the exposure rule, kept
apart from the server so that reading the options loads no metrics library;
the server (detect/metrics) is imported only when --metrics is given."""
from __future__ import annotations

import argparse

from ..intake.listen_address import is_loopback


def metrics_address(text: str) -> tuple[str, int]:
    """HOST:PORT (an IPv6 host in brackets) as an argparse type. The host
    must be named: nothing is bound on every address unless asked."""
    host, sep, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        if not sep or not host:
            raise ValueError
        number = int(port)
        if not 0 <= number <= 65535:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT (e.g. 127.0.0.1:9464), got {text!r}") from None
    return host, number


def add_metrics_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--metrics", type=metrics_address, metavar="HOST:PORT",
                        help="serve the service's figures as Prometheus/OpenMetrics text on "
                             "http://HOST:PORT/metrics, and /healthz and /readyz for probes (only on the address "
                             "named; port 0 picks a free one), over https with --tls-cert "
                             "and --tls-key; off the loopback address TLS or --allow-insecure is needed; "
                             "default: not served")


def check_metrics_exposure(address: tuple[str, int], tls: bool, allow_insecure: bool) -> None:
    """Raises ValueError when the figures would be served off the loopback
    in clear text without the operator saying so."""
    host = address[0]
    if not is_loopback(host) and not tls and not allow_insecure:
        raise ValueError(f"--metrics {host}:{address[1]} is reachable from the network: give --tls-cert and "
                         "--tls-key, or --allow-insecure to serve the metrics in clear text")
