"""Ground truth of the anomalies planted in a synthetic recording: what kind,
when (the message timestamps of the first and last affected sample), and
which features (encoding path, row keys, leaves). The generator writes it
beside the recording as JSON; scorers read it back with load_truth.

    {"recording": "lab.tap", "interval_s": 10.0, "anomalies": [
        {"kind": "burst", "start_ms": ..., "end_ms": ...,
         "encoding_path": "...", "keys": {"interface-name": "..."},
         "leaves": ["packets", ...], "leaf_paths": ["rx__packets", ...],
         "description": "..."}]}

leaves are the last components of the features' leaf paths, what
feature_leaf() returns; leaf_paths are the whole leaf paths (containers
joined by "__", as feature_leafpath() returns them), which tell apart leaves
of the same name in different containers (rx and tx packets, say).

A network event shows on several rows at once: an interface shut down stops
its counters on every view, and steps the interface summary's counts. The
anomaly's own path, keys and leaves are then its direct signal, the
features a detector must name; "related" lists the other rows it moves,
each saying whether naming it counts as finding the event too
("counts": true, as for the second interface of a traffic shift) or only
that an event there is no false alarm. Files without it read as before.

        "related": [{"encoding_path": "...", "keys": {...},
                     "leaf_paths": ["..."], "counts": false}]
"""
from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

__all__ = ["KINDS", "NETWORK_KINDS", "Anomaly", "Related", "load_truth", "truth_document", "write_truth"]

KINDS = ("burst", "memory-climb", "counter-reset", "freeze")
# The events planted in the quiet router; a flap plants two anomalies, its
# going down and its coming back.
NETWORK_KINDS = ("interface-flap", "session-flap", "traffic-shift", "reload", "memory-leak", "frozen-gauge")


@dataclass(frozen=True)
class Related:
    """Another row an anomaly moves: naming it finds the anomaly when counts."""

    encoding_path: str
    keys: dict[str, str]
    leaf_paths: tuple[str, ...]
    counts: bool = False

    def to_json(self) -> dict[str, Any]:
        return {"encoding_path": self.encoding_path, "keys": dict(self.keys), "leaf_paths": list(self.leaf_paths),
                "counts": self.counts}

    @classmethod
    def from_json(cls, entry: object) -> Related:
        if not isinstance(entry, Mapping):
            raise ValueError(f"a related row is a JSON object, not {type(entry).__name__}")
        path, keys, leaf_paths, counts = (entry.get(name) for name in ("encoding_path", "keys", "leaf_paths",
                                                                        "counts"))
        if not isinstance(path, str) or not isinstance(keys, Mapping) or not isinstance(leaf_paths, list) \
                or not isinstance(counts, bool):
            raise ValueError("a related row needs encoding_path (text), keys (an object), leaf_paths (a list) "
                             "and counts (true or false)")
        if not all(isinstance(item, str) for item in [*keys, *keys.values(), *leaf_paths]) or not leaf_paths:
            raise ValueError("a related row's keys and leaf_paths are texts, and it names at least one leaf path")
        return cls(path, dict(keys), tuple(leaf_paths), counts)


@dataclass(frozen=True)
class Anomaly:
    kind: str
    start_ms: int                 # timestamp of the first affected sample
    end_ms: int                   # timestamp of the last affected sample
    encoding_path: str
    keys: dict[str, str]          # row keys that pick the instance
    leaves: tuple[str, ...]       # feature_leaf() of each affected feature
    description: str = ""
    leaf_paths: tuple[str, ...] = field(default=())  # feature_leafpath() of each, when known
    related: tuple[Related, ...] = field(default=())  # the other rows it moves

    def covers(self, timestamp_ms: int) -> bool:
        return self.start_ms <= timestamp_ms <= self.end_ms

    def to_json(self) -> dict[str, Any]:
        return {"kind": self.kind, "start_ms": self.start_ms, "end_ms": self.end_ms,
                "encoding_path": self.encoding_path, "keys": dict(self.keys), "leaves": list(self.leaves),
                "leaf_paths": list(self.leaf_paths), "description": self.description,
                **({"related": [r.to_json() for r in self.related]} if self.related else {})}

    @classmethod
    def from_json(cls, entry: object) -> Anomaly:
        """Raises ValueError naming the field that is missing or of the wrong type."""
        if not isinstance(entry, Mapping):
            raise ValueError(f"an anomaly is a JSON object, not {type(entry).__name__}")

        def get(name: str, kind: type | tuple[type, ...], default: object = None) -> Any:
            value = entry.get(name, default)
            # bool is an int to Python, never a timestamp here
            if value is None or not isinstance(value, kind) or isinstance(value, bool):
                raise ValueError(f"anomaly field {name!r} is missing or not {_type_text(kind)}: {value!r}")
            return value

        keys = get("keys", Mapping)
        leaves = get("leaves", list)
        leaf_paths = get("leaf_paths", list, [])
        related = tuple(Related.from_json(r) for r in get("related", list, []))
        for name, items in (("keys", [*keys, *keys.values()]), ("leaves", leaves), ("leaf_paths", leaf_paths)):
            if not all(isinstance(item, str) for item in items):
                raise ValueError(f"anomaly field {name!r} holds something other than text")
        anomaly = cls(kind=get("kind", str), start_ms=get("start_ms", int), end_ms=get("end_ms", int),
                      encoding_path=get("encoding_path", str), keys=dict(keys), leaves=tuple(leaves),
                      description=get("description", str, ""), leaf_paths=tuple(leaf_paths), related=related)
        if anomaly.end_ms < anomaly.start_ms:
            raise ValueError(f"anomaly {anomaly.kind} ends ({anomaly.end_ms}) before it starts ({anomaly.start_ms})")
        if not anomaly.leaves:
            raise ValueError(f"anomaly {anomaly.kind} names no leaves")
        return anomaly


def _type_text(kind: type | tuple[type, ...]) -> str:
    names = {str: "text", int: "an integer", list: "a list", Mapping: "an object"}
    kinds = kind if isinstance(kind, tuple) else (kind,)
    return " or ".join(names.get(k, k.__name__) for k in kinds)


def truth_document(recording: str, interval_s: float, anomalies: Sequence[Anomaly]) -> dict[str, Any]:
    return {"recording": os.path.basename(recording), "interval_s": interval_s,
            "anomalies": [a.to_json() for a in anomalies]}


def write_truth(path: str, recording: str, interval_s: float, anomalies: Sequence[Anomaly]) -> None:
    """Writes through a side file, so that an interrupted run leaves no partial truth."""
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(truth_document(recording, interval_s, anomalies), out, indent=2)
        out.write("\n")
    os.replace(partial, path)


def load_truth(path: str) -> list[Anomaly]:
    """The anomalies of a truth file, in its order. Raises OSError when it
    cannot be read and ValueError when it is not a truth file."""
    with open(path, encoding="utf-8") as f:
        try:
            document = json.load(f)
        except json.JSONDecodeError as e:
            raise ValueError(f"not JSON: {e}") from None
    if not isinstance(document, dict) or not isinstance(document.get("anomalies"), list):
        raise ValueError('a truth file is a JSON object with an "anomalies" list')
    anomalies = []
    for position, entry in enumerate(document["anomalies"]):
        try:
            anomalies.append(Anomaly.from_json(entry))
        except ValueError as e:
            raise ValueError(f"anomaly {position}: {e}") from None
    return anomalies
