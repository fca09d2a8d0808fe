"""The default bounds of what a peer can make the intake hold, named once for
every transport, each with the reason it is what it is."""
from __future__ import annotations

# Per listener. One process serves one device, which needs one connection
# (a few while it reconnects); a thousand leaves room for collectors that
# fan in, and stays within the usual 1,024-descriptor soft limit's reach.
DEFAULT_MAX_CONNECTIONS = 1024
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
