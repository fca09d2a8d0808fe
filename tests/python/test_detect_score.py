"""Scoring published events against the ground truth, and the picture."""
import pytest

from ixotools.anomalies import Anomaly
from ixotools.detect.score import report, score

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
