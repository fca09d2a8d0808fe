"""The operator's view on standard error: the status line of each round, the
log lines at the level asked for, and the mapping a run uses."""
import io
import logging

import pytest

from ixotools.detect.log_setup import setup_logging
from ixotools.detect.mapping_choice import choose_mapping
from ixotools.detect.service_stats import ServiceStats
from ixotools.detect.status import StatusLine
from ixotools.intake.admission import COMPACT_ADVICE
from ixotools.intake.intake_counters import IntakeCounters
from log_lines import LINE


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_status_line_rate_is_over_the_time_since_the_line_before():
    service, clock = ServiceStats(messages=50), Clock()
    status = StatusLine(service, clock=clock)
    clock.now += 2.0
    service.messages, service.rounds, service.features, service.events = 1050, 1, 40, 0
    assert status.text() == "round 1: 500 messages/s, 40 features, 0 events"
    clock.now += 0.5
    service.messages, service.rounds, service.events = 1100, 2, 3
    assert status.text() == "round 2: 100 messages/s, 40 features, 3 events"
    service.rounds = 3  # no time passed: no rate to give
    assert status.text().startswith("round 3: 0 messages/s")


@pytest.mark.parametrize("tcp, grpc, shown", [
    ({}, {}, "0 refusals"),
    ({"messages": 5}, {}, "0 refusals"),
    ({"other_node": 2}, {"json_payloads": 7}, "9 refusals (7 json_payloads, 2 other_node)"),
    ({"torn": 1, "flagged": 2}, {"torn": 2, "oversized": 4, "undecodable": 1},  # summed over the listeners
     "10 refusals (4 oversized, 3 torn, 2 flagged)"),  # the commonest reasons only
])
def test_status_line_names_the_commonest_refusals(tcp, grpc, shown):
    intake = {"tcp://127.0.0.1:1": IntakeCounters(**tcp), "grpc://127.0.0.1:2": IntakeCounters(**grpc)}
    status = StatusLine(ServiceStats(rounds=1), intake, clock=Clock())
    assert status.text().endswith(f"0 events, {shown}")


def test_status_line_counts_messages_without_key_value_rows_and_advises_once():
    intake = {"tcp://127.0.0.1:1": IntakeCounters(compact_only=2),
              "grpc://127.0.0.1:2": IntakeCounters(compact_only=1)}
    status = StatusLine(ServiceStats(rounds=1), intake, clock=Clock())
    first, second = status.text(), status.text()
    assert first.endswith(f"0 refusals, 3 without key-value rows ({COMPACT_ADVICE})")
    assert second.endswith("0 refusals, 3 without key-value rows")


@pytest.mark.parametrize("level, shown", [
    ("debug", ["debug", "info", "warning", "error"]),
    ("info", ["info", "warning", "error"]),
    ("warning", ["warning", "error"]),
    ("error", ["error"]),
])
def test_log_level_chooses_the_lines_and_each_keeps_the_program_name(level, shown):
    stream = io.StringIO()
    package = logging.getLogger("ixotools")
    before = (package.handlers[:], package.level, package.propagate)
    setup_logging("ixo-detect", level, stream)
    try:
        log = logging.getLogger("ixotools.detect.anything")
        for name in ("debug", "info", "warning", "error"):
            getattr(log, name)("a %s line", name)
        StatusLine(ServiceStats(rounds=1), clock=Clock()).round_closed()
    finally:  # as it was, for the tests that run after in this process
        package.handlers[:], package.propagate = before[0], before[2]
        package.setLevel(before[1])
    status = ["ixo-detect: info round 1: 0 messages/s, 0 features, 0 events"] if "info" in shown else []
    lines = stream.getvalue().splitlines()
    assert all(LINE.match(line) for line in lines), lines
    assert [LINE.sub(r"\1: \3 ", line) for line in lines] == [f"ixo-detect: {n} a {n} line" for n in shown] + status


def test_mapping_given_beside_the_recording_or_none(tmp_path):
    recording = tmp_path / "anomalies.tap"
    beside = tmp_path / "anomalies.l2kmap"
    assert choose_mapping(str(recording), None).path is None
    assert "no anomalies.l2kmap beside the recording" in choose_mapping(str(recording), None).describe()
    beside.write_text("")
    chosen = choose_mapping(str(recording), None)
    assert chosen.describe() == f"leaf-to-key mapping {beside} (beside the recording)"
    given = choose_mapping(str(recording), "/other.l2kmap")
    assert (given.path, given.reason) == ("/other.l2kmap", "--mapping")
    assert choose_mapping("-", None).path is None  # standard input has nothing beside it
