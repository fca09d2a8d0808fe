"""The NATS JetStream engine against real nats-server processes on loopback:
every published message is stored exactly once, whatever happens to the
servers between the publish and the acknowledgement, and a refused
connection is said plainly without a secret."""
import asyncio
import logging
import ssl
import subprocess
import time
from collections import Counter

import nats
import pytest
from nats.js import api

from bus_harness import WAIT_S, SilentSubscriber, stored, stored_documents, stream_leader
from intake_harness import make_pki, wait_for
from ixotools.bus.engine import open_bus
from ixotools.bus.local_server import LocalCluster, ServerAuth, ServerTls
from ixotools.bus.nats_engine import NatsEngine
from ixotools.bus.settings import (
    EVENTS_STREAM,
    STATUS_STREAM,
    BusSettings,
    events_subject,
    message_id,
    parse_servers,
    status_subject,
)

DEVICE = "router-a"
ORIGIN = "0f1e2d3c"


def publish_events(engine, ids):
    """Publishes one event document per id; the seconds the calls took."""
    began = time.monotonic()
    for k in ids:
        engine.publish(events_subject(DEVICE), f'{{"event_id": {k}}}'.encode(), message_id(DEVICE, ORIGIN, k))
    return time.monotonic() - began


def expected_ids(ids):
    return {message_id(DEVICE, ORIGIN, k) for k in ids}


class Acks:
    """What an engine acknowledged, gathered across calls."""

    def __init__(self, engine):
        self.engine = engine
        self.ids = []

    def wait_for(self, ids, timeout_s=WAIT_S):
        def done():
            self.ids += self.engine.acknowledged()
            return expected_ids(ids) <= set(self.ids)
        wait_for(done, timeout_s, f"acknowledgement of {len(ids)} messages")
        return Counter(self.ids)


async def _add_stream(url, config):
    client = await nats.connect(url, connect_timeout=2, allow_reconnect=False)
    try:
        await client.jetstream(timeout=5).add_stream(config)
    finally:
        await client.close()


@pytest.fixture
def engines():
    """open(settings, **options) opens an engine that is closed at the end."""
    opened = []

    def _open(settings, **options):
        engine = NatsEngine(settings, **options) if options else open_bus(settings)
        opened.append(engine)
        return engine
    yield _open
    for engine in opened:
        engine.close(1.0)


def test_each_message_is_stored_once_repeats_included(nats_servers, engines):
    server = nats_servers()
    engine = engines(BusSettings((server.url,)))
    acks = Acks(engine)
    publish_events(engine, range(40))
    publish_events(engine, range(10))  # while pending: the same messages
    assert acks.wait_for(range(40)) == Counter(expected_ids(range(40)))
    publish_events(engine, range(5))   # after their acknowledgement: repeats the stream drops
    again = acks.wait_for(range(40))
    wait_for(lambda: engine.pending == 0, WAIT_S, what="no message pending")
    again += Counter(engine.acknowledged())
    assert again == Counter(expected_ids(range(40))) + Counter(expected_ids(range(5)))
    assert stored(server.url) == Counter(expected_ids(range(40)))
    counters = engine.counters()
    assert counters.repeats == 5 and counters.acknowledged == 45 and counters.failures == {}


def test_status_keeps_the_latest_per_device(nats_servers, engines):
    server = nats_servers()
    engine = engines(BusSettings((server.url,)))
    wait_for(lambda: engine.connected, WAIT_S, what="connection")
    for round_ in range(3):
        for device in ("router-a", "router-b"):
            engine.send(status_subject(device), f'{{"rounds": {round_}}}'.encode())
    # Sent at once, the older ones are replaced before they leave.
    wait_for(lambda: engine.counters().sent + engine.counters().unsent == 6, WAIT_S, what="six status messages")
    assert engine.counters().sent >= 2
    wait_for(lambda: sum(stored(server.url, STATUS_STREAM).values()) == 2, WAIT_S, what="one status per device")
    assert stored(server.url, STATUS_STREAM) == Counter({status_subject("router-a"): 1,
                                                          status_subject("router-b"): 1})
    assert [d["rounds"] for _, d in stored_documents(server.url, STATUS_STREAM)] == [2, 2]


@pytest.mark.parametrize("subjects, kept_age_s", [
    (["ixo.events.>"], 3600.0),                 # ours already: used as it is
    (["legacy.events.>"], 3600.0),              # lacks our subjects: they are added, the rest kept
])
def test_an_existing_stream_is_used_as_it_is(nats_servers, engines, subjects, kept_age_s):
    server = nats_servers()
    config = api.StreamConfig(name=EVENTS_STREAM, subjects=subjects, storage=api.StorageType.FILE,
                              max_age=kept_age_s, duplicate_window=60.0)
    asyncio.run(_add_stream(server.url, config))
    engine = engines(BusSettings((server.url,)))
    publish_events(engine, range(3))
    Acks(engine).wait_for(range(3))

    async def config_now():
        client = await nats.connect(server.url, connect_timeout=2, allow_reconnect=False)
        try:
            return (await client.jetstream(timeout=5).stream_info(EVENTS_STREAM)).config
        finally:
            await client.close()
    now = asyncio.run(config_now())
    assert set(now.subjects) == set(subjects) | {"ixo.events.>"}
    assert now.max_age == pytest.approx(kept_age_s)


def test_bus_down_at_start_then_back(nats_servers, engines):
    server = nats_servers(start=False)
    engine = engines(BusSettings((server.url,)))
    took = publish_events(engine, range(30))
    assert took < 1.0  # the calls queue; they never wait for the network
    time.sleep(1.0)    # a few connection attempts
    assert not engine.connected and engine.pending == 30 and engine.acknowledged() == []
    server.start()
    assert Acks(engine).wait_for(range(30)) == Counter(expected_ids(range(30)))
    assert stored(server.url) == Counter(expected_ids(range(30)))


def test_a_server_that_never_acknowledges_delivers_nothing_until_one_does(nats_servers, engines):
    silent = nats_servers("plain", jetstream=False)
    real = nats_servers("real")
    engine = engines(BusSettings((silent.url, real.url)), ack_timeout_s=0.3, retry_delay_s=0.1)
    with SilentSubscriber(silent.url) as subscriber:
        wait_for(lambda: engine.server == silent.url, WAIT_S, what="connection to the silent server")
        publish_events(engine, range(10))
        wait_for(lambda: engine.counters().failures.get("timeout", 0) >= 20, WAIT_S, what="two rounds of timeouts")
        assert subscriber.received >= 20
        assert engine.acknowledged() == [] and engine.pending == 10
        silent.stop()
    assert Acks(engine).wait_for(range(10)) == Counter(expected_ids(range(10)))
    assert engine.server == real.url
    assert stored(real.url) == Counter(expected_ids(range(10)))


SECRET = "s3cret-token-7f2a"


@pytest.mark.parametrize("token, connects", [(SECRET, True), ("wrong-token-9c1b", False), (None, False)])
def test_credentials_refused_in_one_line_without_the_secret(nats_servers, engines, caplog, token, connects):
    caplog.set_level(logging.INFO, logger="ixotools.bus")
    server = nats_servers(auth=ServerAuth(token=SECRET))
    engine = engines(BusSettings((server.url,), token=token))
    took = publish_events(engine, range(20))
    assert took < 1.0
    if connects:
        Acks(engine).wait_for(range(20))
    else:
        time.sleep(2.0)  # several attempts: 0.5 s, 1 s, ... apart
        assert not engine.connected and engine.pending == 20
        refusals = [r.getMessage() for r in caplog.records if "authorization" in r.getMessage()]
        assert refusals == [f"bus authorization refused by {server.url}"]
    texts = [r.getMessage() + str(r.exc_info or "") for r in caplog.records]
    assert not [t for t in texts if SECRET in t or (token and token in t)]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """make_pki's, and a server certificate that names another host."""
    folder = make_pki(tmp_path_factory.mktemp("pki"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=elsewhere.invalid", "-addext", "subjectAltName=DNS:elsewhere.invalid",
                    "-keyout", str(folder / "elsewhere.key"), "-out", str(folder / "elsewhere.pem")],
                   check=True, capture_output=True, timeout=60)
    return folder


@pytest.mark.parametrize("served, trusted, refusal", [
    ("server", "server.pem", None),
    ("server", "other_ca.pem", "certificate refused"),       # signed by an authority we do not trust
    ("elsewhere", "elsewhere.pem", "certificate refused"),   # trusted, but issued to another name
])
def test_tls_checks_the_authority_and_the_name(nats_servers, engines, caplog, pki, served, trusted, refusal):
    caplog.set_level(logging.INFO, logger="ixotools.bus")
    server = nats_servers(tls=ServerTls(cert=pki / f"{served}.pem", key=pki / f"{served}.key"))
    engine = engines(BusSettings((server.url,), ca=pki / trusted))
    publish_events(engine, range(5))
    if refusal is None:
        Acks(engine).wait_for(range(5))
        trusting = ssl.create_default_context(cafile=str(pki / trusted))
        assert stored(server.url, tls=trusting) == Counter(expected_ids(range(5)))
        return
    time.sleep(1.5)
    assert not engine.connected and engine.pending == 5
    lines = [r.getMessage() for r in caplog.records if "TLS" in r.getMessage()]
    assert len(lines) == 1 and lines[0].startswith(f"bus TLS handshake with {server.url} failed: {refusal}"), lines


def test_cluster_node_and_stream_leader_killed_while_publishing(tmp_path, engines):
    with LocalCluster(tmp_path / "cluster") as cluster:
        engine = engines(BusSettings(parse_servers(cluster.urls), replicas=3))
        acks = Acks(engine)
        publish_events(engine, range(20))
        acks.wait_for(range(20))

        connected = next(node for node in cluster.nodes if node.url == engine.server)
        publish_events(engine, range(20, 40))
        connected.stop(kill=True)  # while those are on their way
        publish_events(engine, range(40, 60))
        acks.wait_for(range(60))
        assert engine.server != connected.url
        connected.start()  # back, so that losing the leader leaves a quorum

        leader = cluster.node_named(stream_leader(cluster.urls))
        publish_events(engine, range(60, 80))
        leader.stop(kill=True)
        publish_events(engine, range(80, 100))
        everything = acks.wait_for(range(100), timeout_s=40.0)
        alive = ",".join(node.url for node in cluster.nodes if node.running)
        assert stored(alive) == Counter(expected_ids(range(100)))
        assert set(everything) == expected_ids(range(100))
