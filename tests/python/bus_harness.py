"""What the bus tests share: what a stream holds, and a server that takes
messages and never acknowledges them."""
import asyncio
import json
import threading
from collections import Counter

import nats
from nats.js.errors import NotFoundError

from ixotools.bus.nats_engine import MESSAGE_ID_HEADER
from ixotools.bus.settings import EVENTS_STREAM

WAIT_S = 20.0


async def _messages(urls, stream, options):
    client = await nats.connect(urls.split(","), connect_timeout=2, allow_reconnect=False, **options)
    try:
        js = client.jetstream(timeout=5)
        state = (await js.stream_info(stream)).state
        found = []
        for seq in range(state.first_seq, state.last_seq + 1):
            try:
                message = await js.get_msg(stream, seq)
            except NotFoundError:  # replaced by a newer one of its subject
                continue
            found.append(((message.headers or {}).get(MESSAGE_ID_HEADER, message.subject), message.data))
        return found
    finally:
        await client.close()


def stored(urls, stream=EVENTS_STREAM, **options):
    """How often each message id is stored in the stream (the subject for a
    message without an id)."""
    return Counter(key for key, _ in asyncio.run(_messages(urls, stream, options)))


async def _stream_leader(urls):
    client = await nats.connect(urls.split(","), connect_timeout=2, allow_reconnect=False)
    try:
        info = await client.jetstream(timeout=5).stream_info(EVENTS_STREAM)
        return info.cluster.leader if info.cluster is not None else None
    finally:
        await client.close()


def stream_leader(urls):
    """The name of the node leading the events' stream (None off a cluster)."""
    return asyncio.run(_stream_leader(urls))


def stored_documents(urls, stream=EVENTS_STREAM, **options):
    """The stream's messages as (message id, JSON document), in stream order."""
    return [(key, json.loads(data)) for key, data in asyncio.run(_messages(urls, stream, options))]


class SilentSubscriber:
    """A plain subscriber on the events' subjects that never replies: to a
    JetStream publish it is a server that took the message and never
    acknowledges."""

    def __init__(self, url):
        self.received = 0
        self._ready = threading.Event()
        self._stop = None
        self._thread = threading.Thread(target=asyncio.run, args=(self._serve(url),), daemon=True)

    async def _serve(self, url):
        self._stop = asyncio.Event()
        self._loop = asyncio.get_running_loop()
        client = await nats.connect(url, connect_timeout=2, allow_reconnect=False)

        async def take(message):
            self.received += 1
        await client.subscribe("ixo.events.>", cb=take)
        await client.flush()
        self._ready.set()
        try:
            await self._stop.wait()
        finally:
            await client.close()

    def __enter__(self):
        self._thread.start()
        assert self._ready.wait(10), "the subscriber did not connect"
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
