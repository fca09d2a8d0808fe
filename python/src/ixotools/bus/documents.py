"""The documents the service sends to the bus and to the events file: an
event, and the service's status each round, as JSON objects (version 1; the
schemas beside this file, event.schema.json and status.schema.json, are what
a reader may rely on).

An event carries what its database record keeps and what the record leaves
in its description text: the device, its kinds and score, and per feature
the key tags as a map. encode() is the one serialisation of both: compact
UTF-8 JSON, a non-finite number as null (JSON has no NaN)."""
from __future__ import annotations

import json
import math
import re
from collections.abc import Mapping
from importlib import resources
from typing import Any

from ..detect.events import Entry, Event
from ..timetext import iso_utc

VERSION = 1
RUNNING = "running"
STOPPED = "stopped"
_SCHEMAS = ("event", "status")

# Where a key starts in the key tags text: a blank (or the start), a name
# with no blank or "=" in it, then "=". The engine joins tags with blanks and
# a key to its value with "=", so a value may itself hold blanks and "=";
# only a blank followed by name= ends it.
_KEY = re.compile(r"(?:^|(?<= ))([^ =]+)=")


def key_tags(tags: str) -> dict[str, str]:
    """The key tags text ("interface-name=ethernet0/1/2 vrf=a b") as a map
    ({"interface-name": "ethernet0/1/2", "vrf": "a b"}). Text before the
    first key (a value without one) has no key to go under: it stays in the
    raw text only. A key given again (nested lists that both key by "name")
    is kept under "name#2", "name#3", ..."""
    found = list(_KEY.finditer(tags))
    tags_map: dict[str, str] = {}
    for k, match in enumerate(found):
        end = found[k + 1].start() - 1 if k + 1 < len(found) else len(tags)
        key, value = match.group(1), tags[match.end():end]
        name, seen = key, 1
        while name in tags_map:
            seen += 1
            name = f"{key}#{seen}"
        tags_map[name] = value
    return tags_map


def _feature(entry: Entry) -> dict[str, Any]:
    f, name = entry.finding, entry.name
    return {
        "name": name.flat_name,
        "encoding_path": name.encoding_path,
        "key_tags": key_tags(name.tags),
        "tags": name.tags,
        "leaf": name.leaf,
        "leaf_path": name.leaf_path,
        "value_kind": "counter" if f.counter else "gauge",
        "kind": f.kind,
        "score": float(f.score),
        "observed": float(f.observed),
        "median": float(f.median),
        "mad": float(f.mad),
        "explanation": f.explanation,
        "data_points": [{"value": int(v), "time_ms": int(t), "time": iso_utc(int(t))}
                        for v, t in zip(f.values, f.timestamps, strict=True)],
    }


def event_document(event: Event, device: str) -> dict[str, Any]:
    """The document of an event of device. Its kind is the event's kinds
    joined as its description starts ("level rise and rate spike"), its
    score the highest of its findings'."""
    kinds = sorted({e.finding.kind for e in event.entries})
    scores = [float(e.finding.score) for e in event.entries]
    return {
        "version": VERSION,
        "device": device,
        "event_id": event.event_id,
        "time": iso_utc(event.timestamp_ms),
        "time_ms": event.timestamp_ms,
        "kind": " and ".join(kinds),
        "kinds": kinds,
        "score": max(scores, key=_order) if scores else math.nan,
        "description": event.description,
        "features": [_feature(e) for e in event.entries],
    }


def _order(score: float) -> float:
    # A NaN score is the lowest: max() would otherwise keep whichever came first.
    return -math.inf if math.isnan(score) else score


def status_document(device: str, time_ms: int, state: str, *, messages: int, bytes_received: int, rounds: int,
                    features: int, events: int, decode_errors: int, refusals: Mapping[str, int],
                    newest_message_age_s: float | None, messages_held: int, messages_dropped: int, outbox: int,
                    outbox_dropped: int, bus_connected: bool) -> dict[str, Any]:
    """The status of device at time_ms: state is RUNNING or STOPPED,
    refusals the intake's refused messages by reason, newest_message_age_s
    None before the first message, outbox the events not yet acknowledged
    by the bus and outbox_dropped those it let go at its bound."""
    if state not in (RUNNING, STOPPED):
        raise ValueError(f"a service state is {RUNNING!r} or {STOPPED!r}, not {state!r}")
    return {
        "version": VERSION,
        "device": device,
        "time": iso_utc(time_ms),
        "time_ms": time_ms,
        "state": state,
        "messages": messages,
        "bytes": bytes_received,
        "rounds": rounds,
        "features": features,
        "events": events,
        "decode_errors": decode_errors,
        "refusals": dict(refusals),
        # A clock set back makes no message newer than now.
        "newest_message_age_s": None if newest_message_age_s is None else max(0.0, newest_message_age_s),
        "messages_held": messages_held,
        "messages_dropped": messages_dropped,
        "outbox": outbox,
        "outbox_dropped": outbox_dropped,
        "bus_connected": bus_connected,
    }


def _finite(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def encode(document: Mapping[str, Any]) -> bytes:
    """document as compact UTF-8 JSON, non-finite numbers as null. A name
    that came from the device as bytes that are no UTF-8 (held as surrogate
    escapes) is written as a JSON \\u escape of that escape, so that the
    document stays UTF-8 and a reader gets the name back as it was held."""
    text = json.dumps(_finite(dict(document)), ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.encode("utf-8", "backslashreplace")


def load_schema(name: str) -> dict[str, Any]:
    """The JSON Schema of the "event" or "status" document."""
    if name not in _SCHEMAS:
        raise ValueError(f"no document schema {name!r}: there are {', '.join(_SCHEMAS)}")
    schema: dict[str, Any] = json.loads(resources.files(__package__).joinpath(f"{name}.schema.json").read_text())
    return schema
