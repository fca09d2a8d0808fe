"""ixo-events on the bus: a listing is an ephemeral consumer of the events
stream that ends once it has delivered what the stream held when it began;
--follow is a durable consumer that acknowledges each event once it is
printed, so that a reader stopped with Ctrl-C resumes where it stopped, the
stream keeping the place."""
from __future__ import annotations

import asyncio
import contextlib
import signal
import ssl
from typing import Any

import nats
import nats.errors
import nats.js.errors
from nats.aio.client import Client
from nats.aio.msg import Msg
from nats.js.api import AckPolicy, ConsumerConfig, DeliverPolicy

from .event_listing import PROGRAM, Lister, Since, SourceError
from .nats_options import connect_options, refused_identity, tls_context
from .settings import EVENTS_STREAM, EVENTS_SUBJECTS, BusSettings

CONNECT_TIMEOUT_S = 5.0      # the whole first connection, over every server of the list
_FETCH_TIMEOUT_S = 1.0       # one pull; also how soon --follow notices a stop
_LISTING_STALL_S = 10.0      # a listing gives up when the stream delivers nothing for this long
_FETCH_BATCH = 256
# What a follower waits out: the bus between two servers, or its JetStream
# choosing a new leader.
_PASSING = (nats.errors.NoRespondersError, nats.errors.ConnectionReconnectingError,
            nats.js.errors.ServiceUnavailableError)


async def _connect(settings: BusSettings) -> Client:
    errors: list[Exception] = []
    refused = asyncio.Event()

    async def noted(e: Exception) -> None:
        """The client's own report of each try, kept for the one line said."""
        errors.append(e)
        del errors[:-8]
        if refused_identity(e):
            refused.set()

    try:
        tls = tls_context(settings)
    except ValueError as e:
        raise SourceError(str(e)) from None
    options: dict[str, Any] = {"servers": list(settings.servers), "error_cb": noted, "connect_timeout": 2,
                               "max_reconnect_attempts": -1, "reconnect_time_wait": 1, "name": PROGRAM,
                               **connect_options(settings, tls)}
    servers = ",".join(settings.servers)
    # Retrying without end keeps --follow alive across outages; the deadline
    # bounds the first connection, and a refusal of our credentials ends it.
    connecting = asyncio.ensure_future(nats.connect(**options))
    refusal = asyncio.ensure_future(refused.wait())
    await asyncio.wait((connecting, refusal), timeout=CONNECT_TIMEOUT_S, return_when=asyncio.FIRST_COMPLETED)
    refusal.cancel()
    if connecting.done():
        try:
            return connecting.result()
        except (nats.errors.Error, OSError, ssl.SSLError) as e:
            raise SourceError(f"cannot connect to the bus at {servers}: {e}") from None
    connecting.cancel()
    with contextlib.suppress(BaseException):
        await connecting
    if refused.is_set():
        why = next(e for e in errors if refused_identity(e))
        raise SourceError(f"the bus at {servers} refused the credentials: {why}")
    last = f": {str(errors[-1]).strip() or type(errors[-1]).__name__}" if errors else ""
    raise SourceError(f"cannot reach the bus at {servers} within {CONNECT_TIMEOUT_S:g} s{last}")


def _consumer_config(subject: str, since: Since | None, durable: str | None) -> ConsumerConfig:
    config = ConsumerConfig(filter_subject=subject, durable_name=durable, name=durable,
                            deliver_policy=DeliverPolicy.ALL if since is None else DeliverPolicy.BY_START_TIME,
                            opt_start_time=since.utc if since is not None else None)
    if durable is None:  # a listing: nothing to remember, gone soon after it ends
        config.ack_policy = AckPolicy.NONE
        config.inactive_threshold = 30.0
        config.mem_storage = True
        config.num_replicas = 1
    else:
        config.ack_policy = AckPolicy.EXPLICIT
    return config


def _where(msg: Msg) -> str:
    try:
        return f"stream sequence {msg.metadata.sequence.stream}"
    except (ValueError, IndexError, AttributeError):
        return f"subject {msg.subject}"


async def _durable_subscription(nc: Client, subject: str, since: Since | None,
                                name: str) -> nats.js.JetStreamContext.PullSubscription:
    js = nc.jetstream()
    try:
        info = await js.consumer_info(EVENTS_STREAM, name)
    except nats.js.errors.NotFoundError:
        return await js.pull_subscribe(subject, durable=name, stream=EVENTS_STREAM,
                                       config=_consumer_config(subject, since, name))
    if info.config.filter_subject != subject:
        raise SourceError(f"the reader {name!r} follows {info.config.filter_subject or EVENTS_SUBJECTS}, not "
                          f"{subject}: give another --name")
    return await js.pull_subscribe_bind(name, stream=EVENTS_STREAM)


async def read_bus(settings: BusSettings, subject: str, since: Since | None, follow: bool, name: str,
                    lister: Lister) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    nc = await _connect(settings)
    try:
        if follow:
            sub = await _durable_subscription(nc, subject, since, name)
            while not stop.is_set():
                try:
                    msgs = await sub.fetch(_FETCH_BATCH, timeout=_FETCH_TIMEOUT_S)
                except nats.errors.TimeoutError:
                    continue  # nothing new, or a reconnect under way
                except _PASSING:
                    await asyncio.sleep(_FETCH_TIMEOUT_S)
                    continue
                for msg in msgs:
                    lister.show(msg.data, _where(msg))
                    await msg.ack()
                await nc.flush()  # the acknowledgements are with the server before a stop
        else:
            await _list_stored(nc, subject, since, lister, stop)
    except nats.js.errors.NotFoundError:
        raise SourceError(f"the bus holds no stream {EVENTS_STREAM} (no service has published to it)") from None
    except (nats.errors.Error, OSError) as e:
        raise SourceError(f"reading the bus at {','.join(settings.servers)}: {e or type(e).__name__}") from None
    finally:
        await nc.close()


async def _list_stored(nc: Client, subject: str, since: Since | None, lister: Lister, stop: asyncio.Event) -> None:
    """Delivers what the stream holds now, counted at the start, then ends."""
    js = nc.jetstream()
    sub = await js.pull_subscribe(subject, stream=EVENTS_STREAM, config=_consumer_config(subject, since, None))
    info = await sub.consumer_info()
    try:
        remaining = info.num_pending or 0
        waited = 0.0
        while remaining > 0 and not stop.is_set():
            try:
                msgs = await sub.fetch(min(remaining, _FETCH_BATCH), timeout=_FETCH_TIMEOUT_S)
            except nats.errors.TimeoutError:
                waited += _FETCH_TIMEOUT_S
                if waited >= _LISTING_STALL_S:
                    raise SourceError(f"the stream delivered nothing for {_LISTING_STALL_S:g} s with "
                                      f"{remaining} events still to come") from None
                continue
            waited = 0.0
            for msg in msgs:
                lister.show(msg.data, _where(msg))
                remaining = msg.metadata.num_pending
    finally:
        with contextlib.suppress(nats.errors.Error):  # else the server forgets it once inactive
            await sub.unsubscribe()
            await js.delete_consumer(EVENTS_STREAM, info.name)
