"""The documents sent to the bus and the events file: events made from the
reference method's own findings over a small recording-like series, held
against the event schema shipped in the package; the status document
against its schema; broken documents that the schemas refuse; the key tags
parsed from the engine's text; the one JSON encoding (non-finite numbers as
null, names that are no UTF-8 kept)."""
import json
import math

import jsonschema
import numpy as np
import pytest

from ixotools.bus.documents import (
    RUNNING,
    STOPPED,
    encode,
    event_document,
    key_tags,
    load_schema,
    status_document,
)
from ixotools.detect.events import Entry, Event, FeatureName, group_findings, make_event
from ixotools.detect.method import AnomalyFinder, Finding
from ixotools.timetext import iso_utc

STEP_MS = 30_000
START_MS = 1_700_000_000_000
ROUNDS = 300
AT = 250
COUNTERS = "netos-infra-statsd-oper:infra-statistics/interfaces/interface/latest/generic-counters"
# Features 0 (a gauge that spikes) and 1 (a counter whose rate jumps) share a row; 2 (a counter reset) has its own,
# its tags holding blanks and "=" in a value, and a value that came as bytes that are no UTF-8.
NAMES = [
    FeatureName(COUNTERS, "interface-name=ethernet0/1/2", "queue__depth"),
    FeatureName(COUNTERS, "interface-name=ethernet0/1/2", "packets-received"),
    FeatureName("netos-ip-bgp-oper:bgp/neighbors/neighbor", "neighbor-address=10.0.0.1 description=to core = east"
                " vrf=caf\udce9", "messages-received"),
]


def series(rng):
    gauge = 1e9 + rng.normal(0, 1e7, ROUNDS)
    gauge[AT] += 2e8
    steps = rng.uniform(900, 1100, ROUNDS) * STEP_MS / 1000
    steps[AT] *= 20
    rising = 1e7 + np.cumsum(steps)
    reset = 1e7 + np.cumsum(rng.uniform(900, 1100, ROUNDS) * STEP_MS / 1000)
    reset[AT:] -= reset[AT - 1] - 5
    return [gauge, rising, reset]


@pytest.fixture(scope="module")
def events():
    """The events of the round where the series fire, numbered from 7."""
    finder = AnomalyFinder()
    rows = series(np.random.default_rng(3))
    found: list[Finding] = []
    for r in range(ROUNDS):
        values = np.array([int(s[r]) for s in rows], np.int64).view(np.uint64)
        found = finder.observe(values, np.full(len(rows), START_MS + r * STEP_MS, np.uint64))
        if r == AT:
            break
    groups = group_findings(found, NAMES.__getitem__)
    return [make_event(7 + k, entries) for k, entries in enumerate(groups)]


def sent(document):
    """The document as a reader gets it."""
    return json.loads(encode(document))


def test_events_from_real_findings_hold_to_the_schema_and_say_what_the_record_does(events):
    schema = load_schema("event")
    jsonschema.Draft202012Validator.check_schema(schema)
    assert len(events) == 2
    for event in events:
        doc = sent(event_document(event, "router-1"))
        jsonschema.validate(doc, schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
        assert (doc["device"], doc["event_id"], doc["time_ms"]) == ("router-1", event.event_id, event.timestamp_ms)
        assert doc["description"] == event.description and event.description.startswith(doc["kind"] + ": ")
        assert doc["kinds"] == sorted({e.finding.kind for e in event.entries})
        assert doc["score"] == max(e.finding.score for e in event.entries)
        for feature, entry in zip(doc["features"], event.entries, strict=True):
            f = entry.finding
            assert (feature["name"], feature["tags"], feature["leaf"]) == (entry.name.flat_name, entry.name.tags,
                                                                           entry.name.leaf)
            assert (feature["kind"], feature["value_kind"]) == (f.kind, "counter" if f.counter else "gauge")
            assert feature["explanation"] == f.explanation and feature["observed"] == f.observed
            assert [(p["value"], p["time_ms"]) for p in feature["data_points"]] == list(zip(
                f.values.tolist(), f.timestamps.tolist(), strict=True))
            assert [p["time"] for p in feature["data_points"]] == [iso_utc(int(t)) for t in f.timestamps]
    by_kind = {doc["kind"]: doc for doc in (sent(event_document(e, "router-1")) for e in events)}
    assert sorted(by_kind) == ["counter reset", "level rise and rate spike"]
    both, reset = by_kind["level rise and rate spike"], by_kind["counter reset"]
    assert both["kinds"] == ["level rise", "rate spike"]
    assert [f["value_kind"] for f in both["features"]] == ["gauge", "counter"]
    assert reset["features"][0]["key_tags"] == {"neighbor-address": "10.0.0.1", "description": "to core = east",
                                                "vrf": "caf\udce9"}
    assert both["time"] == iso_utc(START_MS + AT * STEP_MS) == "2023-11-15T00:18:20.000Z"


def finding(**changed):
    fields = {"index": 0, "kind": "frozen", "counter": False, "observed": 5.0, "median": 5.0, "mad": 0.0,
              "score": 12.0, "explanation": "no change", "values": np.array([5, 5], np.uint64),
              "timestamps": np.array([1000, 2000], np.uint64)}
    return Finding(**{**fields, **changed})


def test_non_finite_numbers_are_null_and_the_document_still_holds(events):
    entry = Entry(NAMES[0], finding(score=math.nan, median=math.inf, mad=-math.inf))
    doc = sent(event_document(Event(1, 2000, "frozen: depth", (entry,)), "r"))
    jsonschema.validate(doc, load_schema("event"))
    assert doc["score"] is None
    assert [doc["features"][0][k] for k in ("score", "observed", "median", "mad")] == [None, 5.0, None, None]
    # A NaN score does not hide a real one beside it.
    entries = (entry, Entry(NAMES[1], finding(score=3.5)), Entry(NAMES[1], finding(score=math.nan)))
    assert sent(event_document(Event(2, 2000, "frozen", entries), "r"))["score"] == 3.5


def test_encoding_is_compact_utf8_and_gives_back_what_was_held():
    document = {"device": "Zürich — r1", "name": "caf\udce9", "x": [1.5, math.nan], "n": {"deep": math.inf}}
    data = encode(document)
    data.decode("utf-8", "strict")  # raises if the bytes are no UTF-8
    assert "Zürich — r1".encode() in data and b"\n" not in data and b": " not in data
    assert json.loads(data) == {"device": "Zürich — r1", "name": "caf\udce9", "x": [1.5, None], "n": {"deep": None}}


# (case, tags text, map)
KEY_TAGS = [
    ("none", "", {}),
    ("one", "interface-name=ethernet0/1/2", {"interface-name": "ethernet0/1/2"}),
    ("two", "a=x b=y", {"a": "x", "b": "y"}),
    ("value with blanks", "description=uplink to core b=y", {"description": "uplink to core", "b": "y"}),
    ("value with =", "filter=a=b c=d", {"filter": "a=b", "c": "d"}),
    ("empty value", "k= j=w", {"k": "", "j": "w"}),
    ("consecutive values", "k=a, b", {"k": "a, b"}),
    ("below a container", " n=1 m=2", {"n": "1", "m": "2"}),
    ("no key at all", "r v k", {}),
    ("a key given again", "name=a name=b name=c", {"name": "a", "name#2": "b", "name#3": "c"}),
]


@pytest.mark.parametrize("tags,expected", [c[1:] for c in KEY_TAGS], ids=[c[0] for c in KEY_TAGS])
def test_key_tags_from_the_engines_text(tags, expected):
    assert key_tags(tags) == expected


@pytest.mark.parametrize("ms,text", [
    (0, "1970-01-01T00:00:00.000Z"),
    (1_798_518_928_123, "2026-12-29T04:35:28.123Z"),
    (-1, "1969-12-31T23:59:59.999Z"),
    (2**64 - 1, "9999-12-31T23:59:59.999Z"),  # a clock gone wrong: still ISO text
    (-(2**63), "0001-01-01T00:00:00.000Z"),
])
def test_iso_time_text(ms, text):
    assert iso_utc(ms) == text


STATUS = {"messages": 120, "bytes_received": 4096, "rounds": 4, "features": 33, "events": 2, "decode_errors": 0,
          "refusals": {"too_large": 1, "peer_not_allowed": 3}, "newest_message_age_s": 0.25, "messages_held": 0,
          "messages_dropped": 0, "outbox": 2, "outbox_dropped": 0, "bus_connected": False}


@pytest.mark.parametrize("state,age,sent_age", [(RUNNING, 0.25, 0.25), (STOPPED, None, None),
                                               (RUNNING, -3.0, 0.0)], ids=["running", "stopped", "clock set back"])
def test_status_documents_hold_to_the_schema(state, age, sent_age):
    schema = load_schema("status")
    jsonschema.Draft202012Validator.check_schema(schema)
    doc = sent(status_document("router-1", 1_798_518_928_123, state, **{**STATUS, "newest_message_age_s": age}))
    jsonschema.validate(doc, schema)
    assert (doc["state"], doc["time"], doc["bytes"], doc["outbox"]) == (state, "2026-12-29T04:35:28.123Z", 4096, 2)
    assert doc["refusals"] == STATUS["refusals"] and doc["newest_message_age_s"] == sent_age
    with pytest.raises(ValueError, match="'running' or 'stopped', not 'paused'"):
        status_document("router-1", 0, "paused", **STATUS)


def without(document, *path):
    *inner, last = path
    target = document
    for step in inner:
        target = target[step]
    del target[last]
    return document


def changed(document, value, *path):
    *inner, last = path
    target = document
    for step in inner:
        target = target[step]
    target[last] = value
    return document


# (case, schema, change to a good document)
BROKEN = [
    ("no device", "event", lambda d: without(d, "device")),
    ("empty device", "event", lambda d: changed(d, "", "device")),
    ("an unknown member", "event", lambda d: changed(d, 1, "colour")),
    ("a later version", "event", lambda d: changed(d, 2, "version")),
    ("event id as text", "event", lambda d: changed(d, "7", "event_id")),
    ("event id 0", "event", lambda d: changed(d, 0, "event_id")),
    ("time without milliseconds", "event", lambda d: changed(d, "2023-11-14T23:18:20Z", "time")),
    ("time not in UTC", "event", lambda d: changed(d, "2023-11-14T23:18:20.000+01:00", "time")),
    ("score as text", "event", lambda d: changed(d, "high", "score")),
    ("no kinds", "event", lambda d: changed(d, [], "kinds")),
    ("no features", "event", lambda d: changed(d, [], "features")),
    ("a feature without its explanation", "event", lambda d: without(d, "features", 0, "explanation")),
    ("an unknown member of a feature", "event", lambda d: changed(d, 1, "features", 0, "unit")),
    ("value kind other than counter or gauge", "event", lambda d: changed(d, "rate", "features", 0, "value_kind")),
    ("a key tag that is no text", "event", lambda d: changed(d, 1, "features", 0, "key_tags", "interface-name")),
    ("a negative data point", "event", lambda d: changed(d, -1, "features", 0, "data_points", 0, "value")),
    ("a data point past 64 bits", "event", lambda d: changed(d, 2**64, "features", 0, "data_points", 0, "value")),
    ("a data point without its time", "event", lambda d: without(d, "features", 0, "data_points", 0, "time")),
    ("no state", "status", lambda d: without(d, "state")),
    ("another state", "status", lambda d: changed(d, "paused", "state")),
    ("a negative count", "status", lambda d: changed(d, -1, "messages")),
    ("a count as a float", "status", lambda d: changed(d, 1.5, "outbox")),
    ("a refusal count as text", "status", lambda d: changed(d, "3", "refusals", "too_large")),
    ("a negative age", "status", lambda d: changed(d, -0.5, "newest_message_age_s")),
    ("connected as a number", "status", lambda d: changed(d, 1, "bus_connected")),
    ("an unknown member", "status", lambda d: changed(d, 0, "uptime")),
]


@pytest.mark.parametrize("schema_name,breaks", [c[1:] for c in BROKEN], ids=[f"{c[1]}: {c[0]}" for c in BROKEN])
def test_the_schemas_refuse_broken_documents(events, schema_name, breaks):
    schema = load_schema(schema_name)
    good = (sent(event_document(events[0], "router-1")) if schema_name == "event"
            else sent(status_document("router-1", 0, RUNNING, **STATUS)))
    jsonschema.validate(good, schema)
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(breaks(good), schema)


def test_an_unknown_schema_is_named():
    with pytest.raises(ValueError, match="no document schema 'alarm': there are event, status"):
        load_schema("alarm")
