"""The service end to end: a small recording with two injected anomalies goes
through ixo-detect into a fresh database and trace folder, and the operator
commands show what it published."""
import json
import os
import re
import subprocess

import pytest

from conftest import build, tool_command
from ixotools.tap import HEADER


@pytest.fixture(scope="module")
def service_run(tmp_path_factory):
    """One run of ixo-detect over a two-hour recording with a burst and a
    counter reset; returns its environment, truth and output."""
    tmp = tmp_path_factory.mktemp("service")
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "LC_ALL", "LANG")}
    env.update(QUARN_DB=str(tmp / "quarn.db"), MIRTEL_DIR=str(tmp / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    recording, truth = tmp / "small.tap", tmp / "small.truth.json"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(recording),
                    "--duration", "7200", "--interfaces", "8", "--seed", "3", "--anomalies", "burst,counter-reset",
                    "--truth", str(truth)], env=env, check=True, capture_output=True, timeout=300)
    detect = subprocess.run([*tool_command("ixo-detect"), str(recording),
                             "--mapping", str(recording.with_suffix(".l2kmap"))],
                            env=env, capture_output=True, text=True, timeout=300)
    assert detect.returncode == 0, detect.stderr
    return env, json.loads(truth.read_text()), detect, recording


def command(env, *args):
    binary = build / "bin" / args[0]
    r = subprocess.run([str(binary), *args[1:]], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_both_injected_anomalies_are_published_as_events_with_their_paths(service_run):
    env, truth, _, _ = service_run
    table = command(env, "ixo_show_output", "-e")
    count = int(re.search(r"Number of Events :\s+(\d+)", table).group(1))
    assert count >= 2
    shown = [command(env, "ixo_show_output", "-d", str(n)) for n in range(1, count + 1)]
    for anomaly in truth["anomalies"]:
        key_tags = [f"{k}={v}" for k, v in anomaly["keys"].items()]
        hits = [view for view in shown
                if any(f"Sensor Path      : {anomaly['encoding_path']}/" in line and line.endswith(leaf)
                       for line in view.splitlines() for leaf in anomaly["leaves"])
                and all(tag in view for tag in key_tags)]
        assert hits, f"no event shows {anomaly['description']}"
        assert "Number of entries in list:" in hits[0] and "First Timestamp" in hits[0]


def test_statistics_report_carries_the_counts_of_the_run(service_run):
    env, _, detect, recording = service_run
    messages, size = re.search(r"(\d+) messages \((\d+) bytes\)", detect.stdout).groups()
    assert int(size) == recording.stat().st_size - HEADER.size * int(messages)  # payloads only
    report = command(env, "ixo_show_stats", "statistics")
    assert re.search(rf"Total received messages\s+: {messages}\n", report), report
    assert re.search(rf"Bytes Received\s+: {size}\n", report), report
    assert re.search(r"Decode Error\s+: 0\n", report), report
    details = command(env, "ixo_show_stats", "subscription", "details")
    assert "interfaces/interface/counters" in details and "Active Groups :" in details


def test_trace_display_shows_the_event_messages(service_run):
    env, _, detect, _ = service_run
    events = command(env, "ixo_show_trace", "-T")
    lines = [line for line in events.splitlines() if "Ixo-output: Number of Events" in line]
    assert len(lines) == len(re.findall(r"^event ", detect.stdout, re.MULTILINE)) >= 2
    assert "Description : {" in lines[0]


def score(env, recording, *extra):
    truth = recording.with_suffix(".truth.json")
    scored = subprocess.run([*tool_command("ixo-score"), str(truth), *map(str, extra)],
                            env=env, capture_output=True, text=True, timeout=300)
    assert scored.returncode == 0, scored.stderr
    return scored.stdout


def test_score_finds_both_anomalies(service_run):
    env, _, _, recording = service_run
    assert "recall 1.00 (2 of 2 anomalies detected)" in score(env, recording)


# matplotlib's own C++ runtime throws through the preloaded sanitizer
# runtime's interceptor, which aborts; the sanitizer stage checks our code.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="matplotlib under a preloaded ASan")
def test_picture_of_the_anomalous_features(service_run, tmp_path):
    env, _, _, recording = service_run
    picture = tmp_path / "anomalies.png"
    out = score(env, recording, "--plot", picture, "--recording", recording,
                "--mapping", recording.with_suffix(".l2kmap"))
    assert f"picture of the anomalous features: {picture}" in out
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_a_stream_on_standard_input_gives_the_same_events(service_run, tmp_path):
    env, _, detect, recording = service_run
    env = dict(env, QUARN_DB=str(tmp_path / "stdin.db"), MIRTEL_DIR=str(tmp_path / "traces"))
    with open(recording, "rb") as stream:
        piped = subprocess.run([*tool_command("ixo-detect"), "-",
                                "--mapping", str(recording.with_suffix(".l2kmap"))],
                               stdin=stream, env=env, capture_output=True, text=True, timeout=300)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == detect.stdout


@pytest.mark.parametrize("args, status, message", [
    (["--mapping", "/nonexistent/map"], 1, "mapping file not found: /nonexistent/map"),
    (["--configure", "no_such_setting=1"], 2, "refuses the setting no_such_setting=1"),
    (["--threshold", "0"], 2, "threshold must be positive"),
    (["/nonexistent/recording.tap"], 1, "cannot read /nonexistent/recording.tap"),
], ids=["missing mapping", "refused setting", "bad method setting", "missing recording"])
def test_bad_invocations_say_why(tmp_path, args, status, message):
    env = dict(os.environ, QUARN_DB=str(tmp_path / "q.db"), MIRTEL_DIR=str(tmp_path / "traces"))
    r = subprocess.run([*tool_command("ixo-detect"), *args], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, message in r.stderr) == (status, True), r.stderr


# ---------------------------------------------------------------- a user's detector

USER_DETECTOR = """
from typing import NamedTuple

from ixotools.detector import UserFinding


class Plain(NamedTuple):  # any record with index, kind and explanation will do
    index: int
    kind: str
    explanation: str


def flag_round_five(snapshot):
    if snapshot.rounds != 5:
        return None
    leaf_of = [name.rsplit("]", 1)[-1] for name in snapshot.names]
    return [UserFinding(leaf_of.index("rx__packets"), "user flag", "rx at round five", score=3.0, counter=True),
            Plain(leaf_of.index("tx__packets"), "user flag", "tx at round five")]


def explode(snapshot):
    if snapshot.rounds == 3:
        raise LookupError("the user's detector gives up")


def bad_index(snapshot):
    return [UserFinding(len(snapshot), "user flag", "beyond the store")]
"""


@pytest.fixture(scope="module")
def short_recording(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("user")
    recording = tmp / "short.tap"
    subprocess.run([*tool_command("ixo-gen-recording"), "--output", str(recording), "--duration", "600",
                    "--interfaces", "1", "--seed", "3"], check=True, capture_output=True, timeout=300)
    (tmp / "user_detector.py").write_text(USER_DETECTOR)
    return recording, tmp / "user_detector.py"


def detect_with(tmp_path, recording, target):
    env = dict(os.environ, QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC")
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--mapping", str(recording.with_suffix(".l2kmap")),
                        "--detector", target], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=300)
    return env, r


def test_user_detector_findings_are_published_and_traced_as_events(short_recording, tmp_path, monkeypatch):
    recording, module = short_recording
    env, r = detect_with(tmp_path, recording, f"{module}:flag_round_five")
    assert r.returncode == 0, r.stderr
    assert re.findall(r"^event +(\d+) ", r.stdout, re.MULTILINE) == ["1"]
    monkeypatch.setenv("QUARN_DB", env["QUARN_DB"])
    from ixotools.platform import Database
    with Database("/oper/ixo/gl/", read_only=True) as db:
        listed = db.get("output/events/all", "ixo_events_short")["ixo_event"]
        event = db.get("output/events/eventid_1", "ixo_event_def")
    assert [e["eventid"] for e in listed] == [1]
    assert event["change_description"].startswith("user flag: packets, packets [interface-name=")
    entries = {e["sensor_path"].split("/", 1)[1].rsplit("/", 2)[-2]: e for e in event["change_list"]}
    assert set(entries) == {"rx", "tx"}
    assert entries["rx"]["sensor_path_message"] == "user flag: rx at round five"
    (rx_point,), (tx_point,) = entries["rx"]["data"], entries["tx"]["data"]
    assert rx_point["value"]["value_type"] == 8 and rx_point["value"]["val_counter64"] > 0   # counter
    assert tx_point["value"]["value_type"] == 11 and tx_point["value"]["val_gauge64"] > 0    # gauge by default
    assert event["timestamp"] == max(rx_point["timestamp"], tx_point["timestamp"])
    traced = command(env, "ixo_show_trace", "-T")
    assert [line for line in traced.splitlines() if "Ixo-output: Number of Events" in line
            and "user flag: packets, packets" in line]


@pytest.mark.parametrize("function, said", [
    ("explode", "LookupError: the user's detector gives up"),
    ("bad_index", "a finding's index must be a feature's index"),
], ids=["raises", "names no feature"])
def test_user_detector_that_fails_stops_the_service_with_its_traceback(short_recording, tmp_path, function, said):
    recording, module = short_recording
    _, r = detect_with(tmp_path, recording, f"{module}:{function}")
    assert r.returncode == 1
    assert "raised at round" in r.stderr and "Traceback (most recent call last)" in r.stderr and said in r.stderr


def test_detector_that_names_nothing_is_a_usage_error(short_recording, tmp_path):
    recording, module = short_recording
    _, r = detect_with(tmp_path, recording, f"{module}:nothing")
    assert r.returncode == 2 and "has no nothing" in r.stderr
