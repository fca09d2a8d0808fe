"""The bus engine on NATS JetStream (nats-py), with an asyncio loop on a
daemon thread of its own: callers hand it messages and return at once.

Delivery rests on JetStream alone. Each message goes out with its id in the
Nats-Msg-Id header; it counts as delivered only when the stream acknowledges
it (a repeat inside the stream's duplicate window is acknowledged and not
stored again), so that retrying, republishing after a reconnect and the
caller republishing after a restart never store an event twice. Until then
it stays pending here, in publish order, and is sent again after an ack
timeout, a failure, or a new connection. Pending is not bounded here: the
outbox that feeds the engine holds the bound and withdraws what it drops.

The connection is ours to supervise rather than nats-py's: one URL at a
time, in turn, with a backoff between rounds of failures, so that the cause
of a failure (refused authorization, a certificate, no answer) is known per
server and said in one line, at most once a minute while it persists.
Streams are ensured on each connection. A secret is never written anywhere:
the token and the credentials go to nats-py and into no text of ours."""
from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import logging
import math
import ssl
import threading
import time
from collections import Counter
from collections.abc import Awaitable
from dataclasses import dataclass

from nats import errors as nats_errors
from nats.aio.client import Client
from nats.js import JetStreamContext, api
from nats.js import errors as js_errors

from ixotools.bus.engine import BusCounters
from ixotools.bus.nats_options import connect_options, refused_identity, tls_context
from ixotools.bus.settings import EVENTS_STREAM, EVENTS_SUBJECTS, STATUS_STREAM, STATUS_SUBJECTS, BusSettings

log = logging.getLogger(__name__)

# A replicated store acknowledges in milliseconds; 5 s also covers a stream
# leader's election in a cluster, and an early retry costs only a repeat.
ACK_TIMEOUT_S = 5.0
RETRY_DELAY_S = 1.0          # after a failed attempt, so a refusing server is not hammered
MAX_IN_FLIGHT = 64           # unacknowledged requests on the wire at once
BACKOFF_MIN_S = 0.5          # between rounds of failed connections: doubling up to the maximum
BACKOFF_MAX_S = 5.0
CONNECT_TIMEOUT_S = 2
PING_INTERVAL_S = 10         # a silent server is found dead after two unanswered pings
REPEAT_LOG_S = 60.0
MAX_PAYLOAD_BYTES = 1 << 20  # the server's default limit of one message
CLOSE_GRACE_S = 5.0          # beyond close's own timeout, for the loop to end
DUPLICATE_WINDOW_S = 24 * 3600.0
MAX_AGE_S = 7 * 24 * 3600.0
MESSAGE_ID_HEADER = "Nats-Msg-Id"
# Fire-and-forget messages are the latest state of their subject: one sent
# replaces an older one not yet out, and they leave at most this often, so
# that a replay closing hundreds of rounds a second wakes the loop a few
# times a second, not once a round. At a device's cadence every one leaves.
SEND_EVERY_S = 0.1


@dataclass
class _Message:
    subject: str
    payload: bytes
    in_flight: bool = False   # these two are the loop's own
    retry_at: float = 0.0


def stream_configs(replicas: int) -> tuple[api.StreamConfig, ...]:
    """The streams the engine ensures: every event, kept a week with repeats
    dropped for a day; each device's latest status."""
    common = api.StreamConfig(storage=api.StorageType.FILE, num_replicas=replicas, discard=api.DiscardPolicy.OLD,
                              max_age=MAX_AGE_S)
    return (common.evolve(name=EVENTS_STREAM, subjects=[EVENTS_SUBJECTS], duplicate_window=DUPLICATE_WINDOW_S),
            common.evolve(name=STATUS_STREAM, subjects=[STATUS_SUBJECTS], max_msgs_per_subject=1))


def failure_cause(error: BaseException) -> str:
    """The counter a failed publish goes to."""
    if isinstance(error, (nats_errors.TimeoutError, asyncio.TimeoutError)):
        return "timeout"
    if isinstance(error, js_errors.NoStreamResponseError):
        return "no_stream"
    if isinstance(error, js_errors.APIError):
        return "refused"
    if isinstance(error, (nats_errors.ConnectionClosedError, nats_errors.ConnectionReconnectingError,
                          nats_errors.OutboundBufferLimitError, nats_errors.StaleConnectionError, OSError)):
        return "disconnected"
    return "error"


def _track(tasks: set[asyncio.Task[None]], work: Awaitable[None]) -> None:
    """Runs work as a task held in tasks until it ends."""
    task: asyncio.Task[None] = asyncio.ensure_future(work)
    tasks.add(task)
    task.add_done_callback(tasks.discard)


class NatsEngine:
    """A BusEngine on the settings' servers; thread-safe."""

    def __init__(self, settings: BusSettings, *, ack_timeout_s: float = ACK_TIMEOUT_S,
                 retry_delay_s: float = RETRY_DELAY_S, max_in_flight: int = MAX_IN_FLIGHT) -> None:
        if not settings.servers:
            raise ValueError("a bus needs at least one server URL")
        self._settings = settings
        self._tls = tls_context(settings)
        self._ack_timeout_s = ack_timeout_s
        self._retry_delay_s = retry_delay_s
        self._max_in_flight = max_in_flight
        self._lock = threading.Lock()          # guards the four below
        self._pending: dict[str, _Message] = {}  # in publish order
        self._acked: list[str] = []
        self._counts: Counter[str] = Counter()
        self._failures: Counter[str] = Counter()
        self._connected = False
        self._server: str | None = None
        self._closed = False
        self._said: dict[str, float] = {}
        self._client: Client | None = None
        self._js: JetStreamContext | None = None
        self._attempts: set[asyncio.Task[None]] = set()  # publishes awaiting their acknowledgement
        self._sends: set[asyncio.Task[None]] = set()
        self._latest: dict[str, bytes] = {}  # by subject, the newest message not yet sent
        self._send_due = False               # a send of the latest is scheduled on the loop
        self._last_sends = 0.0               # loop time of the last
        self._loop = asyncio.new_event_loop()
        self._wake = asyncio.Event()
        self._stop = asyncio.Event()
        self._thread = threading.Thread(target=self._run, name="ixo-bus", daemon=True)
        self._thread.start()

    # The callers' side: any thread.

    def publish(self, subject: str, payload: bytes, message_id: str) -> None:
        if len(payload) > MAX_PAYLOAD_BYTES:
            raise ValueError(f"a bus message holds at most {MAX_PAYLOAD_BYTES} bytes, not {len(payload)}")
        with self._lock:
            if self._closed:
                raise RuntimeError("the bus engine is closed")
            if message_id in self._pending:
                return
            self._pending[message_id] = _Message(subject, payload)
        self._loop.call_soon_threadsafe(self._wake.set)

    def send(self, subject: str, payload: bytes) -> None:
        with self._lock:
            if self._closed or not self._connected:
                self._counts["unsent"] += 1
                return
            if subject in self._latest:
                self._counts["unsent"] += 1  # replaced before it left
            self._latest[subject] = payload
            if self._send_due:
                return
            self._send_due = True
        self._loop.call_soon_threadsafe(self._schedule_sends)

    def withdraw(self, message_id: str) -> None:
        with self._lock:
            self._pending.pop(message_id, None)

    def acknowledged(self) -> list[str]:
        with self._lock:
            acked, self._acked = self._acked, []
        return acked

    @property
    def connected(self) -> bool:
        return self._connected

    @property
    def server(self) -> str | None:
        """The URL of the server connected to, if any."""
        return self._server if self._connected else None

    @property
    def pending(self) -> int:
        with self._lock:
            return len(self._pending)

    def counters(self) -> BusCounters:
        with self._lock:
            c = self._counts
            return BusCounters(c["attempts"], c["acknowledged"], c["repeats"], dict(self._failures), c["sent"],
                               c["unsent"])

    def close(self, timeout_s: float) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
        future = asyncio.run_coroutine_threadsafe(self._shutdown(timeout_s), self._loop)
        try:
            future.result(max(timeout_s, 0.0) + CLOSE_GRACE_S)
        except concurrent.futures.TimeoutError:
            log.warning("bus engine did not stop within %g s", timeout_s + CLOSE_GRACE_S)
        self._thread.join(CLOSE_GRACE_S)
        left = self.pending
        if left:
            log.warning("bus engine closed with %d messages unacknowledged", left)

    # The loop's side.

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._main())
        finally:
            self._loop.close()

    async def _shutdown(self, timeout_s: float) -> None:
        deadline = time.monotonic() + timeout_s
        while self.pending and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        # What was sent just before (the last status) goes out before the connection closes.
        self._send_latest()
        if self._sends:
            await asyncio.wait(list(self._sends), timeout=max(deadline - time.monotonic(), 0.1))
        client = self._client
        if client is not None and self._connected:
            with contextlib.suppress(nats_errors.Error, TimeoutError):
                await client.flush(timeout=max(math.ceil(deadline - time.monotonic()), 1))
        self._stop.set()

    async def _main(self) -> None:
        sender = asyncio.create_task(self._send_loop())
        servers = self._settings.servers
        start, delay, ever = 0, BACKOFF_MIN_S, False
        try:
            while not self._stop.is_set():
                connection = None
                for k in range(len(servers)):
                    index = (start + k) % len(servers)
                    connection = await self._connect(servers[index])
                    if connection is not None or self._stop.is_set():
                        break
                if connection is None:
                    await self._pause(delay)
                    delay = min(2 * delay, BACKOFF_MAX_S)
                    continue
                delay, start = BACKOFF_MIN_S, index
                client, lost = connection
                await self._serve(servers[index], client, lost, "reconnected" if ever else "connected")
                ever = True
                if not self._stop.is_set():
                    log.warning("bus disconnected from %s", servers[index])
                    start = index + 1  # the next server first; this one may be gone
        finally:
            sender.cancel()
            self._abandon_in_flight()
            await asyncio.gather(sender, *self._attempts, *self._sends, return_exceptions=True)

    async def _pause(self, seconds: float) -> None:
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(self._stop.wait(), seconds)

    async def _connect(self, url: str) -> tuple[Client, asyncio.Event] | None:
        """A connection to url, with the event set once it is lost; None
        when it cannot be had, its cause said."""
        lost = asyncio.Event()
        causes: list[BaseException] = []

        async def on_lost() -> None:
            lost.set()

        async def on_error(error: Exception) -> None:
            if lost.is_set() or not self._connected:
                causes.append(error)  # a failure to connect: raised to us, its first cause kept
            elif "permissions violation" in str(error).lower():
                self._say(f"bus server {url} refused a permission: {str(error).strip()}")

        client = Client()
        options = connect_options(self._settings, self._tls)
        try:
            # nats-py's own reconnecting is off: a lost connection comes back here.
            await client.connect(servers=[url], allow_reconnect=False, max_reconnect_attempts=1,
                                 reconnect_time_wait=0, connect_timeout=CONNECT_TIMEOUT_S,
                                 ping_interval=PING_INTERVAL_S, max_outstanding_pings=2, name="ixo",
                                 error_cb=on_error, disconnected_cb=on_lost, closed_cb=on_lost,
                                 **options)
        except Exception as e:  # noqa: BLE001 - every failure to connect is said, then retried
            cause = causes[0] if causes and isinstance(e, nats_errors.NoServersError) else e
            self._say(self._failure_line(url, cause))
            await self._close_quietly(client)
            return None
        return client, lost

    def _failure_line(self, url: str, error: BaseException) -> str:
        text = str(error)
        if refused_identity(error):
            return f"bus authorization refused by {url}"
        if isinstance(error, ssl.SSLCertVerificationError):
            return f"bus TLS handshake with {url} failed: certificate refused ({error.verify_message})"
        if isinstance(error, ssl.SSLError):
            return f"bus TLS handshake with {url} failed: {error.reason or text}"
        if isinstance(error, nats_errors.SecureConnWantedError):
            return f"bus TLS handshake with {url} failed: the server offers no TLS"
        if isinstance(error, ImportError):
            return f"bus credentials need the {error.name} package, which is not installed"
        creds = self._settings.creds
        if isinstance(error, OSError) and creds is not None and error.filename == str(creds):
            return f"cannot read the bus credentials {creds}: {error.strerror}"
        if isinstance(error, OSError):
            return f"bus unreachable at {url}: {error.strerror or text}"
        if isinstance(error, asyncio.TimeoutError):
            return f"bus unreachable at {url}: no answer within {CONNECT_TIMEOUT_S} s"
        return f"bus connection to {url} failed: {self._redact(text)}"

    def _redact(self, text: str) -> str:
        token = self._settings.token
        return text.replace(token, "<token>") if token else text

    def _say(self, line: str, level: int = logging.WARNING) -> None:
        """Logs line, unless it was logged less than a minute ago."""
        now = time.monotonic()
        last = self._said.get(line)
        if last is None or now - last >= REPEAT_LOG_S:
            self._said[line] = now
            log.log(level, "%s", line)

    async def _serve(self, url: str, client: Client, lost: asyncio.Event, change: str) -> None:
        """Publishes on client until the connection is lost or the engine stops."""
        log.info("bus %s to %s", change, url)
        self._said.clear()  # what failed before has ended; a new failure is news
        js = client.jetstream(timeout=self._ack_timeout_s)
        await self._ensure_streams(url, js)
        self._client, self._js = client, js
        with self._lock:
            self._connected, self._server = True, url
        self._wake.set()
        waits = [asyncio.create_task(lost.wait()), asyncio.create_task(self._stop.wait())]
        try:
            await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for wait in waits:
                wait.cancel()
            with self._lock:
                self._connected, self._server = False, None
            self._client = self._js = None
            self._abandon_in_flight()  # sent again on the next connection
            await self._close_quietly(client)

    async def _ensure_streams(self, url: str, js: JetStreamContext) -> None:
        """Creates the streams that are missing and adds our subjects to one
        that lacks them; a server that cannot is said, and publishing goes on
        (the streams may be another's to make)."""
        for config in stream_configs(self._settings.replicas):
            try:
                try:
                    info = await js.stream_info(str(config.name))
                except js_errors.NotFoundError:
                    await js.add_stream(config)
                    log.info("bus stream %s created with %d replicas", config.name, config.num_replicas)
                    continue
                have = list(info.config.subjects or [])
                missing = [s for s in config.subjects or [] if s not in have]
                if missing:
                    await js.update_stream(info.config.evolve(subjects=have + missing))
                    log.info("bus stream %s now takes %s", config.name, ", ".join(missing))
            except js_errors.ServiceUnavailableError:
                self._say(f"bus server {url} offers no JetStream: events wait until it does")
                return
            except js_errors.APIError as e:
                self._say(f"bus stream {config.name} cannot be made on {url} ({e.description}); publishing on")
            except (TimeoutError, nats_errors.Error) as e:
                self._say(f"bus stream {config.name} not confirmed by {url} ({e or 'no answer'}); publishing on")

    def _schedule_sends(self) -> None:
        wait = self._last_sends + SEND_EVERY_S - self._loop.time()
        self._loop.call_later(max(wait, 0.0), self._send_latest)

    def _send_latest(self) -> None:
        self._last_sends = self._loop.time()
        with self._lock:
            latest, self._latest = self._latest, {}
            self._send_due = False
        client = self._client
        if client is None or not self._connected:
            with self._lock:
                self._counts["unsent"] += len(latest)
            return
        for subject, payload in latest.items():
            _track(self._sends, self._send_one(client, subject, payload))

    async def _send_one(self, client: Client, subject: str, payload: bytes) -> None:
        try:
            await client.publish(subject, payload)
        except nats_errors.Error:
            with self._lock:
                self._counts["unsent"] += 1
        else:
            with self._lock:
                self._counts["sent"] += 1

    async def _send_loop(self) -> None:
        while True:
            self._wake.clear()
            wait = self._launch_due()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self._wake.wait(), wait)

    def _launch_due(self) -> float | None:
        """Starts the attempts that are due, oldest first, while the
        in-flight bound allows; the seconds until the next one falls due
        (None: until woken)."""
        js = self._js
        if js is None or not self._connected:
            return None
        now = self._loop.time()
        next_due: float | None = None
        in_flight = len(self._attempts)
        with self._lock:
            for message_id, message in self._pending.items():
                if message.in_flight:
                    continue
                if message.retry_at > now:
                    next_due = message.retry_at if next_due is None else min(next_due, message.retry_at)
                    continue
                if in_flight >= self._max_in_flight:
                    return next_due  # a finished attempt wakes the loop
                message.in_flight = True
                in_flight += 1
                _track(self._attempts, self._publish_one(js, message_id, message))
        return None if next_due is None else max(next_due - now, 0.0)

    async def _publish_one(self, js: JetStreamContext, message_id: str, message: _Message) -> None:
        with self._lock:
            self._counts["attempts"] += 1
        try:
            ack = await js.publish(message.subject, message.payload, timeout=self._ack_timeout_s,
                                   headers={MESSAGE_ID_HEADER: message_id})
        except asyncio.CancelledError:
            raise
        except Exception as e:  # noqa: BLE001 - every failure is counted, then retried
            cause = failure_cause(e)
            with self._lock:
                self._failures[cause] += 1
            message.retry_at = self._loop.time() + self._retry_delay_s
            if cause == "timeout":
                self._say(f"bus publish to {message.subject} not acknowledged within {self._ack_timeout_s:g} s; "
                          f"retrying")
            elif cause != "disconnected":
                self._say(f"bus publish to {message.subject} failed ({cause}: {self._redact(str(e))}); retrying")
        else:
            with self._lock:
                self._counts["acknowledged"] += 1
                self._counts["repeats"] += bool(ack.duplicate)
                if self._pending.pop(message_id, None) is not None:
                    self._acked.append(message_id)
        finally:
            message.in_flight = False
            self._wake.set()

    def _abandon_in_flight(self) -> None:
        for task in (*self._attempts, *self._sends):
            task.cancel()

    async def _close_quietly(self, client: Client) -> None:
        # Closing what failed or was lost: nothing to say beyond that.
        with contextlib.suppress(Exception):
            await asyncio.wait_for(client.close(), CONNECT_TIMEOUT_S)

