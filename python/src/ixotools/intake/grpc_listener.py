"""gRPC dial-out: the device calls MdtDialout with a stream of MdtDialoutArgs,
each carrying one packed telemetry message; the server sends nothing back and
ends the call when the device ends its stream. A message whose errors field
is set is the device reporting a problem: counted and traced, not decoded.

The server is grpc.aio on one event-loop thread of the listener's own: a
call waiting for its next message is a suspended coroutine, not a thread, so
the calls allowed at once cost memory and no CPU while they wait, and the
idle timeout is a timer on the read rather than a thread per call polling.
Admission can wait for room in the queue (backpressure) and decodes the
header, so it runs on a few worker threads, never on the loop; a call reads
ahead of its admission only up to a bound in bytes (grpc_read_ahead), so a
full queue stops the stream through gRPC's own flow control.

Requests are parsed here, not by gRPC, so that one that is not an
MdtDialoutArgs is counted and the call goes on. Who may call, and how many
at once, is decided at the start of each call and counted when refused."""
from __future__ import annotations

import asyncio
import concurrent.futures
import socket
import threading
from collections.abc import Coroutine
from dataclasses import dataclass
from typing import Any, TypeVar

import grpc
from google.protobuf.message import DecodeError

from . import dialout
from .admission import JSON_ADVICE, Admission
from .dialout import MdtDialoutArgs
from .grpc_options import quiet_core, server_options
from .grpc_read_ahead import ReadAhead
from .intake_counters import IntakeCounters
from .limits import DEFAULT_IDLE_TIMEOUT_S, DEFAULT_MAX_CONNECTIONS
from .listen_address import ListenAddress
from .peer_identity import certificate_allows
from .peer_user import socket_owner_uid
from .said_once import SaidOnce

STOP_GRACE_SECONDS = 1.0
ADMIT_THREADS = 4  # admission is serialised by its lock; these only keep the loop free while it waits
START_SECONDS = 30.0  # for the loop thread to bind and start the server

T = TypeVar("T")


@dataclass(frozen=True)
class GrpcTls:
    """The server's key and certificate chain, and the authority client
    certificates must be signed by (None: no client certificate asked), PEM."""
    key: bytes
    cert: bytes
    client_ca: bytes | None = None


class GrpcListener:
    def __init__(self, address: ListenAddress, admission: Admission, tls: GrpcTls | None = None,
                 max_calls: int = DEFAULT_MAX_CONNECTIONS, idle_timeout_s: float = DEFAULT_IDLE_TIMEOUT_S,
                 device: str | None = None, allowed_uids: frozenset[int] | None = None) -> None:
        """Binds at once; an OSError names the address that cannot be had.
        allowed_uids: the users a peer of a loopback address may run as
        (None: anyone)."""
        self.admission = admission
        self.handoff = admission.handoff
        self.counters = IntakeCounters()
        self.max_calls = max_calls
        self.idle_timeout_s = idle_timeout_s
        self._device = device
        self._allowed_uids = allowed_uids if address.loopback else None
        self._uids_named = SaidOnce()
        self._host = address.host
        self._client_certificates = tls is not None and tls.client_ca is not None
        self._open_calls = 0  # read and changed on the loop thread only
        self._admitters: set[asyncio.Task[None]] = set()  # of the calls whose reads are not all queued yet
        self._admitting = concurrent.futures.ThreadPoolExecutor(ADMIT_THREADS, thread_name_prefix="grpc admit")
        self._loop = asyncio.new_event_loop()
        self._stopping = False
        self._thread = threading.Thread(target=self._run_loop, name=f"grpc {address.url()}", daemon=True)
        self._thread.start()
        try:
            port = self._on_loop(self._bind(address, tls))
        except BaseException:
            self._end_loop()
            self._thread.join(START_SECONDS)
            raise
        self._port = port
        self.url = address.url(port)

    def start(self) -> None:
        self._on_loop(self._server.start())

    @property
    def serving(self) -> bool:
        """Its loop runs and it was not stopped: it takes calls."""
        return self._thread.is_alive() and not self._stopping

    def stop(self) -> None:
        """Ends the calls without waiting for them (the consumer that calls
        this must go on draining): what a call has read is still queued;
        then the loop thread ends. Again, it does nothing."""
        if not self._stopping:
            self._stopping = True
            asyncio.run_coroutine_threadsafe(self._shut_down(), self._loop)

    async def _shut_down(self) -> None:
        await self._server.stop(STOP_GRACE_SECONDS)
        if self._admitters:
            await asyncio.wait(set(self._admitters))
        self._end_loop()

    def _run_loop(self) -> None:
        self._loop.run_forever()
        self._loop.close()

    def _on_loop(self, work: Coroutine[Any, Any, T]) -> T:
        return asyncio.run_coroutine_threadsafe(work, self._loop).result(START_SECONDS)

    def _end_loop(self) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._admitting.shutdown(wait=False)

    async def _bind(self, address: ListenAddress, tls: GrpcTls | None) -> int:
        quiet_core()
        # Above the listener's own limit, so that a call over it reaches the
        # handler and is refused there, counted, not silently by gRPC.
        self._server = grpc.aio.server(options=server_options(self.max_calls, self.idle_timeout_s),
                                       maximum_concurrent_rpcs=2 * self.max_calls)
        # Bytes in and out: requests are parsed in the handler.
        handler: grpc.RpcMethodHandler[bytes, bytes] = grpc.stream_stream_rpc_method_handler(self._dialout)
        self._server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(dialout.SERVICE.full_name, {dialout.METHOD.name: handler}),))
        target = address.url().removeprefix("grpc://")
        try:
            if tls is None:
                port = self._server.add_insecure_port(target)
            else:
                credentials = grpc.ssl_server_credentials([(tls.key, tls.cert)], root_certificates=tls.client_ca,
                                                          require_client_auth=tls.client_ca is not None)
                port = self._server.add_secure_port(target, credentials)
        except RuntimeError:  # what gRPC raises for an address it cannot bind
            port = 0
        if not port:
            raise OSError(f"cannot listen on {address.url()}: {bind_error(address)}")
        return port

    async def _dialout(self, _requests: object, context: grpc.aio.ServicerContext[bytes, bytes]) -> None:
        peer = f"grpc {context.peer()}"
        await self._refuse_unless_allowed(peer, context)
        handoff, counters = self.handoff, self.counters
        handoff.reader_started()
        counters.add("connections")
        counters.add("open_connections")
        self._open_calls += 1
        held = ReadAhead(lambda batch: self.admission.admit(batch, peer, counters), self._admitting)
        self._admitters.add(held.admitting)
        held.admitting.add_done_callback(self._admitter_ended)
        try:
            while not handoff.closing.is_set():
                await held.room()
                try:
                    request: object = await asyncio.wait_for(context.read(), self.idle_timeout_s)
                except TimeoutError:
                    counters.add("idle")
                    handoff.note(f"{peer}: closed: nothing sent for {self.idle_timeout_s:g} s")
                    await context.abort(grpc.StatusCode.DEADLINE_EXCEEDED,
                                        f"nothing sent for {self.idle_timeout_s:g} s")
                if not isinstance(request, bytes):  # grpc.aio.EOF
                    # gRPC reads a lost connection as the end of the stream:
                    # the note cannot tell the two apart, and says so.
                    handoff.note(f"{peer}: the device ended the call or its connection was lost; "
                                 "all it sent is queued")
                    return
                data = self._payload(request, peer)
                if data is not None:
                    await held.add(data)
        except (grpc.RpcError, asyncio.InvalidStateError) as e:  # reading a call that gRPC has already ended
            if not handoff.closing.is_set():
                counters.add("broken_calls")
                handoff.note(f"{peer}: the call broke: {e}")
        finally:
            self._open_calls -= 1
            counters.add("open_connections", -1)
            held.finish()  # the reader counts as running until what it read is queued

    def _admitter_ended(self, admitting: asyncio.Task[None]) -> None:
        self._admitters.discard(admitting)
        self.handoff.reader_ended()

    async def _refuse_unless_allowed(self, peer: str, context: grpc.aio.ServicerContext[bytes, bytes]) -> None:
        """Ends the call (counted and noted) unless its client certificate
        is allowed and the listener has room for it."""
        names = list(context.auth_context().get("x509_common_name") or ())
        common_name = names[0].decode(errors="replace") if names else None
        # A verified certificate with no common name names no device.
        if self._client_certificates and not certificate_allows(common_name, self._device):
            self.counters.add("unauthenticated")
            self.handoff.note(f"{peer}: refused: its certificate names {common_name!r}, "
                              f"this process serves {self._device!r}")
            await context.abort(grpc.StatusCode.UNAUTHENTICATED, "the client certificate names another device")
        if self._allowed_uids is not None:
            await self._refuse_other_users(peer, context)
        if self._open_calls >= self.max_calls:
            self.counters.add("connection_limit")
            self.handoff.note(f"{peer}: refused: {self.max_calls} calls are open, the listener's limit")
            await context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, f"{self.max_calls} calls are open already")

    async def _refuse_other_users(self, peer: str, context: grpc.aio.ServicerContext[bytes, bytes]) -> None:
        """Ends the call (counted, and noted once per user) unless the peer's
        socket belongs to an allowed user, as TCP peers are checked."""
        assert self._allowed_uids is not None
        ends = _call_ends(context.peer(), self._host, self._port)
        try:
            uid = socket_owner_uid(*ends) if ends is not None else None
        except OSError:  # out of descriptors to ask with: the peer is not to blame
            self.counters.add("connection_limit")
            await context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "out of file descriptors")
        if uid is None or uid not in self._allowed_uids:
            self.counters.add("unauthenticated")
            if self._uids_named.first(uid):
                allowed = ", ".join(map(str, sorted(self._allowed_uids)))
                self.handoff.note(f"{peer}: refused: the peer runs as uid {uid}, not one of {allowed} "
                                  "(--allow-uid; said once per user)")
            await context.abort(grpc.StatusCode.PERMISSION_DENIED, "this user may not send here")

    def _payload(self, request: bytes, peer: str) -> bytes | None:
        """The telemetry the request carries, or None when it is refused
        (counted and noted)."""
        try:
            args = MdtDialoutArgs.FromString(request)
        except DecodeError:
            self.counters.add("bad_requests")
            self.handoff.note(f"{peer}: a request of {len(request)} bytes is not an MdtDialoutArgs")
            return None
        if args.errors:
            self.counters.add("device_errors")
            self.handoff.note(f"{peer}: the device reports: {args.errors[:200]}")
            return None
        if args.data.lstrip()[:1] == b"{":
            self.counters.add("json_payloads")
            self.handoff.note(f"{peer}: skipped a JSON payload of {len(args.data)} bytes: {JSON_ADVICE}")
            return None
        return args.data


def _call_ends(peer: str, host: str, port: int) -> tuple[int, tuple[str, int], tuple[str, int]] | None:
    """The address family, our end and the peer's end of a call's connection,
    from gRPC's peer text ("ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"); None
    for any other kind of peer. Our host is the listener's, or the loopback
    address of the peer's family when the listener was bound by name."""
    kind, _, rest = peer.partition(":")
    their_host, _, their_port = rest.rpartition(":")
    if kind not in ("ipv4", "ipv6") or not their_port.isdigit():
        return None
    family = socket.AF_INET if kind == "ipv4" else socket.AF_INET6
    try:
        socket.inet_pton(family, host)
        our_host = host
    except OSError:
        our_host = "127.0.0.1" if family == socket.AF_INET else "::1"
    return family, (our_host, port), (their_host.strip("[]"), int(their_port))


def bind_error(address: ListenAddress) -> str:
    """Why address cannot be bound, as the system says it: gRPC reports
    only that it failed."""
    family = socket.AF_INET6 if ":" in address.host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.bind((address.host, address.port))
    except OSError as e:
        return e.strerror or str(e)
    except (ValueError, TypeError) as e:
        return str(e)
    return "gRPC could not bind it"
