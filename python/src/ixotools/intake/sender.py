"""ixo-send: plays a recorded stream to a listener as a device would, over
TCP dial-out (each block as recorded, header and payload) or gRPC dial-out
(one call, one MdtDialoutArgs per block), for trying a set-up and for tests.
Over TLS it can present a client certificate, as a device does to a
listener that asks for one (mutual TLS); errors name the key only as "the
client key", never by its path or content."""
from __future__ import annotations

import argparse
import socket
import ssl
import sys
import time
from collections.abc import Iterator, Sequence
from contextlib import nullcontext
from dataclasses import dataclass
from pathlib import Path

import grpc

from ..tap import HEADER, Block, TapFormatError, read_blocks
from . import dialout
from .dialout import MdtDialoutArgs
from .listen_address import parse_listen_address


@dataclass(frozen=True)
class ClientTls:
    """What the sender trusts and presents: the authority that signed the
    listener's certificate (None: the system's), and its own certificate
    and key, PEM files."""
    ca: Path | None = None
    cert: Path | None = None
    key: Path | None = None

    def ssl_context(self) -> ssl.SSLContext:
        """Raises ValueError for a file that cannot be read or used."""
        for path, name in self._files():
            _read(path, name)  # the ssl module's own errors name no file
        try:
            context = ssl.create_default_context(cafile=self.ca)
            if self.cert is not None:
                context.load_cert_chain(self.cert, self.key)
        except ssl.SSLError as e:
            raise ValueError(f"the TLS files do not load ({e.reason})") from None
        return context

    def grpc_credentials(self) -> grpc.ChannelCredentials:
        """Raises ValueError for a file that cannot be read."""
        ca, cert, key = (_read(path, name) for path, name in self._files())
        return grpc.ssl_channel_credentials(ca, key, cert)

    def _files(self) -> list[tuple[Path | None, str]]:
        return [(self.ca, str(self.ca)), (self.cert, str(self.cert)), (self.key, "the client key")]


def client_tls(ca: Path | None, cert: Path | None, key: Path | None) -> ClientTls | None:
    """None when no TLS option is given; ValueError for half a pair."""
    if (cert is None) != (key is None):
        raise ValueError("--tls-client-cert and --tls-client-key go together")
    if ca is None and cert is None:
        return None
    return ClientTls(ca, cert, key)


def _read(path: Path | None, name: str) -> bytes | None:
    if path is None:
        return None
    try:
        return path.read_bytes()
    except OSError as e:
        raise ValueError(f"cannot read {name}: {e.strerror or type(e).__name__}") from None


class _Pace:
    """Sleeps so that the n-th message leaves no sooner than n / rate
    seconds after the first."""

    def __init__(self, rate: float | None) -> None:
        self._interval = 1.0 / rate if rate else 0.0
        self._start = time.monotonic()
        self._sent = 0

    def wait(self) -> None:
        if self._interval:
            delay = self._start + self._sent * self._interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        self._sent += 1


def send_tcp(blocks: Iterator[Block], host: str, port: int, pace: _Pace, tls: ClientTls | None) -> int:
    sent = 0
    context = tls.ssl_context() if tls is not None else None
    with socket.create_connection((host, port), timeout=30) as raw, \
            (context.wrap_socket(raw, server_hostname=host)
             if context is not None else nullcontext(raw)) as conn:  # the TLS socket takes raw's place
        for block in blocks:
            pace.wait()
            conn.sendall(HEADER.pack(*block.words, len(block.payload)) + block.payload)
            sent += 1
        # Closed in order: the end of the stream is sent, then whatever the
        # listener sent is read until it closes. Closing with unread bytes
        # would reset the connection and lose the last messages sent.
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(1 << 16):
            pass
    return sent


def send_grpc(blocks: Iterator[Block], target: str, pace: _Pace, tls: ClientTls | None) -> int:
    sent = 0

    def requests() -> Iterator[MdtDialoutArgs]:
        nonlocal sent
        for block in blocks:
            pace.wait()
            sent += 1
            yield MdtDialoutArgs(ReqId=sent, data=block.payload)

    channel = (grpc.secure_channel(target, tls.grpc_credentials()) if tls is not None
               else grpc.insecure_channel(target))
    with channel:
        call = channel.stream_stream(dialout.METHOD_PATH, request_serializer=dialout.encode,
                                     response_deserializer=dialout.decode)
        for _ in call(requests()):  # the listener answers nothing; this waits for the call's end
            pass
    return sent


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="ixo-send", description=__doc__.split("\n\n")[0])
    parser.add_argument("recording", help="recorded stream file")
    parser.add_argument("destination", help="tcp://HOST:PORT or grpc://HOST:PORT")
    parser.add_argument("--rate", type=float, help="messages per second (default: as fast as the listener takes)")
    parser.add_argument("--tls-ca", type=Path, help="certificate that signed the listener's, for a TLS listener")
    parser.add_argument("--tls-client-cert", type=Path, metavar="FILE",
                        help="certificate to present to a listener that asks for one (implies TLS)")
    parser.add_argument("--tls-client-key", type=Path, metavar="FILE", help="the key of --tls-client-cert")
    args = parser.parse_args(argv)
    try:
        address = parse_listen_address(args.destination)
        tls = client_tls(args.tls_ca, args.tls_client_cert, args.tls_client_key)
    except ValueError as e:
        parser.error(str(e))
    if args.rate is not None and args.rate <= 0:
        parser.error("--rate must be positive")
    start = time.monotonic()
    pace = _Pace(args.rate)
    try:
        with open(args.recording, "rb") as f:
            blocks = read_blocks(f)
            if address.scheme == "tcp":
                sent = send_tcp(blocks, address.host, address.port, pace, tls)
            else:
                sent = send_grpc(blocks, address.url().removeprefix("grpc://"), pace, tls)
    except TapFormatError as e:
        print(f"ixo-send: {args.recording}: {e}", file=sys.stderr)
        return 1
    except ValueError as e:  # the TLS files
        print(f"ixo-send: {e}", file=sys.stderr)
        return 1
    except (OSError, grpc.RpcError) as e:
        print(f"ixo-send: {args.destination}: {e}", file=sys.stderr)
        return 1
    print(f"ixo-send: {sent} messages in {time.monotonic() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
