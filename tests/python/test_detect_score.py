"""Scoring published events against the ground truth, and the picture."""
import subprocess

import pytest

from conftest import tool_command
from ixotools.anomalies import Anomaly, Related
from ixotools.detect.score import false_alarms, report, score, verdict_report, verdicts

PATH = "demo:interfaces/interface/counters"
BURST = Anomaly("burst", 1_000_000, 1_020_000, PATH, {"interface-name": "eth1"}, ("packets",),
                "burst on eth1", ("rx__packets",))


def event(event_id, timestamp, sensor_path=PATH + "/rx/packets", tags="interface-name=eth1"):
    return {"EventId": event_id, "timestamp": timestamp, "change_description": f"event {event_id}",
            "change_list": [{"sensor_path": sensor_path, "sensor_path_tags": tags, "data": []}]}


CASES = {
    "in the window": (event(1, 1_010_000), True),
    "late but within the slack": (event(1, 1_020_000 + 60_000), True),
    "after the slack": (event(1, 1_020_000 + 60_001), False),
    "before the start": (event(1, 999_999), False),
    "the tx counter of the same leaf name": (event(1, 1_010_000, PATH + "/tx/packets"), False),
    "another interface": (event(1, 1_010_000, tags="interface-name=eth10"), False),
    "more keys than the truth names": (event(1, 1_010_000, tags="interface-name=eth1 unit=0"), True),
    "another encoding path": (event(1, 1_010_000, "demo:other/rx/packets"), False),
}


@pytest.mark.parametrize("published, detected", CASES.values(), ids=CASES.keys())
def test_an_event_detects_the_anomaly_it_names_in_time(published, detected):
    result = score([published], [BURST], slack_ms=60_000)
    assert (result.recall, result.precision) == ((1.0, 1.0) if detected else (0.0, 0.0))


def test_precision_and_recall_count_events_and_anomalies():
    other = Anomaly("counter-reset", 2_000_000, 2_000_000, PATH, {"interface-name": "eth2"}, ("bytes",),
                    "reset on eth2", ("tx__bytes",))
    events = [event(1, 1_005_000), event(2, 1_015_000), event(3, 5_000_000)]
    result = score(events, [BURST, other], slack_ms=60_000)
    assert result.detected_by == {0: [1, 2]}
    assert (result.precision, result.recall) == (2 / 3, 0.5)
    text = report(result)
    assert "precision 0.67 (2 of 3 events" in text and "recall 0.50 (1 of 2 anomalies" in text
    assert "reset on eth2: MISSED" in text and "false alarm" in text and "event 3" in text


# ------------------------------------------------- verdicts of network events

SUMMARY = "demo:interface-summary"
SHUTDOWN = Anomaly("interface-shutdown", 1_000_000, 1_300_000, SUMMARY, {"interface-type": "all"},
                   ("up-interfaces",), "eth1 shut down", ("up-interfaces",),
                   (Related(SUMMARY, {"interface-type": "ethernet"}, ("up-interfaces",), counts=True),
                    Related(PATH, {"interface-name": "eth1"}, ("rx__packets",), counts=False)))
ON_SUMMARY = {"sensor_path": SUMMARY + "/up-interfaces", "sensor_path_tags": "interface-type=all"}
ON_ETHERNET = {"sensor_path": SUMMARY + "/up-interfaces", "sensor_path_tags": "interface-type=ethernet"}
ON_PORT = {"sensor_path": PATH + "/rx/packets", "sensor_path_tags": "interface-name=eth1"}

# entries, timestamp -> rounds it was found after, rounds it was named after when late
VERDICTS = {
    "the direct signal in the first round": ([ON_SUMMARY], 1_000_000, 1, 0),
    "the direct signal in the second round": ([ON_SUMMARY], 1_059_999, 2, 0),
    "the direct signal in the third round": ([ON_SUMMARY], 1_060_000, 0, 3),
    "the direct signal after its end and slack": ([ON_SUMMARY], 1_300_000 + 120_000 + 30_000, 0, 0),
    "before it began": ([ON_SUMMARY], 999_999, 0, 0),
    "a related row that counts": ([ON_ETHERNET], 1_010_000, 1, 0),
    "a related row that does not count": ([ON_PORT], 1_010_000, 0, 0),
    "the port first, the summary in the same event": ([ON_PORT, ON_SUMMARY], 1_010_000, 1, 0),
}


@pytest.mark.parametrize("entries, timestamp, rounds, late", VERDICTS.values(), ids=VERDICTS.keys())
def test_a_network_event_is_found_only_on_its_signal_within_two_rounds(entries, timestamp, rounds, late):
    published = {"EventId": 1, "timestamp": timestamp, "change_description": "", "change_list": entries}
    (verdict,) = verdicts([published], [SHUTDOWN], cadence_ms=30_000, within_rounds=2)
    assert (verdict.found, verdict.rounds, verdict.late_rounds) == (bool(rounds), rounds, late)
    text = verdict_report([verdict], 2)
    assert ("MISSED" in text) == (not rounds) and (f"named after {late} rounds" in text) == bool(late)
    if entries == [ON_PORT]:
        assert "eth1" in verdict.seen_elsewhere and "an event only on" in text


def test_events_on_rows_an_anomaly_moves_are_no_false_alarms_and_others_are():
    on_port = {"EventId": 1, "timestamp": 1_100_000, "change_list": [ON_PORT]}
    late = {"EventId": 2, "timestamp": 1_300_000 + 60_001, "change_list": [ON_PORT]}
    elsewhere = {"EventId": 3, "timestamp": 1_100_000,
                 "change_list": [{"sensor_path": PATH + "/rx/packets", "sensor_path_tags": "interface-name=eth2"}]}
    # The port's path is stamped a little before the summary's in the same tick.
    same_tick = {"EventId": 4, "timestamp": 1_000_000 - 40, "change_list": [ON_PORT]}
    tick_before = {"EventId": 5, "timestamp": 1_000_000 - 10_000, "change_list": [ON_PORT]}
    events = [on_port, late, elsewhere, same_tick, tick_before]
    assert [e["EventId"] for e in false_alarms(events, [SHUTDOWN], 60_000)] == [2, 3, 5]


@pytest.mark.parametrize("args", [["--within-rounds", "2"], ["--within-rounds", "0", "--cadence", "30"],
                                  ["--within-rounds", "2", "--cadence", "0"]])
def test_score_refuses_a_verdict_rule_it_cannot_apply(tmp_path, args):
    made = subprocess.run([*tool_command("ixo-score"), str(tmp_path / "t.json"), *args], capture_output=True,
                          text=True, timeout=60)
    assert made.returncode == 2 and "--within-rounds needs" in made.stderr and "Traceback" not in made.stderr
