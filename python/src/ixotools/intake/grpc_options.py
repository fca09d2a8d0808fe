"""The gRPC server's limits, each set on purpose rather than left to the
library: the largest request matches the TCP framing's payload limit, the
server's own refusal of calls sits above the listener's call limit (so that
every refusal a device meets is one the listener counts), and keepalive lets
a device's long call live while dead peers and ping floods are cut off.

Connections are accepted by the gRPC core, out of the listener's sight: the
bounds on them here (how many, how long without a call, how long a
handshake may take) are the ones it enforces, and it counts none of them."""
from __future__ import annotations

import os

from ..tap import MAX_PAYLOAD

# An MdtDialoutArgs around a full payload: ReqId (tag and a varint of at
# most 10 bytes) and the data field's tag and length take 17 bytes; the rest
# leaves room for an errors text.
REQUEST_OVERHEAD = 4096
MAX_REQUEST_BYTES = MAX_PAYLOAD + REQUEST_OVERHEAD
MAX_METADATA_BYTES = 16 * 1024     # a device's headers are a few hundred bytes
HANDSHAKE_SECONDS = 10.0           # as the TCP listener allows a TLS handshake
KEEPALIVE_SECONDS = 60.0           # the server pings a call that is quiet this long...
KEEPALIVE_TIMEOUT_SECONDS = 20.0   # ...and drops the connection when no answer comes
MIN_CLIENT_PING_SECONDS = 10.0     # a device pinging more often than this is cut off after a few strikes
CONNECTIONS_PER_CALL = 2           # connections the core accepts, per call the listener allows


def server_options(max_calls: int, idle_timeout_s: float) -> list[tuple[str, int]]:
    """The channel arguments of a listener allowing max_calls calls at
    once, each closed after idle_timeout_s without a message."""
    return [
        ("grpc.max_receive_message_length", MAX_REQUEST_BYTES),
        ("grpc.max_send_message_length", MAX_REQUEST_BYTES),
        ("grpc.max_metadata_size", MAX_METADATA_BYTES),
        # A second process on the same port would share its connections
        # silently; without reuse, an address in use is an error.
        ("grpc.so_reuseport", 0),
        ("grpc.max_allowed_incoming_connections", CONNECTIONS_PER_CALL * max_calls),
        ("grpc.max_connection_idle_ms", _ms(idle_timeout_s)),  # a connection with no call
        ("grpc.server_handshake_timeout_ms", _ms(HANDSHAKE_SECONDS)),
        ("grpc.keepalive_time_ms", _ms(KEEPALIVE_SECONDS)),
        ("grpc.keepalive_timeout_ms", _ms(KEEPALIVE_TIMEOUT_SECONDS)),
        ("grpc.keepalive_permit_without_calls", 0),
        ("grpc.http2.min_recv_ping_interval_without_data_ms", _ms(MIN_CLIENT_PING_SECONDS)),
        ("grpc.http2.max_ping_strikes", 2),
    ]


def quiet_core() -> None:
    """The gRPC core writes its own lines to standard error, in a format of
    its own and beside the service's one-line errors; the listener reports
    what it sees itself. GRPC_VERBOSITY, when set, still wins."""
    os.environ.setdefault("GRPC_VERBOSITY", "NONE")


def _ms(seconds: float) -> int:
    return max(1, round(seconds * 1000))
