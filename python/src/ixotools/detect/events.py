"""Findings become events: the findings of one round that concern the same
row (encoding path and key tags) make one event, with one change-list entry
per feature, in the record forms the operator commands read."""
from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from .method import Finding

# Value types of the records' data points.
COUNTER64 = 8
GAUGE64 = 11
_ARMS = {COUNTER64: "val_counter64", GAUGE64: "val_gauge64"}


@dataclass(frozen=True)
class FeatureName:
    encoding_path: str
    tags: str        # the key tags, e.g. "interface-name=ethernet0/1/2" (several separated by blanks)
    leaf_path: str   # nested names joined with "__"

    @property
    def sensor_path(self) -> str:
        return f"{self.encoding_path}/{self.leaf_path.replace('__', '/')}"

    @property
    def flat_name(self) -> str:
        """The feature's flat name, as the engine builds it."""
        return f"{self.encoding_path}[{self.tags}]{self.leaf_path}"

    @property
    def leaf(self) -> str:
        return self.leaf_path.rsplit("__", 1)[-1]


@dataclass(frozen=True)
class Entry:
    name: FeatureName
    finding: Finding


@dataclass(frozen=True)
class Event:
    event_id: int
    timestamp_ms: int
    description: str
    entries: tuple[Entry, ...]


def group_findings(findings: Iterable[Finding], name_of: Callable[[int], FeatureName]) -> list[list[Entry]]:
    """The round's findings grouped by row, in the order they were found."""
    groups: dict[tuple[str, str], list[Entry]] = {}
    for f in findings:
        name = name_of(f.index)
        groups.setdefault((name.encoding_path, name.tags), []).append(Entry(name, f))
    return list(groups.values())


def make_event(event_id: int, entries: list[Entry]) -> Event:
    """The kind comes first in the description, so that a cut description
    (the events table shows 36 characters) still says what happened."""
    kinds = sorted({e.finding.kind for e in entries})
    first = entries[0].name
    leaves = ", ".join(e.name.leaf for e in entries)
    description = f"{' and '.join(kinds)}: {leaves} [{first.tags}] on {first.encoding_path}"
    timestamp = max(int(e.finding.timestamps[-1]) for e in entries)
    return Event(event_id, timestamp, description, tuple(entries))


def event_record(event: Event) -> dict[str, Any]:
    """The ixo_event_def record of an event."""
    change_list = []
    for entry in event.entries:
        f = entry.finding
        value_type = COUNTER64 if f.counter else GAUGE64
        change_list.append({
            "sensor_path": entry.name.sensor_path,
            "sensor_path_tags": entry.name.tags,
            "sensor_path_message": f"{f.kind}: {f.explanation}",
            "data": [{"value": {"value_type": value_type, _ARMS[value_type]: int(v)}, "timestamp": int(t)}
                     for v, t in zip(f.values, f.timestamps, strict=True)],
        })
    return {"EventId": event.event_id, "change_description": event.description, "timestamp": event.timestamp_ms,
            "change_list": change_list}


def events_short_record(events: Iterable[Event]) -> dict[str, Any]:
    """The ixo_events_short record listing events."""
    return {"ixo_event": [{"eventid": e.event_id, "change_description": e.description, "timestamp": e.timestamp_ms}
                          for e in events]}
