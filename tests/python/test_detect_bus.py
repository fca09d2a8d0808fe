"""ixo-detect --bus end to end, on real nats-server processes: the events
in the database reach the stream each exactly once, valid against the
event schema and equal to the --events-jsonl lines; a bus that is down
while anomalies come in blocks nothing and gets every event once it is
back; a service killed before the acknowledgements publishes them at its
next start, once; refused credentials are one clear line, and detection
goes on."""
import json
import os
import re
import signal
import subprocess
from collections import Counter
from contextlib import nullcontext

import jsonschema
import nats.errors
import pytest
from nats.js.errors import APIError

from bus_harness import SilentSubscriber, stored_documents, stream_leader
from conftest import build, tool_command
from intake_harness import Lines, reaped, wait_for
from ixotools.bus.documents import load_schema
from ixotools.bus.local_server import LocalCluster, ServerAuth
from ixotools.bus.settings import STATUS_STREAM
from ixotools.platform import Database, PlatformError

TIMEOUT = 120
_EVENT_LINE = re.compile(r"^event +(\d+) ", re.MULTILINE)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("bus") / "small.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(path), "--duration", "3600",
                    "--interfaces", "8", "--seed", "3", "--anomalies", "burst,counter-reset"],
                   check=True, capture_output=True, timeout=TIMEOUT)
    return path


def service_env(folder):
    folder.mkdir(exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "IXO_BUS_TOKEN")}
    env.update(QUARN_DB=str(folder / "quarn.db"), MIRTEL_DIR=str(folder / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    return env


def detect(env, source, *args, **how):
    return subprocess.run([*tool_command("ixo-detect"), str(source), *args], env=env, capture_output=True,
                          text=True, timeout=TIMEOUT, **how)


def database_events(env):
    """Event id -> description, of the events the database lists."""
    os.environ["QUARN_DB"], before = env["QUARN_DB"], os.environ.get("QUARN_DB")
    try:
        with Database("/oper/ixo/gl/output/events/", read_only=True) as db:
            return {e["eventid"]: e["change_description"] for e in db.get("all", "ixo_events_short")["ixo_event"]}
    finally:
        if before is None:
            del os.environ["QUARN_DB"]
        else:
            os.environ["QUARN_DB"] = before


def stream_events(url):
    """Event id -> description of the stream's events, checking that each is
    stored once and valid against the schema."""
    documents = stored_documents(url)
    assert Counter(key for key, _ in documents).most_common(1)[0][1] == 1, "an event stored twice"
    schema = load_schema("event")
    for _, document in documents:
        jsonschema.validate(document, schema)
    return {d["event_id"]: d["description"] for _, d in documents}


def test_a_recording_gives_the_database_events_in_the_stream_once(recording, nats_servers, tmp_path):
    bus = nats_servers()
    env = service_env(tmp_path / "run")
    jsonl = tmp_path / "run" / "events.jsonl"
    r = detect(env, recording, "--mapping", str(recording.with_suffix(".l2kmap")), "--bus", bus.url,
               "--events-jsonl", str(jsonl))
    assert r.returncode == 0, r.stderr
    in_database = database_events(env)
    assert len(in_database) >= 2  # the comparison is worth making
    assert stream_events(bus.url) == in_database
    assert [d for _, d in stored_documents(bus.url)] == [json.loads(line) for line in jsonl.read_text().splitlines()]
    assert jsonl.stat().st_mode & 0o777 == 0o600
    status = stored_documents(bus.url, STATUS_STREAM)
    assert len(status) == 1  # the latest only
    jsonschema.validate(status[0][1], load_schema("status"))
    assert status[0][1]["state"] == "stopped" and status[0][1]["events"] == len(in_database)
    assert status[0][1]["outbox"] == 0


def test_a_bus_down_blocks_nothing_and_gets_every_event_once_back(recording, nats_servers, tmp_path):
    bus = nats_servers(start=False)
    env = service_env(tmp_path / "run")
    with reaped(subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--clock",
                                  "telemetry", "--mapping", str(recording.with_suffix(".l2kmap")), "--bus", bus.url],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)) as service:
        said = Lines(service.stderr, TIMEOUT)
        url = said.wait_for("listening on tcp://").split("listening on ", 1)[1].strip()
        subprocess.run([*tool_command("ixo-send"), str(recording), url], check=True, timeout=TIMEOUT,
                       capture_output=True)
        said.wait_for("the device closed the connection")  # detection went on with the bus down
        assert any("bus unreachable" in line for line in said.said), "".join(said.said[-5:])
        found = _listed(env)
        assert found >= 2
        bus.start()
        wait_for(lambda: _in_stream(bus.url) >= found, TIMEOUT, "the events in the stream")
        service.send_signal(signal.SIGTERM)
        out, _ = service.communicate(timeout=TIMEOUT)
    assert service.returncode == 0, "".join(said.said[-20:])
    in_database = database_events(env)
    assert len(_EVENT_LINE.findall(out)) == len(in_database) == found
    assert stream_events(bus.url) == in_database


@pytest.mark.parametrize("acknowledging", [False, True], ids=["never acknowledged", "maybe acknowledged"])
def test_a_service_killed_before_the_acknowledgements_publishes_them_once_at_restart(
        recording, nats_servers, tmp_path, acknowledging):
    """Killed with its events in the outbox: by a server that takes them and
    never acknowledges, or as soon as its last event is out, whatever the
    stream acknowledged by then; the restart (with nothing to read) publishes
    them, and the stream holds each once."""
    bus = nats_servers(jetstream=acknowledging)
    env = service_env(tmp_path / "run")
    args = ["--mapping", str(recording.with_suffix(".l2kmap")), "--bus", bus.url]
    command = [*tool_command("ixo-detect"), "-", "--quiet", *args]
    with open(recording, "rb") as stream, SilentSubscriber(bus.url) if not acknowledging else nullcontext(), \
            reaped(subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)) as service:
        service.stdin.write(stream.read())
        service.stdin.flush()
        # The whole recording detected, the service waits for more on its standard input.
        wait_for(lambda: _listed(env) >= 2, TIMEOUT, "the recording's events in the database")
        service.send_signal(signal.SIGKILL)
        service.wait(TIMEOUT)
    if not acknowledging:
        bus.stop()
        bus.jetstream = True
        bus.start()
    r = detect(env, os.devnull, *args)
    assert r.returncode == 0, r.stderr
    assert stream_events(bus.url) == database_events(env)


def _in_stream(url):
    try:
        return len(stored_documents(url))
    except (APIError, nats.errors.TimeoutError):
        return 0  # no stream yet, or a stream between leaders for the moment


def _listed(env):
    try:
        return len(database_events(env))
    except PlatformError:  # not written yet
        return 0


def test_on_a_cluster_the_connected_node_and_the_leader_killed_lose_and_double_nothing(recording, tmp_path):
    """Three nodes, the stream on all three: the node the service is
    connected to is killed before the device sends, the stream's leader
    while it sends."""
    with LocalCluster(tmp_path / "cluster") as cluster:
        env = service_env(tmp_path / "run")
        with reaped(subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--clock",
                                      "telemetry", "--mapping", str(recording.with_suffix(".l2kmap")), "--bus",
                                      cluster.urls, "--bus-replicas", "3"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)) as service:
            said = Lines(service.stderr, TIMEOUT)
            url = said.wait_for("listening on tcp://").split("listening on ", 1)[1].strip()
            connected = next((line for line in said.said if "bus connected to " in line), None)
            connected = connected or said.wait_for("bus connected to ")
            first = next(node for node in cluster.nodes if connected.rstrip().endswith(node.url))
            first.stop(kill=True)
            sender = subprocess.Popen([*tool_command("ixo-send"), str(recording), url], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            first.start()  # back, so that losing the leader leaves a quorum
            cluster.node_named(stream_leader(cluster.urls)).stop(kill=True)
            assert sender.wait(TIMEOUT) == 0
            said.wait_for("the device closed the connection")
            found = _listed(env)
            assert found >= 2
            alive = ",".join(node.url for node in cluster.nodes if node.running)
            wait_for(lambda: _in_stream(alive) >= found, TIMEOUT, "the events in the stream")
            service.send_signal(signal.SIGTERM)
            service.communicate(timeout=TIMEOUT)
        assert service.returncode == 0, "".join(said.said[-20:])
        assert stream_events(alive) == database_events(env)


def test_the_events_file_moved_away_is_made_anew_on_sighup(recording, tmp_path):
    """Rotation as a log rotator does it: the file renamed, then SIGHUP; the
    service opens a new file at the path at once, and the events go there."""
    env = service_env(tmp_path / "run")
    events = tmp_path / "run" / "events.jsonl"
    with reaped(subprocess.Popen([*tool_command("ixo-detect"), "--listen", "tcp://127.0.0.1:0", "--clock",
                                  "telemetry", "--mapping", str(recording.with_suffix(".l2kmap")), "--events-jsonl",
                                  str(events)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)) as service:
        said = Lines(service.stderr, TIMEOUT)
        url = said.wait_for("listening on tcp://").split("listening on ", 1)[1].strip()
        events.rename(events.with_suffix(".1"))
        service.send_signal(signal.SIGHUP)
        said.wait_for("reloaded on SIGHUP")
        wait_for(events.exists, TIMEOUT, "the new events file")
        subprocess.run([*tool_command("ixo-send"), str(recording), url], check=True, timeout=TIMEOUT,
                       capture_output=True)
        said.wait_for("the device closed the connection")
        service.send_signal(signal.SIGTERM)
        service.wait(TIMEOUT)
    assert service.returncode == 0
    assert events.with_suffix(".1").read_text() == ""
    written = [json.loads(line)["event_id"] for line in events.read_text().splitlines()]
    assert written == sorted(database_events(env)) and len(written) >= 2
    assert events.stat().st_mode & 0o777 == 0o600


def test_refused_credentials_are_one_line_and_detection_goes_on(recording, nats_servers, tmp_path):
    bus = nats_servers(auth=ServerAuth(token="the-right-one"))
    env = service_env(tmp_path / "run")
    token = tmp_path / "token"
    token.write_text("a-wrong-secret\n")
    r = detect(env, recording, "--mapping", str(recording.with_suffix(".l2kmap")), "--bus", bus.url,
               "--bus-token-file", str(token))
    assert r.returncode == 0, r.stderr
    assert "a-wrong-secret" not in r.stderr + r.stdout
    assert len([line for line in r.stderr.splitlines() if "bus authorization refused" in line]) == 1
    assert len(database_events(env)) >= 2
    assert "not acknowledged by the bus at the stop" in r.stderr


def test_bus_tls_files_that_cannot_be_loaded_are_one_line(tmp_path):
    ca = tmp_path / "ca.pem"
    ca.write_text("no certificate\n")
    r = detect(service_env(tmp_path / "run"), os.devnull, "--bus", "tls://127.0.0.1:4222", "--bus-ca", str(ca))
    assert r.returncode == 1
    assert "cannot load the bus TLS files" in r.stderr and "Traceback" not in r.stderr


def test_a_secret_on_the_command_line_is_refused(tmp_path):
    r = detect(service_env(tmp_path / "run"), os.devnull, "--bus", "nats://user:secret@127.0.0.1:4222")
    assert r.returncode == 2
    assert "carries no user or password" in r.stderr and "user:secret" not in r.stderr
