"""gRPC dial-out: the device calls MdtDialout with a stream of MdtDialoutArgs,
each carrying one packed telemetry message; the server sends nothing back and
ends the call when the device ends its stream. A message whose errors field
is set is the device reporting a problem: counted and traced, not decoded.

Each call holds one thread of the server's pool for its life, so the pool is
as large as the number of connections served at once. The next request is
pulled only once the previous one is queued, so a full queue stops the
stream through gRPC's own flow control."""
from __future__ import annotations

from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import grpc

from . import dialout
from .admission import Admission
from .dialout import MdtDialoutArgs
from .intake_counters import IntakeCounters
from .listen_address import ListenAddress

DEFAULT_MAX_CALLS = 256
STOP_GRACE_SECONDS = 1.0


class GrpcListener:
    def __init__(self, address: ListenAddress, admission: Admission,
                 tls: tuple[bytes, bytes] | None = None, max_calls: int = DEFAULT_MAX_CALLS) -> None:
        """tls is the server's (private key, certificate chain), PEM."""
        self.admission = admission
        self.handoff = admission.handoff
        self.counters = IntakeCounters()
        self._server = grpc.server(ThreadPoolExecutor(max_workers=max_calls, thread_name_prefix="dialout"),
                                   maximum_concurrent_rpcs=max_calls)
        handler = grpc.stream_stream_rpc_method_handler(self._dialout, request_deserializer=dialout.decode,
                                                        response_serializer=dialout.encode)
        self._server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(dialout.SERVICE.full_name, {dialout.METHOD.name: handler}),))
        target = address.url().removeprefix("grpc://")
        port = (self._server.add_secure_port(target, grpc.ssl_server_credentials([tls])) if tls
                else self._server.add_insecure_port(target))
        if not port:
            raise OSError(f"cannot listen on {address.url()}")
        self.url = address.url(port)

    def start(self) -> None:
        self._server.start()

    def stop(self) -> None:
        """Ends the calls: a handler already holding a message still queues it."""
        self._server.stop(STOP_GRACE_SECONDS)

    def _dialout(self, requests: Iterator[MdtDialoutArgs],
                 context: grpc.ServicerContext) -> Iterator[MdtDialoutArgs]:
        peer = f"grpc {context.peer()}"
        handoff, counters = self.handoff, self.counters
        handoff.reader_started()
        counters.add("connections")
        counters.add("open_connections")
        try:
            for args in requests:
                if args.errors:
                    counters.add("device_errors")
                    handoff.note(f"{peer}: the device reports: {args.errors[:200]}")
                else:
                    self.admission.admit((args.data,), peer, counters)
                if handoff.closing.is_set():
                    break
            else:
                handoff.note(f"{peer}: the device ended the call; all it sent is queued")
        except grpc.RpcError as e:  # the device went away mid-stream
            if not handoff.closing.is_set():
                counters.add("broken_calls")
                handoff.note(f"{peer}: the call broke: {e}")
        finally:
            counters.add("open_connections", -1)
            handoff.reader_ended()
        return iter(())
