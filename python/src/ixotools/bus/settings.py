"""Where the message bus is and how to reach it: the options every program
that talks to the bus takes (--bus and its TLS and credentials), the names
of the streams and subjects, and the subject token of a device.

A secret never rides on the command line, where any user of the machine
reads it: a URL with a user or password in it is refused, and a token comes
from a file (--bus-token-file) or the environment (IXO_BUS_TOKEN); NATS
credentials (a JWT and its key seed) from --bus-creds FILE."""
from __future__ import annotations

import argparse
import os
import string
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

TOKEN_ENVIRONMENT = "IXO_BUS_TOKEN"
EVENTS_STREAM = "IXO_EVENTS"
EVENTS_SUBJECTS = "ixo.events.>"
STATUS_STREAM = "IXO_STATUS"
STATUS_SUBJECTS = "ixo.status.>"
_SCHEMES = ("nats", "tls")
_MAX_TOKEN_BYTES = 4096
# Characters a subject token may carry as they are; every other is escaped.
_PLAIN = frozenset(string.ascii_letters + string.digits + "-_")


@dataclass(frozen=True)
class BusSettings:
    servers: tuple[str, ...]        # nats://HOST:PORT or tls://HOST:PORT, tried in turn
    ca: Path | None = None          # authority the servers' certificates must chain to (PEM)
    cert: Path | None = None        # this client's certificate chain, with key (PEM)
    key: Path | None = None
    creds: Path | None = None       # a NATS credentials file
    token: str | None = None        # read from --bus-token-file or IXO_BUS_TOKEN; never logged
    replicas: int = 1               # copies of each stream the service creates (3 on a 3-node cluster)

    @property
    def tls(self) -> bool:
        return self.ca is not None or self.cert is not None or any(s.startswith("tls://") for s in self.servers)

    def __repr__(self) -> str:  # the token stays out of every log line and message
        return (f"BusSettings(servers={self.servers!r}, ca={self.ca!r}, cert={self.cert!r}, key={self.key!r}, "
                f"creds={self.creds!r}, token={'set' if self.token is not None else None}, "
                f"replicas={self.replicas})")


def parse_servers(text: str) -> tuple[str, ...]:
    """A URL list, nats://HOST:PORT,... (tls:// for TLS); ValueError says
    what is wrong with it."""
    servers = []
    for item in text.split(","):
        part = item.strip()
        try:
            url = urllib.parse.urlsplit(part)
            port = url.port
        except ValueError as e:
            raise ValueError(f"{part!r} is no bus URL: {e}") from None
        if url.scheme not in _SCHEMES or not url.hostname:
            raise ValueError(f"{part!r} is no bus URL: expected nats://HOST:PORT or tls://HOST:PORT")
        if url.username is not None or url.password is not None:
            raise ValueError(f"a bus URL carries no user or password (the command line is readable by every "
                             f"user): give --bus-creds FILE, --bus-token-file FILE or ${TOKEN_ENVIRONMENT}")
        if url.path not in ("", "/") or url.query or url.fragment:
            raise ValueError(f"{part!r} is no bus URL: nothing may follow HOST:PORT")
        if port is None:
            raise ValueError(f"{part!r} names no port")
        host = f"[{url.hostname}]" if ":" in url.hostname else url.hostname
        servers.append(f"{url.scheme}://{host}:{port}")
    return tuple(servers)


def read_token(file: Path | None) -> str | None:
    """The token from file (its first line), else from the environment, else
    None; OSError or ValueError says why it cannot be had."""
    if file is None:
        token = os.environ.get(TOKEN_ENVIRONMENT)
        return token or None
    with open(file, "rb") as f:
        data = f.read(_MAX_TOKEN_BYTES + 1)
    if len(data) > _MAX_TOKEN_BYTES:
        raise ValueError(f"the bus token file {file} holds more than {_MAX_TOKEN_BYTES} bytes")
    lines = data.decode("utf-8", errors="strict").splitlines()
    if not lines or not lines[0].strip():
        raise ValueError(f"the bus token file {file} is empty")
    return lines[0].strip()


def add_bus_options(parser: argparse.ArgumentParser, required: bool = False) -> argparse._ArgumentGroup:
    group = parser.add_argument_group("message bus")
    if not required:
        group.add_argument("--bus", type=_servers, metavar="URL[,URL]",
                           help="the NATS servers (nats://HOST:PORT, or tls://HOST:PORT), tried in turn")
    group.add_argument("--bus-ca", type=Path, metavar="FILE",
                       help="the authority the bus servers' certificates must chain to (PEM); implies TLS")
    group.add_argument("--bus-cert", type=Path, metavar="FILE",
                       help="this client's certificate chain (PEM), with --bus-key, for servers that ask for one")
    group.add_argument("--bus-key", type=Path, metavar="FILE", help="the private key of --bus-cert (PEM)")
    group.add_argument("--bus-creds", type=Path, metavar="FILE", help="a NATS credentials file (JWT and seed)")
    group.add_argument("--bus-token-file", type=Path, metavar="FILE",
                       help=f"a file whose first line is the bus token (else ${TOKEN_ENVIRONMENT}, when set)")
    return group


def bus_settings(parser: argparse.ArgumentParser, args: argparse.Namespace, servers: tuple[str, ...] | None,
                 replicas: int = 1) -> BusSettings | None:
    """The settings the options give (None without servers); a wrong
    combination or an unreadable token ends the program through parser.error."""
    if (args.bus_cert is None) != (args.bus_key is None):
        parser.error("--bus-cert and --bus-key go together")
    if servers is None:
        if any(getattr(args, name) is not None for name in ("bus_ca", "bus_cert", "bus_creds", "bus_token_file")):
            parser.error("--bus-ca, --bus-cert, --bus-key, --bus-creds and --bus-token-file need --bus")
        return None
    try:
        token = read_token(args.bus_token_file)
    except (OSError, ValueError) as e:
        parser.error(f"cannot read the bus token: {getattr(e, 'strerror', None) or e}")
    if token is not None and args.bus_creds is not None:
        parser.error("give a bus token or --bus-creds, not both")
    return BusSettings(servers, args.bus_ca, args.bus_cert, args.bus_key, args.bus_creds, token, replicas)


def _servers(text: str) -> tuple[str, ...]:
    try:
        return parse_servers(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def subject_token(device: str) -> str:
    """The device as one subject token: letters, digits, '-' and '_' as they
    are, every other byte of its UTF-8 as %XX (a '.' would split the token, a
    '*' or '>' would be a wildcard, a blank is no subject at all)."""
    if not device:
        raise ValueError("a device name is not empty")
    return "".join(c if c in _PLAIN else "".join(f"%{b:02X}" for b in c.encode()) for c in device)


def device_of_token(token: str) -> str:
    """subject_token's inverse."""
    return urllib.parse.unquote(token, errors="strict")


def events_subject(device: str) -> str:
    return f"ixo.events.{subject_token(device)}"


def status_subject(device: str) -> str:
    return f"ixo.status.{subject_token(device)}"


def message_id(device: str, origin: str, event_id: int) -> str:
    """The id JetStream drops repeats by: the device, the origin of the
    event numbering (a database's own, so that a new database numbering from
    1 again is no repeat of the old one) and the event id."""
    return f"{subject_token(device)}/{origin}/{event_id}"
