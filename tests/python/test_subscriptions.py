"""The service's subscription view stays bounded whatever a peer names: a
path silent past its bound is forgotten, and at most so many paths are kept,
the longest silent going first; over the real service, 100,000 distinct paths
leave a record of the bounded size."""
import os
import re
import socket
import subprocess
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import build, tool_command
from intake_harness import frame
from ixotools.detect.subscriptions import MAX_PATHS, Subscriptions
from ixotools.tap import write_block
from ixotools.telemetry_messages import leaf, message, row

T = 1_700_000_000_000
CADENCE = 10_000


def sending(view, path, count, start=T, cadence=CADENCE):
    for n in range(count):
        view.observe(path, start + n * cadence)
    return start + (count - 1) * cadence


SILENCES = {
    # (feature timeout, silence of a path sending every 10 s, kept)
    "missed but not yet forgotten": (0, 10 * CADENCE, True),
    "past ten cadences": (0, 10 * CADENCE + 1, False),
    "the feature timeout is longer": (120_000, 10 * CADENCE + 1, True),
    "past the feature timeout too": (120_000, 120_001, False),
}


@pytest.mark.parametrize("timeout, silence, kept", SILENCES.values(), ids=SILENCES.keys())
def test_a_silent_path_is_forgotten_after_its_bound(timeout, silence, kept):
    view = Subscriptions(forget_after_ms=timeout)
    last = sending(view, "quiet", 5)
    view.observe("busy", last + silence)
    groups = [g["SensorGroupName"] for g in view.record()["SensorGroups"]]
    assert groups == (["quiet", "busy"] if kept else ["busy"])
    assert view.forgotten == (0 if kept else 1)
    if not kept:  # it comes back as new, under a new subscription id
        assert view.observe("quiet", last + silence) and view.record()["SensorGroups"][-1]["SensorPaths"][0][
            "SubscriptionId"] == 3


def test_at_most_so_many_paths_are_kept_and_the_longest_silent_go_first():
    view = Subscriptions(max_paths=3)
    for n, path in enumerate(["a", "b", "c", "a", "d", "e"]):
        view.observe(path, T + n)
    # "b" and "c" had been silent longest when "d" and "e" came; "a" had sent again.
    assert [g["SensorGroupName"] for g in view.record()["SensorGroups"]] == ["a", "d", "e"]
    assert view.evicted == 2 and len(view) == 3


def test_a_hundred_thousand_distinct_paths_keep_the_view_bounded():
    view = Subscriptions()
    for n in range(100_000):
        view.observe(f"junk:{n}", T + n)
    record = view.record()
    assert len(record["SensorGroups"]) == len(view) == MAX_PATHS
    assert view.evicted == 100_000 - MAX_PATHS
    assert record["SensorGroups"][-1]["SensorGroupName"] == "junk:99999"


def test_over_the_service_distinct_paths_leave_a_bounded_subscription_record(tmp_path):
    recording = tmp_path / "paths.tap"
    paths = 20_000
    with open(recording, "wb") as out:
        for n in range(paths):
            write_block(out, message(f"junk:{n}", [row({"if": "eth0"}, [leaf("packets", n)])],
                                     msg_timestamp=T + n, node_id_str="router-a").SerializeToString())
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "LC_ALL", "LANG")}
    env.update(QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--cadence", "1", "--quiet"], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert f"more than {MAX_PATHS} encoding paths sent data" in r.stderr
    shown = subprocess.run([str(build / "bin" / "ixo_show_stats"), "subscription", "details"], env=env,
                           capture_output=True, text=True, timeout=60, check=True).stdout
    assert f"junk:{paths - 1}" in shown and "junk:0\n" not in shown
    assert len(set(re.findall(r"junk:\d+", shown))) == MAX_PATHS


REAL_PATH = "demo:interfaces"
INTERFACES = 4
JUNK_KEYS = 100_000


def interface_flood_recording(path):
    """Forty rounds of four real interfaces on one path; in rounds 5 and 6
    junk keys flood the same path (far past a cap of 200), then stop."""
    with open(path, "wb") as out:
        for tick in range(40):
            stamp = T + tick * CADENCE
            rows = [row({"if": f"eth{i}"}, [leaf("packets", 1000 * tick + i)]) for i in range(INTERFACES)]
            write_block(out, message(REAL_PATH, rows, msg_timestamp=stamp, node_id_str="router-a")
                        .SerializeToString())
            if tick in (5, 6):
                for part in range(5):
                    junk = [row({"if": f"junk{tick}-{part}-{k}"}, [leaf("packets", k)])
                            for k in range(JUNK_KEYS // 10)]
                    write_block(out, message(REAL_PATH, junk, msg_timestamp=stamp + 1 + part,
                                             node_id_str="router-a").SerializeToString())


@pytest.mark.parametrize("reenable, features", [([], 0), (["--reenable-paths-after", "60"], INTERFACES)],
                         ids=["switched off for good", "switched on again after the flood"])
def test_a_flood_of_junk_keys_switches_the_real_path_off_and_says_so(tmp_path, reenable, features):
    recording = tmp_path / "flood.tap"
    interface_flood_recording(recording)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "LC_ALL", "LANG")}
    env.update(QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--cadence", "10", "--vacuum-every", "1",
                        "--configure", "max_features_per_path=200", *reenable], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    warning = f"encoding path {REAL_PATH} switched off: it reached 200 features"
    assert r.stderr.count(warning) == 1, r.stderr  # said once, not at every vacuum
    errors = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-E"], env=env, capture_output=True,
                            text=True, timeout=60, check=True).stdout
    assert warning in errors
    details = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-G"], env=env, capture_output=True,
                             text=True, timeout=60, check=True).stdout
    assert re.search(r"0 expired, \d+ with switched-off paths", details), details
    status = [line for line in r.stderr.splitlines() if re.search(r"round \d+: ", line)]
    assert ", 1 path switched off" in status[7]  # round 8, after the flood
    # The last round's line, and the summary's features: the real path is back
    # only when switched on again.
    assert (", 1 path switched off" in status[-1]) == (not reenable)
    assert re.search(rf"ixo-detect: \d+ messages \(\d+ bytes\), \d+ rounds, {features} features", r.stdout), r.stdout
    assert ("switched-off encoding paths on again after 60 s" in r.stderr) == bool(reenable)


def test_live_the_metrics_show_the_switched_off_path_and_the_held_messages(tmp_path):
    from test_detect_live import LiveService, service_env  # the live service's harness

    recording = tmp_path / "flood.tap"
    interface_flood_recording(recording)
    service = LiveService(service_env(tmp_path / "live"), "--metrics", "127.0.0.1:0", "--clock", "telemetry",
                          "--cadence", "10", "--vacuum-every", "1", "--configure", "max_features_per_path=200")
    try:
        said = next((line for line in service.said if "metrics on " in line), None) or service.wait_for("metrics on ")
        url = said.split("metrics on ", 1)[1].strip()
        before = scraped(url)
        r = subprocess.run([*tool_command("ixo-send"), str(recording), service.urls["tcp"]], capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        service.wait_for(f"encoding path {REAL_PATH} switched off")
        with socket.create_connection(("127.0.0.1", int(service.urls["tcp"].rsplit(":", 1)[1]))) as conn:
            late = T + 40 * CADENCE + 365 * 86_400_000  # a year ahead of the round clock
            conn.sendall(frame(message(REAL_PATH, [row({"if": "eth0"}, [leaf("packets", 1)])], msg_timestamp=late,
                                       node_id_str="router-a").SerializeToString()))
            service.wait_for("held a message dated")
        after = scraped(url)
        status, _ = service.stop()
    finally:
        service.kill()
    assert status == 0, "".join(service.said)
    assert (before["ixo_paths_switched_off"], before["ixo_messages_holding"]) == (0, 0)
    assert after["ixo_paths_switched_off"] == after["ixo_paths_switched_off_total"] == 1
    assert after["ixo_messages_holding"] == 1 and after["ixo_messages_held_total"] >= 1
    assert after["ixo_held_offset_seconds"] > 364 * 86_400
    assert after["ixo_feature_cap_reached"] == 0


def scraped(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        text = response.read().decode()
    return {s.name: s.value for family in text_string_to_metric_families(text) for s in family.samples}


def test_the_store_reaching_max_features_is_said_once_and_shown(tmp_path):
    recording = tmp_path / "flood.tap"
    interface_flood_recording(recording)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_STATE_HOME", "LC_ALL", "LANG")}
    env.update(QUARN_DB=str(tmp_path / "quarn.db"), MIRTEL_DIR=str(tmp_path / "traces"), TZ="UTC",
               IXO_LIB_DIR=os.environ.get("IXO_LIB_DIR", str(build / "lib")))
    # Three features at most: the fourth interface is dropped by the engine without a word.
    r = subprocess.run([*tool_command("ixo-detect"), str(recording), "--cadence", "10", "--configure",
                        "max_features=3"], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("the engine holds 3 features, its cap (max_features)") == 1, r.stderr
    status = [line for line in r.stderr.splitlines() if re.search(r"round \d+: ", line)]
    assert status and all(line.endswith("3 features, 0 events, feature cap reached") for line in status), status
    errors = subprocess.run([str(build / "bin" / "ixo_show_trace"), "-E"], env=env, capture_output=True,
                            text=True, timeout=60, check=True).stdout
    assert "its cap (max_features)" in errors
