"""The default bounds of what a peer can make the intake hold, named once for
every transport, each with the reason it is what it is."""
from __future__ import annotations

import resource

# Per listener. One process serves one device, which needs one connection
# (a few while it reconnects); a thousand leaves room for collectors that
# fan in. The default is lowered to what the descriptors allow
# (connection_limit).
DEFAULT_MAX_CONNECTIONS = 1024
# Descriptors kept from the listeners' connections, shared by all of them:
# the database and its journal and lock, the trace buffers, the recording,
# the metrics server's connections, the selectors, and the one transient
# socket each accept uses to ask for its peer's user. An idle service holds
# about 22; the rest is room for the trace buffers and metrics scrapes that
# open later. Without it, peers that take every connection would leave the
# service unable to open a file or answer /metrics.
DESCRIPTOR_RESERVE = 64
# Devices send every few seconds to a minute, and heartbeats in between; five
# minutes of silence is a connection nobody uses, and the longest an idle
# attacker holds a slot.
DEFAULT_IDLE_TIMEOUT_S = 300.0
# A frame at the 64 MiB payload limit arrives in a minute at about 9 Mbit/s;
# real frames are kilobytes. It is also how long a slow peer can hold budget
# bytes for a frame it does not finish.
DEFAULT_FRAME_TIMEOUT_S = 60.0
# Four times the largest frame: a frame at the payload limit passes while
# others are in flight, and a box that runs the engine beside its own work
# keeps a known ceiling for what peers can make the intake hold.
DEFAULT_MAX_BYTES = 256 * 1024 * 1024


def connection_limit(requested: int | None, listeners: int) -> int:
    """The connections each of listeners may hold at once: requested, or by
    default DEFAULT_MAX_CONNECTIONS, lowered so that all of them together
    leave DESCRIPTOR_RESERVE of the process's descriptors (its soft
    RLIMIT_NOFILE) free. ValueError, one line for the operator, when
    requested is above that or the limit leaves no connection at all."""
    if requested is not None and requested < 1:
        raise ValueError(f"the connection limit must be at least 1, got {requested}")
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return DEFAULT_MAX_CONNECTIONS if requested is None else requested
    allowed = (soft - DESCRIPTOR_RESERVE) // max(listeners, 1)
    if requested is None:
        if allowed < 1:
            raise ValueError(f"the descriptor limit of {soft} leaves none for connections after the "
                             f"{DESCRIPTOR_RESERVE} the service keeps: raise it (ulimit -n)")
        return min(DEFAULT_MAX_CONNECTIONS, allowed)
    if requested > allowed:
        raise ValueError(f"{requested} connections per listener on {listeners} listener(s) need more than the "
                         f"descriptor limit of {soft} allows after the {DESCRIPTOR_RESERVE} the service keeps "
                         f"(at most {max(allowed, 0)} each): raise the limit (ulimit -n) or lower the connections")
    return requested
