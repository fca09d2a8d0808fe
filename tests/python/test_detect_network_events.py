"""The detector on a router as an operator runs it: the real ixo-detect over
a quiet router (mostly idle interfaces, views of the same statistics,
clocks, timestamps, counts of things) with every kind of network event
planted in it. Each event must be named on the feature that changed within
two rounds, and nothing else may fire more often than once in five hours
of device time, at the default cadence and at 10 s.

A freeze is the exception: its first repeats are ordinary readings, and two
repeats are news only by a life of about a thousand samples that never sat
still. This recording freezes its sensor after a few hundred, too short a
life to speak for a short run, so the sixth repeat names it, as its last 64
samples allow."""
import os
import subprocess

import pytest

from conftest import build, tool_command

os.environ.setdefault("IXO_LIB_DIR", str(build / "lib"))

# Imported after the library folder is set.
from ixotools.anomalies import NETWORK_KINDS, load_truth
from ixotools.detect.score import DEFAULT_SLACK_MS, false_alarms, read_events, verdicts
from ixotools.network_events import seconds_needed

INTERFACES = 24  # the fewest that carry every kind of event
WITHIN_ROUNDS = 2
FREEZE_WITHIN_ROUNDS = 6
FALSE_ALARMS_PER_HOUR = 0.2


@pytest.fixture(scope="module")
def suite(tmp_path_factory):
    tap = tmp_path_factory.mktemp("suite") / "suite.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--profile", "quiet-router", "--output", str(tap),
                    "--duration", str(seconds_needed(NETWORK_KINDS)), "--interfaces", str(INTERFACES),
                    "--anomalies", "all"], check=True, capture_output=True, timeout=600)
    return tap


@pytest.mark.parametrize("cadence_s", [30, 10])
def test_each_network_event_is_named_where_it_shows_and_little_else_fires(suite, cadence_s, tmp_path, monkeypatch):
    monkeypatch.setenv("QUARN_DB", str(tmp_path / "quarn.db"))
    monkeypatch.setenv("MIRTEL_DIR", str(tmp_path / "traces"))
    subprocess.run([*tool_command("ixo-detect"), str(suite), "--quiet", "--cadence", str(cadence_s)],
                   check=True, capture_output=True, timeout=600)
    events = read_events()
    anomalies = load_truth(f"{suite}.truth.json")
    assert {a.kind for a in anomalies} >= {"interface-shutdown", "interface-enable", "session-down", "freeze"}

    found = verdicts(events, anomalies, cadence_s * 1000, WITHIN_ROUNDS)
    missed = [(v.anomaly.kind, v.seen_elsewhere, v.late_rounds) for v in found if not v.found]
    assert [m for m in missed if m[0] != "freeze"] == []
    (freeze,) = verdicts(events, [a for a in anomalies if a.kind == "freeze"], cadence_s * 1000,
                         FREEZE_WITHIN_ROUNDS)
    assert freeze.found, (freeze.seen_elsewhere, freeze.late_rounds)
    hours = seconds_needed(NETWORK_KINDS) / 3600
    unexplained = false_alarms(events, anomalies, DEFAULT_SLACK_MS)
    assert len(unexplained) <= FALSE_ALARMS_PER_HOUR * hours, [e["change_description"] for e in unexplained]
