"""Findings become events: the findings of one round that concern the same
row (encoding path and key tags) make one event, with one change-list entry
per feature, in the record forms the operator commands read.

A device often sends the same statistics under several encoding paths, its
views of one row (the interface counters as they are, cached, latest and
total). The same change then fires on each view, in the same round, on the
same leaf, with the same kind. Two encoding paths are views of one another
when they differ in one component only, replaced, added or left out
(".../interface/latest/generic-counters", ".../interface/cache/generic-
counters", ".../interface/generic-counters"); rows on views of one another
with the same key tags that share a finding (its leaf path and its kind)
make one event. It names the row once, and its views; its change list keeps
an entry per view, so each view's data points stay in the record."""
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
    """The round's findings grouped by row, the views of one row together,
    in the order they were found."""
    groups: dict[tuple[str, str], list[Entry]] = {}
    for f in findings:
        name = name_of(f.index)
        groups.setdefault((name.encoding_path, name.tags), []).append(Entry(name, f))
    return merge_views(list(groups.values()))


def view_component(path: str, other: str) -> str | None:
    """What sets encoding path `other` apart from `path` when the two are
    views of one another: the component it has instead ("cache"), it has
    more, or "without" the one it lacks; None when they are no views."""
    mine, theirs = path.split("/"), other.split("/")
    if len(mine) == len(theirs):
        differ = [j for j, (a, b) in enumerate(zip(mine, theirs, strict=True)) if a != b]
        return theirs[differ[0]] if len(differ) == 1 else None
    if abs(len(mine) - len(theirs)) != 1:
        return None
    longer, shorter = (mine, theirs) if len(mine) > len(theirs) else (theirs, mine)
    j = next((j for j, (a, b) in enumerate(zip(longer[:-1], shorter, strict=True)) if a != b), len(shorter))
    if longer[j + 1:] != shorter[j:]:
        return None
    return f"without {longer[j]}" if longer is mine else longer[j]


def merge_views(rows: list[list[Entry]]) -> list[list[Entry]]:
    """Joins the rows of one round that are views of one another and share
    a finding (see the top of this file), keeping the order they came in."""
    owner = list(range(len(rows)))

    def root(k: int) -> int:
        while owner[k] != k:
            owner[k] = owner[owner[k]]
            k = owner[k]
        return k

    shared = [{(e.name.leaf_path, e.finding.kind) for e in row} for row in rows]
    # Only rows with the same key tags can be views of one row: compared
    # within those, a round where thousands of rows fire stays cheap.
    by_tags: dict[str, list[int]] = {}
    for k, row in enumerate(rows):
        by_tags.setdefault(row[0].name.tags, []).append(k)
    for same_tags in by_tags.values():
        for position, a in enumerate(same_tags):
            for b in same_tags[:position]:
                if shared[a] & shared[b] and view_component(rows[a][0].name.encoding_path,
                                                            rows[b][0].name.encoding_path) is not None:
                    owner[root(a)] = root(b)
    merged: dict[int, list[Entry]] = {}
    for k, row in enumerate(rows):
        merged.setdefault(root(k), []).extend(row)
    return list(merged.values())


def make_event(event_id: int, entries: list[Entry]) -> Event:
    """The kind comes first in the description, so that a cut description
    (the events table shows 36 characters) still says what happened. Entries
    on several views name the row once, on the first view, and the others
    by what sets them apart."""
    kinds = sorted({e.finding.kind for e in entries})
    first = entries[0].name
    leaves = ", ".join({e.name.leaf_path: e.name.leaf for e in entries}.values())  # each leaf once over the views
    description = f"{' and '.join(kinds)}: {leaves} [{first.tags}] on {first.encoding_path}"
    # A view of a view may differ from the first in two components: it is named whole.
    views = dict.fromkeys(view_component(first.encoding_path, e.name.encoding_path) or e.name.encoding_path
                          for e in entries if e.name.encoding_path != first.encoding_path)
    if views:
        description += f", and its views {', '.join(views)}"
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
