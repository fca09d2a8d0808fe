"""Anomalies planted by the recording generator: each kind shows in the
features its ground truth names, inside its window and not outside it, and
changes nothing else; placement keeps them apart in the second half; the
truth file round-trips; and a recording without anomalies is byte for byte
what the generator wrote before anomalies existed."""
import hashlib
import itertools
import json
import statistics
import subprocess

import numpy as np
import pytest

from conftest import tool_command
from ixotools.anomalies import KINDS, Anomaly, Related, load_truth, truth_document
from ixotools.generator import GAP_TICKS, RecordingPlan, generate_messages, planted_anomalies, ticks_needed
from ixotools.tap import read_blocks


def run_tool(name, *args):
    return subprocess.run([*tool_command(name), *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def plan_with(*kinds, ticks=None, seed=7):
    """A plan with the kinds planted; by default just long enough for them."""
    ticks = ticks or max(40, ticks_needed(kinds))
    return RecordingPlan(ticks=ticks, interval_s=10, seed=seed, interfaces=8, anomalies=kinds)


ALL_NEEDED = ticks_needed(KINDS)


# ---------------------------------------------------------------- reading samples back

def row_keys(r) -> dict:
    return {k.name: str(getattr(k, k.WhichOneof("typed_value"))) for k in r.fields[0].fields}


def row_leaves(nodes, prefix="") -> dict:
    """Leaf path (containers joined by "__", as the engine names them) -> value."""
    leaves = {}
    for n in nodes:
        if n.fields:
            leaves.update(row_leaves(n.fields, prefix + n.name + "__"))
        elif n.WhichOneof("typed_value"):
            leaves[prefix + n.name] = getattr(n, n.WhichOneof("typed_value"))
    return leaves


def decoded_series(messages, anomaly: Anomaly) -> dict:
    """leaf path -> [(timestamp, value)] of the anomaly's instance, from the messages themselves."""
    series = {p: [] for p in anomaly.leaf_paths}
    for m in messages:
        if m.encoding_path != anomaly.encoding_path:
            continue
        for r in m.data_gpbkv:
            if anomaly.keys.items() <= row_keys(r).items():
                leaves = row_leaves(r.fields[1].fields)
                for p in anomaly.leaf_paths:
                    series[p].append((m.msg_timestamp, leaves[p]))
    return series


def engine_series(ixo, messages, anomaly: Anomaly) -> dict:
    """leaf path -> [(timestamp, value)] of the features the truth names, as
    pyixo holds them after each message of the anomaly's encoding path; the
    truth's leaves must be the features' own leaf names."""
    ixo.configure("float_features", 1)
    after_each = []
    for m in messages:
        ixo.process_gpbkv_data(m.SerializeToString())
        if m.encoding_path == anomaly.encoding_path:
            after_each.append((m.msg_timestamp, np.frombuffer(ixo.feature_values_uint64(), np.uint64),
                               np.frombuffer(ixo.feature_timestamps_uint64(), np.uint64)))
    wanted = {f"{k}={v}" for k, v in anomaly.keys.items()}
    found = {}
    for i, entry in enumerate(ixo.get_counter_metadata()):
        if entry["enc_path"] == anomaly.encoding_path and wanted <= set(ixo.feature_kvp(i).split(" ")):
            found[ixo.feature_leafpath(i)] = (i, ixo.feature_leaf(i))
    assert set(anomaly.leaf_paths) <= set(found), "every feature the truth names exists"
    assert list(anomaly.leaves) == [found[p][1] for p in anomaly.leaf_paths]
    series = {}
    for p in anomaly.leaf_paths:
        i = found[p][0]
        by_time = {int(ts): int(values[i]) for ts, values, stamps in after_each if len(values) > i and stamps[i] == ts}
        series[p] = sorted(by_time.items())
    return series


def split(points, anomaly, diffs):
    """Values (or rises from the sample before) inside and outside the window."""
    if diffs:
        points = [(t, v - before) for (_, before), (t, v) in itertools.pairwise(points)]
    inside = [v for t, v in points if anomaly.covers(t)]
    outside = [v for t, v in points if not anomaly.covers(t)]
    assert inside and len(outside) >= 3
    return inside, outside


# ---------------------------------------------------------------- each kind shows where the truth says

def burst_shows(anomaly, series, decoded):
    for path, points in series.items():
        if path.startswith("rates__"):  # gauges: the level jumps
            inside, outside = split(points, anomaly, diffs=False)
            assert len(set(outside)) == 1 and min(inside) >= 10 * outside[0], path
        else:                           # counters: the rise per sample jumps
            inside, outside = split(points, anomaly, diffs=True)
            usual = statistics.median(outside)
            assert usual > 0 and min(inside) >= 10 * usual and max(outside) <= 2 * usual, path


def reset_shows(anomaly, series, decoded):
    (points,) = series.values()
    assert anomaly.start_ms == anomaly.end_ms
    drops = [(t, v) for (_, before), (t, v) in itertools.pairwise(points) if v < before]
    assert [t for t, _ in drops] == [anomaly.start_ms], "one drop, at the reset"
    rises = [v - before for (_, before), (t, v) in itertools.pairwise(points) if t != anomaly.start_ms]
    assert drops[0][1] <= 2 * statistics.median(rises), "it drops to about one sample's worth"
    assert all(r > 0 for r in rises) and points[-1][1] > drops[0][1], "it counts on"


def climb_shows(anomaly, series, decoded):
    (points,) = series.values()
    inside, outside = split(points, anomaly, diffs=True)
    assert len(inside) >= 3 and min(inside) > 10 * max(map(abs, outside))


def freeze_shows(anomaly, series, decoded):
    for points in (series["value"], decoded["value"]):  # the engine's integer value, and the reading itself
        before = [v for t, v in points if t < anomaly.start_ms][-1]
        inside, outside = split(points, anomaly, diffs=False)
        assert len(inside) >= 3 and set(inside) == {before}
        assert len(set(outside)) > 1
    readings = decoded["value"]
    repeats = [t for (_, a), (t, b) in itertools.pairwise(readings) if a == b]
    assert repeats == [t for t, _ in readings if anomaly.covers(t)], "the reading repeats only in the window"


SHOWS = {"burst": burst_shows, "counter-reset": reset_shows, "memory-climb": climb_shows, "freeze": freeze_shows}


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_shows_in_the_named_features_inside_its_window_only(ixo, kind):
    plan = plan_with(kind)
    (anomaly,) = planted_anomalies(plan)
    assert anomaly.kind == kind
    messages = list(generate_messages(plan))
    series = engine_series(ixo, messages, anomaly)
    for points in series.values():
        stamps = [t for t, _ in points]
        assert anomaly.start_ms in stamps and anomaly.end_ms in stamps, "the window runs from sample to sample"
    SHOWS[kind](anomaly, series, decoded_series(messages, anomaly))


@pytest.mark.parametrize("kind", KINDS)
def test_anomaly_changes_nothing_but_what_the_truth_names(kind):
    plan = plan_with(kind)
    (anomaly,) = planted_anomalies(plan)
    clean = list(generate_messages(plan_with(ticks=plan.ticks)))
    planted = list(generate_messages(plan))
    assert [(m.encoding_path, m.msg_timestamp, m.collection_id) for m in planted] == \
        [(m.encoding_path, m.msg_timestamp, m.collection_id) for m in clean]
    changed_paths, changed_at = set(), []
    for a, b in zip(clean, planted, strict=True):
        assert len(a.data_gpbkv) == len(b.data_gpbkv)
        for ra, rb in zip(a.data_gpbkv, b.data_gpbkv, strict=True):
            if ra == rb:
                continue
            assert a.encoding_path == anomaly.encoding_path
            assert row_keys(ra) == row_keys(rb) and anomaly.keys.items() <= row_keys(rb).items()
            la, lb = row_leaves(ra.fields[1].fields), row_leaves(rb.fields[1].fields)
            changed_paths |= {p for p in la if la[p] != lb[p]}
            changed_at.append(b.msg_timestamp)
    assert changed_paths == set(anomaly.leaf_paths)
    assert min(changed_at) == anomaly.start_ms
    if kind == "freeze":
        assert max(changed_at) <= anomaly.end_ms


# ---------------------------------------------------------------- placement and determinism

def window_ticks(anomaly, plan):
    interval_ms = int(plan.interval_s * 1000)
    return (anomaly.start_ms - plan.start_ms) // interval_ms, (anomaly.end_ms - plan.start_ms) // interval_ms


@pytest.mark.parametrize("ticks, seed", [(ALL_NEEDED, 1), (ALL_NEEDED + 10, 2), (ALL_NEEDED + 10, 3),
                                         (ALL_NEEDED + 200, 4), (ALL_NEEDED + 1000, 5)])
def test_all_kinds_lie_apart_in_the_second_half(ticks, seed):
    plan = plan_with(*KINDS, ticks=ticks, seed=seed)
    truth = planted_anomalies(plan)
    assert sorted(a.kind for a in truth) == sorted(KINDS)
    windows = [window_ticks(a, plan) for a in truth]
    assert windows == sorted(windows)
    assert windows[0][0] >= ticks // 2
    assert windows[-1][1] < ticks - GAP_TICKS, "clean ticks before the end"
    assert all(start - end > GAP_TICKS for (_, end), (start, _) in itertools.pairwise(windows))
    interfaces = [a.keys["interface-name"] for a in truth if "interface-name" in a.keys]
    assert len(interfaces) == len(set(interfaces)) == 2, "burst and reset on two interfaces"
    if ticks >= ALL_NEEDED + 200:
        assert all(start - end > ticks // 20 for (_, end), (start, _) in itertools.pairwise(windows)), \
            "a long recording spreads them out"


def test_too_short_a_recording_is_refused():
    with pytest.raises(ValueError, match=f"at least {ticks_needed(KINDS)} ticks"):
        planted_anomalies(plan_with(*KINDS, ticks=ticks_needed(KINDS) - 1))


def packed(plan):
    return [m.SerializeToString() for m in generate_messages(plan)]


def test_same_seed_gives_the_same_bytes_and_truth_and_another_seed_others():
    plan = plan_with(*KINDS)
    assert packed(plan) == packed(plan) and planted_anomalies(plan) == planted_anomalies(plan)
    other = plan_with(*KINDS, seed=8)
    assert planted_anomalies(other) != planted_anomalies(plan)
    assert packed(plan) != packed(plan_with(ticks=ALL_NEEDED)), "the anomalies are in the bytes"


# Recordings written by the generator as it was before it could plant
# anomalies; without --anomalies it must still write exactly these bytes.
UNCHANGED_RECORDINGS = {
    "defaults": ([], "33c1ecea048ec184f7a2d175ed5ff37a87d12bb2eeecf5f503ef94353bb009e9"),
    "short, few interfaces": (["--ticks", 20, "--interfaces", 8, "--seed", 3],
                              "a226fbc447ce50db813115408d4b1cf8ca9eb793c3d85063cdf54c367b580fa6"),
    "other interval and start": (["--ticks", 7, "--interval", 15, "--interfaces", 5, "--seed", 11,
                                  "--start-ms", 1_700_000_004_321],
                                 "9d14bf45246ac6b5d9c6bd58b299475c0e9cd494a2a8392b57d593a64626c763"),
}
MAPPING_SHA256 = "e74d8cfa703d4ac4aab549d51df6226dbef0f138f7aec5b3cf89271dce4aa35b"


@pytest.mark.parametrize("args, sha256", UNCHANGED_RECORDINGS.values(), ids=UNCHANGED_RECORDINGS.keys())
def test_recording_without_anomalies_is_unchanged(tmp_path, args, sha256):
    made = run_tool("ixo-gen-recording", "-o", tmp_path / "r.tap", *args)
    assert made.returncode == 0, made.stderr
    assert hashlib.sha256((tmp_path / "r.tap").read_bytes()).hexdigest() == sha256
    assert hashlib.sha256((tmp_path / "r.l2kmap").read_bytes()).hexdigest() == MAPPING_SHA256
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.l2kmap", "r.tap"], "no truth file unasked"


# ---------------------------------------------------------------- the command and the truth file

def test_command_writes_the_recording_and_its_truth_beside_it(tmp_path):
    out = tmp_path / "lab.tap"
    ticks = ticks_needed(["freeze", "burst"])
    made = run_tool("ixo-gen-recording", "-o", out, "--ticks", ticks, "--interfaces", 8, "--seed", 9,
                    "--anomalies", "freeze,burst")
    assert made.returncode == 0, made.stderr
    plan = RecordingPlan(ticks=ticks, interval_s=10, seed=9, interfaces=8, anomalies=("burst", "freeze"))
    with open(out, "rb") as f:
        assert [b.payload for b in read_blocks(f)] == packed(plan)
    truth_file = tmp_path / "lab.tap.truth.json"
    document = json.loads(truth_file.read_text())
    assert document == truth_document("lab.tap", 10.0, planted_anomalies(plan))
    assert document["recording"] == "lab.tap" and document["interval_s"] == 10.0
    assert load_truth(str(truth_file)) == planted_anomalies(plan)
    assert {a["kind"] for a in document["anomalies"]} == {"burst", "freeze"}
    assert set(document["anomalies"][0]) >= {"kind", "start_ms", "end_ms", "encoding_path", "keys", "leaves",
                                             "description"}


TRUTH_PLACES = {
    "all kinds, truth elsewhere": (["--anomalies", "all", "--ticks", str(ALL_NEEDED), "--truth",
                                    "{tmp}/elsewhere.json"], "elsewhere.json", set(KINDS)),
    "none asked for: an empty truth beside": (["--anomalies", "none"], "r.tap.truth.json", set()),
    "truth alone: an empty truth": (["--truth", "{tmp}/t.json"], "t.json", set()),
}


@pytest.mark.parametrize("args, written, kinds", TRUTH_PLACES.values(), ids=TRUTH_PLACES.keys())
def test_truth_goes_where_asked(tmp_path, args, written, kinds):
    made = run_tool("ixo-gen-recording", "-o", tmp_path / "r.tap", *[a.format(tmp=tmp_path) for a in args])
    assert made.returncode == 0, made.stderr
    assert {a.kind for a in load_truth(str(tmp_path / written))} == kinds
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["r.tap", "r.l2kmap", written])


GENERATOR_USAGE_ERRORS = {
    "unknown kind": ["--anomalies", "burst,spike"],
    "empty list": ["--anomalies", ","],
    "too short for the kinds": ["--anomalies", "all", "--ticks", ticks_needed(KINDS) - 1],
    # one interface, and at this seed it is too quiet to show a burst in every counter
    "no interface busy enough": ["--anomalies", "burst", "--ticks", ticks_needed(["burst"]), "--interfaces", 1,
                                 "--interval", 1, "--seed", 5],
    "a device kind for the quiet router": ["--profile", "quiet-router", "--anomalies", "burst", "--duration", 86400],
    "quiet router too short for its events": ["--profile", "quiet-router", "--anomalies", "all", "--duration", 3600],
}


@pytest.mark.parametrize("args", GENERATOR_USAGE_ERRORS.values(), ids=GENERATOR_USAGE_ERRORS.keys())
def test_generator_usage_errors_exit_2_and_write_nothing(tmp_path, args):
    made = run_tool("ixo-gen-recording", "-o", tmp_path / "r.tap", *args)
    assert made.returncode == 2 and "ixo-gen-recording: " in made.stderr
    assert list(tmp_path.iterdir()) == []


GOOD = {"kind": "burst", "start_ms": 10, "end_ms": 20, "encoding_path": "p", "keys": {"k": "v"},
        "leaves": ["packets"], "description": "d"}
BAD_TRUTH = {
    "not JSON": ("{", "not JSON"),
    "no anomalies list": ('{"recording": "r.tap"}', "anomalies"),
    "anomaly without start": (json.dumps({"anomalies": [{**GOOD, "start_ms": None}]}), "start_ms"),
    "timestamp as text": (json.dumps({"anomalies": [GOOD, {**GOOD, "end_ms": "20"}]}), "anomaly 1: .*end_ms"),
    "timestamp as bool": (json.dumps({"anomalies": [{**GOOD, "start_ms": True}]}), "start_ms"),
    "key value not text": (json.dumps({"anomalies": [{**GOOD, "keys": {"k": 1}}]}), "keys"),
    "no leaves": (json.dumps({"anomalies": [{**GOOD, "leaves": []}]}), "leaves"),
    "ends before it starts": (json.dumps({"anomalies": [{**GOOD, "end_ms": 5}]}), "before it starts"),
    "related row without counts": (json.dumps({"anomalies": [{**GOOD, "related": [
        {"encoding_path": "q", "keys": {}, "leaf_paths": ["x"]}]}]}), "related row needs"),
    "related row naming no leaf": (json.dumps({"anomalies": [{**GOOD, "related": [
        {"encoding_path": "q", "keys": {}, "leaf_paths": [], "counts": True}]}]}), "at least one leaf path"),
}


@pytest.mark.parametrize("text, problem", BAD_TRUTH.values(), ids=BAD_TRUTH.keys())
def test_load_truth_refuses_a_broken_file_naming_the_problem(tmp_path, text, problem):
    (tmp_path / "t.json").write_text(text)
    with pytest.raises(ValueError, match=problem):
        load_truth(str(tmp_path / "t.json"))


def test_load_truth_reads_a_file_without_leaf_paths(tmp_path):
    (tmp_path / "t.json").write_text(json.dumps({"recording": "r.tap", "interval_s": 10, "anomalies": [GOOD]}))
    assert load_truth(str(tmp_path / "t.json")) == [
        Anomaly("burst", 10, 20, "p", {"k": "v"}, ("packets",), "d", ())]


def test_related_rows_go_through_the_truth_file_and_files_without_them_write_as_before(tmp_path):
    related = (Related("q", {"interface-name": "eth1"}, ("rx__packets",), counts=True),)
    with_rows = Anomaly("interface-shutdown", 10, 20, "p", {"k": "v"}, ("up",), "d", ("up",), related)
    without = Anomaly("burst", 10, 20, "p", {"k": "v"}, ("packets",), "d", ("rx__packets",))
    (tmp_path / "t.json").write_text(json.dumps(truth_document("r.tap", 10, [with_rows, without])))
    assert load_truth(str(tmp_path / "t.json")) == [with_rows, without]
    assert "related" not in without.to_json()
