"""ixo-send: plays a recorded stream to a listener as a device would, over
TCP dial-out (each block as recorded, header and payload) or gRPC dial-out
(one call, one MdtDialoutArgs per block), for trying a set-up and for tests."""
from __future__ import annotations

import argparse
import socket
import ssl
import sys
import time
from collections.abc import Iterator, Sequence
from contextlib import nullcontext
from pathlib import Path

import grpc

from ..tap import HEADER, Block, TapFormatError, read_blocks
from . import dialout
from .dialout import MdtDialoutArgs
from .listen_address import parse_listen_address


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


def send_tcp(blocks: Iterator[Block], host: str, port: int, pace: _Pace, tls_ca: Path | None) -> int:
    sent = 0
    with socket.create_connection((host, port), timeout=30) as raw, \
            (ssl.create_default_context(cafile=str(tls_ca)).wrap_socket(raw, server_hostname=host)
             if tls_ca is not None else nullcontext(raw)) as conn:  # the TLS socket takes raw's place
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


def send_grpc(blocks: Iterator[Block], target: str, pace: _Pace, tls_ca: Path | None) -> int:
    sent = 0

    def requests() -> Iterator[MdtDialoutArgs]:
        nonlocal sent
        for block in blocks:
            pace.wait()
            sent += 1
            yield MdtDialoutArgs(ReqId=sent, data=block.payload)

    channel = (grpc.secure_channel(target, grpc.ssl_channel_credentials(tls_ca.read_bytes()))
               if tls_ca is not None else grpc.insecure_channel(target))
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
    args = parser.parse_args(argv)
    try:
        address = parse_listen_address(args.destination)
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
                sent = send_tcp(blocks, address.host, address.port, pace, args.tls_ca)
            else:
                sent = send_grpc(blocks, address.url().removeprefix("grpc://"), pace, args.tls_ca)
    except TapFormatError as e:
        print(f"ixo-send: {args.recording}: {e}", file=sys.stderr)
        return 1
    except (OSError, grpc.RpcError) as e:
        print(f"ixo-send: {args.destination}: {e}", file=sys.stderr)
        return 1
    print(f"ixo-send: {sent} messages in {time.monotonic() - start:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
