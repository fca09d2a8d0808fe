"""The user a loopback TCP peer runs as, asked of the kernel's socket table.

SO_PEERCRED answers only for Unix sockets: on a TCP socket Linux returns uid
-1. The peer's end of a loopback connection is a socket of this host,
though, and the kernel's socket-diagnostics netlink interface (sock_diag)
tells the owner of the socket with a given address pair exactly, in one
request: the one whose local end is the peer's address and whose remote end
is ours. None when the kernel does not know it (the peer already closed, or
the interface is not there): the caller then refuses the peer. Out of file
descriptors for the request, the OSError is raised instead: the peer is not
to blame, and the caller backs off as it does when accept runs out."""
from __future__ import annotations

import errno
import socket
import struct

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
NO_COOKIE = 0xFFFFFFFF
ALL_STATES = 0xFFFFFFFF
_NLMSG = struct.Struct("=IHHII")       # length, type, flags, sequence, port id
_REQUEST = struct.Struct("=BBBBI")     # family, protocol, extensions, pad, states
_SOCKID_PORTS = struct.Struct(">HH")   # source port, destination port
_SOCKID_TAIL = struct.Struct("=III")   # interface, cookie
_DIAG_MSG_HEAD = 4 + _SOCKID_PORTS.size + 32 + _SOCKID_TAIL.size  # family..retrans, then the socket id
_DIAG_UID = struct.Struct("=IIII")     # expires, receive queue, send queue, uid


def _address(family: int, host: str) -> bytes:
    return socket.inet_pton(family, host).ljust(16, b"\0")


def loopback_peer_uid(conn: socket.socket) -> int | None:
    """The uid owning the other end of conn, a TCP connection accepted on
    a loopback address."""
    return socket_owner_uid(conn.family, conn.getsockname(), conn.getpeername())


def socket_owner_uid(family: int, ours: tuple[str, int], theirs: tuple[str, int]) -> int | None:
    """The uid owning the socket of this host at theirs that is connected
    to ours (host and port each), for a transport that hands out only the
    peer's address, not its socket."""
    sockid = (_SOCKID_PORTS.pack(theirs[1], ours[1]) + _address(family, theirs[0]) + _address(family, ours[0])
              + _SOCKID_TAIL.pack(0, NO_COOKIE, NO_COOKIE))
    request = _REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, ALL_STATES) + sockid
    message = _NLMSG.pack(_NLMSG.size + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, 0) + request
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as netlink:
            netlink.settimeout(1.0)
            netlink.send(message)
            answer = netlink.recv(4096)
    except OSError as e:
        if e.errno in (errno.EMFILE, errno.ENFILE):
            raise
        return None
    if len(answer) < _NLMSG.size + _DIAG_MSG_HEAD + _DIAG_UID.size:
        return None
    _, kind, _, _, _ = _NLMSG.unpack_from(answer)
    if kind != SOCK_DIAG_BY_FAMILY:
        return None
    return int(_DIAG_UID.unpack_from(answer, _NLMSG.size + _DIAG_MSG_HEAD)[3])
