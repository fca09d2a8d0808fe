"""ixo-score: the published events against the ground truth a recording was
made with. An event detects an anomaly when one of its change-list entries
names the anomaly's encoding path, one of its leaves and its key values, at
a time between the anomaly's start and its end plus a slack (a detector can
only fire once the samples are in). Precision is the share of events that
detect an anomaly; recall the share of anomalies that some event detects.

With --within-rounds, each anomaly also gets a stricter verdict, the one a
network event is held to: found only by an event within that many rounds of
its start that names its direct signal (or a related row that counts), with
the feature and the rounds it took; an event on a row it moves that does not
count is said, and is no false alarm."""
from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from ..anomalies import Anomaly, Related, load_truth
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


def _entry_matches(entry: dict[str, Any], anomaly: Anomaly | Related) -> bool:
    """The entry names one of the row's features: its encoding path, its
    leaf path (the leaf alone where the truth gives no paths; rx and tx
    counters share leaf names) and its key values."""
    path = entry.get("sensor_path") or ""
    tags = entry.get("sensor_path_tags") or ""
    if not path.startswith(anomaly.encoding_path + "/"):
        return False
    if anomaly.leaf_paths:
        named = path[len(anomaly.encoding_path) + 1:] in {p.replace("__", "/") for p in anomaly.leaf_paths}
    else:
        named = isinstance(anomaly, Anomaly) and path.rsplit("/", 1)[-1] in anomaly.leaves
    return named and {f"{k}={v}" for k, v in anomaly.keys.items()} <= set(tags.split())


DEFAULT_SLACK_MS = 120_000  # an event this long after an anomaly's end still belongs to it


@dataclass(frozen=True)
class Verdict:
    """An anomaly held to the rule: found within the rounds, on its feature."""

    anomaly: Anomaly
    feature: str = ""      # the sensor path and tags of the first entry that found it
    rounds: int = 0        # rounds after its start, 1 being the first round that could see it
    seen_elsewhere: str = ""  # an entry on a row it moves that does not count, when it was not found
    late_rounds: int = 0   # when it was not found in time: the rounds the first event on its feature took

    @property
    def found(self) -> bool:
        return bool(self.feature)


def _rows_that_count(anomaly: Anomaly) -> list[Anomaly | Related]:
    return [anomaly, *(r for r in anomaly.related if r.counts)]


def verdicts(events: list[dict[str, Any]], anomalies: list[Anomaly], cadence_ms: int,
             within_rounds: int, slack_ms: int = DEFAULT_SLACK_MS) -> list[Verdict]:
    """late_rounds looks as far as the anomaly's end and the slack."""
    result = []
    in_order = sorted(events, key=lambda e: int(e["timestamp"]))
    for anomaly in anomalies:
        verdict = Verdict(anomaly)
        last_round = (anomaly.end_ms + slack_ms - anomaly.start_ms) // cadence_ms + 1
        for event in in_order:
            rounds = (int(event["timestamp"]) - anomaly.start_ms) // cadence_ms + 1
            if not 1 <= rounds <= max(within_rounds, last_round):
                continue
            for entry in event.get("change_list", []):
                name = f"{entry.get('sensor_path')} [{entry.get('sensor_path_tags')}]"
                if any(_entry_matches(entry, row) for row in _rows_that_count(anomaly)):
                    verdict = (Verdict(anomaly, name, rounds) if rounds <= within_rounds else
                               Verdict(anomaly, seen_elsewhere=verdict.seen_elsewhere, late_rounds=rounds))
                    break
                if rounds <= within_rounds and not verdict.seen_elsewhere \
                        and any(_entry_matches(entry, r) for r in anomaly.related):
                    verdict = Verdict(anomaly, seen_elsewhere=name)
            if verdict.found or verdict.late_rounds:
                break
        result.append(verdict)
    return result


# A device stamps the paths of one collection tick apart (staggered by tens of
# milliseconds), so a related row may be stamped just before the anomaly's own.
SAME_TICK_MS = 1000


def false_alarms(events: list[dict[str, Any]], anomalies: list[Anomaly], slack_ms: int) -> list[dict[str, Any]]:
    """The events none of whose entries names a row an anomaly moves (its own
    or a related one) between its start (within its tick) and its end plus
    the slack."""
    moved: list[tuple[Anomaly, list[Anomaly | Related]]] = [(a, [a, *a.related]) for a in anomalies]

    def explained(event: dict[str, Any]) -> bool:
        return any(a.start_ms - SAME_TICK_MS <= int(event["timestamp"]) <= a.end_ms + slack_ms
                   and any(_entry_matches(entry, row) for row in rows)
                   for a, rows in moved for entry in event.get("change_list", []))
    return [e for e in events if not explained(e)]


def verdict_report(found: list[Verdict], within_rounds: int) -> str:
    lines = [(f"found within {within_rounds} rounds on the feature that changed: "
              f"{sum(v.found for v in found)} of {len(found)}")]
    for v in found:
        if v.found:
            text = f"found after {v.rounds} round{'s' if v.rounds > 1 else ''} on {v.feature}"
        else:
            text = "MISSED" + (f" (an event only on {v.seen_elsewhere})" if v.seen_elsewhere else "") + \
                (f" (named after {v.late_rounds} rounds)" if v.late_rounds else "")
        lines.append(f"  {v.anomaly.kind:<18} {utc_text(v.anomaly.start_ms)}  {text}")
    return "\n".join(lines)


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
    parser.add_argument("--slack", type=float, default=DEFAULT_SLACK_MS / 1000,
                        help=f"seconds after an anomaly's end that an event still counts "
                             f"(default {DEFAULT_SLACK_MS // 1000})")
    parser.add_argument("--within-rounds", type=int, metavar="N",
                        help="also judge each anomaly by the stricter rule: found within N rounds of its start, by "
                             "an event naming its direct signal (needs --cadence)")
    parser.add_argument("--cadence", type=float, metavar="SECONDS", help="the rounds' cadence ixo-detect ran at")
    parser.add_argument("--plot", metavar="PNG", help="also draw the anomalous features with the events marked")
    parser.add_argument("--recording", help="the recording, replayed for --plot with ixo-detect's default engine "
                                            "settings")
    parser.add_argument("--mapping", help="its leaf-to-key mapping file, for --plot")
    args = parser.parse_args(argv)
    if args.plot and not args.recording:
        parser.error("--plot needs --recording")
    if args.within_rounds is not None and not (args.within_rounds >= 1 and args.cadence and args.cadence >= 0.001):
        parser.error("--within-rounds needs a number of rounds of at least 1 and --cadence in seconds")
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
    if args.within_rounds is not None:
        print(verdict_report(verdicts(events, anomalies, int(args.cadence * 1000), args.within_rounds,
                                      int(args.slack * 1000)), args.within_rounds))
        # The report above counts an event on a row an anomaly moves (the
        # shut port's own counters) as false; only these are.
        unexplained = false_alarms(events, anomalies, int(args.slack * 1000))
        print(f"events naming no row an anomaly moves: {len(unexplained)}")
        for event in unexplained:
            print(f"  false alarm    {utc_text(event['timestamp'])}  event {event['EventId']}: "
                  f"{event['change_description']}")
    if args.plot:
        from .plot import plot_features  # matplotlib is only needed here
        plot_features(args.plot, args.recording, args.mapping, DEFAULT_ENGINE_SETTINGS, anomalies, events,
                      result.true_events)
        print(f"picture of the anomalous features: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
