"""Listen addresses (tcp://HOST:PORT, grpc://HOST:PORT) and the rule that
guards them: telemetry is the device's state, so a listener off the loopback
address needs TLS or an explicit opt-out. HOST may be left out, which means
the loopback address; port 0 asks the system for a free port."""
from __future__ import annotations

import ipaddress
from dataclasses import dataclass

SCHEMES = ("tcp", "grpc")
LOOPBACK = "127.0.0.1"


@dataclass(frozen=True)
class ListenAddress:
    scheme: str
    host: str
    port: int

    def url(self, port: int | None = None) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.scheme}://{host}:{self.port if port is None else port}"

    @property
    def loopback(self) -> bool:
        return is_loopback(self.host)


def is_loopback(host: str) -> bool:
    """Whether host is reachable only from this machine."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name that could resolve anywhere
        return False


def parse_listen_address(text: str) -> ListenAddress:
    """Raises ValueError naming what is wrong with text."""
    scheme, sep, rest = text.partition("://")
    if not sep or scheme not in SCHEMES:
        raise ValueError(f"{text!r}: expected tcp://HOST:PORT or grpc://HOST:PORT")
    host, colon, port_text = rest.rpartition(":")
    if not colon or not port_text.isdigit() or int(port_text) > 65535:
        raise ValueError(f"{text!r}: expected a port number after the last ':'")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return ListenAddress(scheme, host or LOOPBACK, int(port_text))


def check_exposure(addresses: list[ListenAddress], tls: bool, allow_insecure: bool) -> None:
    """Raises ValueError when an address off the loopback would carry
    telemetry in clear text without the operator saying so."""
    exposed = [a.url() for a in addresses if not a.loopback]
    if exposed and not tls and not allow_insecure:
        raise ValueError(f"{', '.join(exposed)} is reachable from the network: give --tls-cert and --tls-key, "
                         "or --allow-insecure to send the device's telemetry in clear text")
