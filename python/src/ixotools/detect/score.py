"""ixo-score: the published events against the ground truth a recording was
made with. An event detects an anomaly when one of its change-list entries
names the anomaly's encoding path, one of its leaves and its key values, at
a time between the anomaly's start and its end plus a slack (a detector can
only fire once the samples are in). Precision is the share of events that
detect an anomaly; recall the share of anomalies that some event detects."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from ..anomalies import Anomaly, load_truth
from ..platform import Database, PlatformError
from ..timetext import utc_text
from .cli import DEFAULT_ENGINE_SETTINGS
from .publish import EVENTS, ROOT


@dataclass
class Score:
    events: list[dict[str, Any]]
    anomalies: list[Anomaly]
    detected_by: dict[int, list[int]] = field(default_factory=dict)  # anomaly index -> event ids
    true_events: set[int] = field(default_factory=set)

    @property
    def precision(self) -> float:
        return len(self.true_events) / len(self.events) if self.events else 1.0

    @property
    def recall(self) -> float:
        return len(self.detected_by) / len(self.anomalies) if self.anomalies else 1.0


def _entry_matches(entry: dict[str, Any], anomaly: Anomaly) -> bool:
    """The entry names one of the anomaly's features: its encoding path, its
    leaf path (the leaf alone where the truth gives no paths; rx and tx
    counters share leaf names) and its key values."""
    path = entry.get("sensor_path") or ""
    tags = entry.get("sensor_path_tags") or ""
    if not path.startswith(anomaly.encoding_path + "/"):
        return False
    if anomaly.leaf_paths:
        named = path[len(anomaly.encoding_path) + 1:] in {p.replace("__", "/") for p in anomaly.leaf_paths}
    else:
        named = path.rsplit("/", 1)[-1] in anomaly.leaves
    return named and {f"{k}={v}" for k, v in anomaly.keys.items()} <= set(tags.split())


def score(events: list[dict[str, Any]], anomalies: list[Anomaly], slack_ms: int) -> Score:
    result = Score(events, anomalies)
    for a_index, anomaly in enumerate(anomalies):
        for event in events:
            if not anomaly.start_ms <= event["timestamp"] <= anomaly.end_ms + slack_ms:
                continue
            if any(_entry_matches(entry, anomaly) for entry in event.get("change_list", [])):
                result.detected_by.setdefault(a_index, []).append(event["EventId"])
                result.true_events.add(event["EventId"])
    return result


def read_events(root: str = ROOT) -> list[dict[str, Any]]:
    """Every event the list names, in full."""
    with Database(root, read_only=True) as db:
        listed = db.get(f"{EVENTS}/all", "ixo_events_short")["ixo_event"]
        return [db.get(f"{EVENTS}/eventid_{e['eventid']}", "ixo_event_def") for e in listed]


def report(result: Score) -> str:
    lines = [(f"detection score: precision {result.precision:.2f} ({len(result.true_events)} of "
              f"{len(result.events)} events match an injected anomaly), recall {result.recall:.2f} "
              f"({len(result.detected_by)} of {len(result.anomalies)} anomalies detected)")]
    for i, a in enumerate(result.anomalies):
        found = result.detected_by.get(i)
        verdict = f"detected by event {', '.join(map(str, found))}" if found else "MISSED"
        lines.append(f"  {a.kind:<14} {utc_text(a.start_ms)}  {a.description}: {verdict}")
    lines.extend(f"  false alarm    {utc_text(e['timestamp'])}  event {e['EventId']}: {e['change_description']}"
                 for e in result.events if e["EventId"] not in result.true_events)
    return "\n".join(lines)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="ixo-score", description=__doc__)
    parser.add_argument("truth", help="ground-truth file written beside the recording")
    parser.add_argument("--root", default=ROOT, help="database folder the service published under")
    parser.add_argument("--slack", type=float, default=120.0,
                        help="seconds after an anomaly's end that an event still counts (default 120)")
    parser.add_argument("--plot", metavar="PNG", help="also draw the anomalous features with the events marked")
    parser.add_argument("--recording", help="the recording, replayed for --plot with ixo-detect's default engine "
                                            "settings")
    parser.add_argument("--mapping", help="its leaf-to-key mapping file, for --plot")
    args = parser.parse_args(argv)
    if args.plot and not args.recording:
        parser.error("--plot needs --recording")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        anomalies = load_truth(args.truth)
    except (OSError, ValueError) as e:
        print(f"ixo-score: {args.truth}: {e}", file=sys.stderr)
        return 1
    try:
        events = read_events(args.root)
    except PlatformError as e:
        print(f"ixo-score: reading the events: {e}", file=sys.stderr)
        return 1
    result = score(events, anomalies, int(args.slack * 1000))
    print(report(result))
    if args.plot:
        from .plot import plot_features  # matplotlib is only needed here
        plot_features(args.plot, args.recording, args.mapping, DEFAULT_ENGINE_SETTINGS, anomalies, events,
                      result.true_events)
        print(f"picture of the anomalous features: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
