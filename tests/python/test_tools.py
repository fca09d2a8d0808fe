"""The Python tools: recorded-stream reading and writing, the synthetic
recording generator, the plain-Python flattener held against the engine, the
replay's per-feature tracking, and the generator and replay commands run end
to end on a small recording whose numbers are worked out independently."""
import csv
import io
import json
import math
import os
import re
import subprocess
import sys
from collections import defaultdict

import numpy as np
import pytest

from conftest import ROOT, tool_command
from ixotools import tap
from ixotools.feature_tracker import FeatureTracker
from ixotools.generator import RecordingPlan, generate_messages, mapping_lines
from ixotools.telemetry_messages import Telemetry, TelemetryField, leaf, message, node, row

# The plain-Python flattener is the benchmark's yardstick; here it is held
# against the engine.
sys.path.insert(0, str(ROOT / "bench"))
from flatten import Flattener, read_mapping


def run_tool(name, *args, env=None):
    """Runs an ixotools console script; it finds pyixo and ixotools as this process does."""
    return subprocess.run([*tool_command(name), *map(str, args)], capture_output=True, text=True,
                          timeout=300, env=env)


# ---------------------------------------------------------------- streams

def test_tap_round_trip_keeps_payloads_offsets_and_header_layout():
    payloads = [b"", b"x", message("p", [row({"k": "v"}, [leaf("a", 1)])]).SerializeToString(),
                bytes(range(256)) * 40]
    out = io.BytesIO()
    sizes = [tap.write_block(out, p) for p in payloads]
    data = out.getvalue()
    assert data[:24] == bytes.fromhex("000100040001000000000000 000100040001000000000001")
    assert sum(sizes) == len(data)
    blocks = list(tap.read_blocks(io.BytesIO(data)))
    assert [b.payload for b in blocks] == payloads
    assert [b.words for b in blocks] == [(1, 4, 1, 0)] * len(payloads)
    assert [b.offset for b in blocks] == [0, 12, 25, 37 + len(payloads[2])]


def test_tap_reader_reports_the_header_words_it_finds():
    (block,) = tap.read_blocks(io.BytesIO(tap.HEADER.pack(9, 8, 7, 65535, 2) + b"ok"))
    assert (block.words, block.payload) == ((9, 8, 7, 65535), b"ok")


FIRST_BLOCK = tap.HEADER.pack(1, 4, 1, 0, 3) + b"abc"


@pytest.mark.parametrize("tail, problem", [
    (b"\x00\x01\x00", "ends inside the header (3 of 12 bytes)"),
    (tap.HEADER.pack(1, 4, 1, 0, 100) + b"z" * 10, "ends inside the payload (10 of 100 bytes)"),
    (tap.HEADER.pack(1, 4, 1, 0, tap.MAX_PAYLOAD + 1), f"payload length {tap.MAX_PAYLOAD + 1} is above"),
    # the limit itself is a valid length: this one fails only for want of bytes
    (tap.HEADER.pack(1, 4, 1, 0, tap.MAX_PAYLOAD), f"ends inside the payload (0 of {tap.MAX_PAYLOAD} bytes)"),
], ids=["torn header", "torn payload", "oversize length", "length at the limit"])
def test_broken_stream_fails_naming_the_offset_of_the_bad_block(tail, problem):
    blocks = tap.read_blocks(io.BytesIO(FIRST_BLOCK + tail))
    assert next(blocks).payload == b"abc"
    with pytest.raises(tap.TapFormatError) as failure:
        next(blocks)
    assert failure.value.offset == len(FIRST_BLOCK)
    assert f"offset {len(FIRST_BLOCK)}" in str(failure.value) and problem in str(failure.value)


def test_tap_writer_refuses_a_payload_above_the_limit_and_writes_nothing():
    out = io.BytesIO()
    with pytest.raises(ValueError, match="block limit"):
        tap.write_block(out, bytes(tap.MAX_PAYLOAD + 1))
    assert out.getvalue() == b""


# ---------------------------------------------------------------- generator

PLAN = RecordingPlan(ticks=12, interval_s=10, seed=5, interfaces=16)
IFACES = "netos-ifmgr-oper:interfaces/interface/counters"
PROCESS_CPU = "netos-procmgr-oper:process-cpu/nodes/node/processes/process"
PROCESS_MEMORY = "netos-procmgr-oper:process-memory/nodes/node/processes/process"
PEERS = "netos-routing-oper:routing/instances/instance/peers/peer/address-family"


@pytest.fixture(scope="module")
def generated():
    return list(generate_messages(PLAN))


def keys_of(r) -> dict:
    return {k.name: getattr(k, k.WhichOneof("typed_value")) for k in r.fields[0].fields}


def content_of(r) -> dict:
    return {f.name: f for f in r.fields[1].fields}


def test_same_seed_gives_the_same_bytes_and_another_seed_others(generated):
    packed = [m.SerializeToString() for m in generated]
    assert packed == [m.SerializeToString() for m in generate_messages(PLAN)]
    other = RecordingPlan(ticks=PLAN.ticks, interval_s=PLAN.interval_s, seed=6, interfaces=PLAN.interfaces)
    assert packed != [m.SerializeToString() for m in generate_messages(other)]


def test_generated_clock_advances_by_the_interval_and_collection_ids_by_sample(generated):
    interval_ms = PLAN.interval_s * 1000
    stamps = [m.msg_timestamp for m in generated]
    assert stamps == sorted(stamps)
    assert {(t - PLAN.start_ms) // interval_ms for t in stamps} == set(range(PLAN.ticks))
    samples = {}
    for m in generated:
        samples.setdefault(m.collection_id, set()).add((m.encoding_path, m.msg_timestamp))
    ids = [m.collection_id for m in generated]
    assert ids == sorted(ids)
    assert all(len(s) == 1 for s in samples.values()), "a collection id spans one sample of one path"
    assert len({next(iter(s)) for s in samples.values()}) == len(samples), "each sample has its own id"


def test_generated_interfaces_grow_vanish_and_appear(generated):
    by_tick = defaultdict(dict)
    for m in generated:
        if m.encoding_path == IFACES:
            tick = (m.msg_timestamp - PLAN.start_ms) // (PLAN.interval_s * 1000)
            for r in m.data_gpbkv:
                rx = {f.name: f.uint64_value for f in content_of(r)["rx"].fields}
                by_tick[tick][keys_of(r)["interface-name"]] = rx
    first, last = by_tick[0], by_tick[PLAN.ticks - 1]
    assert set(first) == {f"ethernet0/{i // 16}/{i % 16}" for i in range(PLAN.interfaces)}
    assert set(last) - set(first), "an interface appears part way through"
    in_and_out = [n for n in first if n in last and any(n not in by_tick[t] for t in range(PLAN.ticks))]
    assert in_and_out, "an interface goes away for a while and comes back"
    steady = [n for n in first if all(n in by_tick[t] for t in range(PLAN.ticks))]
    for name in steady:
        rx_bytes = [by_tick[t][name]["bytes"] for t in range(PLAN.ticks)]
        assert rx_bytes == sorted(rx_bytes) and rx_bytes[-1] > rx_bytes[0]
    for name in in_and_out:
        gone = min(t for t in range(PLAN.ticks) if name not in by_tick[t])
        back = min(t for t in range(gone, PLAN.ticks) if name in by_tick[t])
        assert by_tick[back][name]["packets"] < by_tick[gone - 1][name]["packets"], "it comes back cleared"


def test_generated_interface_rows_hold_a_few_dozen_counters_in_containers(generated):
    r = next(m for m in generated if m.encoding_path == IFACES).data_gpbkv[0]
    counters = [f for c in content_of(r).values() for f in c.fields if f.WhichOneof("typed_value") == "uint64_value"]
    assert 20 <= len(counters) <= 30


def test_generated_processes_and_peers_carry_the_keys_that_matter(generated):
    rows = defaultdict(list)
    for m in generated:
        rows[m.encoding_path].extend(m.data_gpbkv)
    assert {tuple(keys_of(r)) for r in rows[PROCESS_CPU]} == {("node-name", "process-id", "process-name")}
    assert {tuple(keys_of(r)) for r in rows[PROCESS_MEMORY]} == {("node-name", "process-name")}
    families = defaultdict(set)
    for r in rows[PEERS]:
        c = content_of(r)
        families[keys_of(r)["neighbor-address"]].add((c["afi"].string_value, c["safi"].string_value))
    assert max(map(len, families.values())) > 1, "a neighbor has rows that only afi and safi tell apart"


def test_mapping_names_leaves_that_sit_directly_under_content(generated):
    lines = mapping_lines(PLAN)
    assert lines
    for line in lines:
        path, *leaves = line.rstrip("\n").split("|")
        rows = [r for m in generated if m.encoding_path == path for r in m.data_gpbkv]
        assert rows and leaves
        assert all(set(leaves) <= {n for n, f in content_of(r).items() if not f.fields} for r in rows)


# ---------------------------------------------------------------- flattener against the engine

def engine_features(ixo) -> dict:
    values = np.frombuffer(ixo.feature_values_uint64(), np.uint64)
    return {ixo.feature_flat_name(i): int(values[i]) for i in range(ixo.num_features())}


def content_before_keys():
    r = TelemetryField()
    r.fields.append(node("content", leaf("afi", "ipv4"), leaf("early", 1)))
    r.fields.append(node("keys", leaf("k", "v")))
    r.fields.append(node("content", leaf("late", 2)))
    return r


FLATTENING_CASES = {
    "keys and nested containers": (
        [row({"if": "eth0", "unit": 3}, [leaf("a", 5), node("c", leaf("b", 7, "uint32"),
                                                            node("d", leaf("e", -2, "sint32")))])], "", {}),
    "rows dropped by process-id or bytes keys, key without value left out": (
        [row({"process-id": 7, "name": "x"}, [leaf("gone", 1)]),
         row([leaf("blob", b"\x01"), leaf("k", "v")], [leaf("gone", 2)]),
         row([leaf("k", "v"), leaf("novalue")], [leaf("kept", 3)])], "", {}),
    "content before keys, tags carried into a later content": ([content_before_keys()], "afi", {}),
    "later row with the same identity overwrites": (
        [row({"k": "v"}, [leaf("a", 1)]), row({"k": "v"}, [leaf("a", 9)])], "", {}),
    "mapped leaves at the top and inside a container": (
        [row({"peer": "10.0.0.1"}, [leaf("afi", "ipv4"), leaf("n", 1),
                                    node("c", leaf("m", 4, "uint32"), leaf("z", 2))])], "afi|m", {}),
    "mapped leaf under a container and no row keys": (
        [row({}, [node("c", leaf("afi", "x"), leaf("v", 1))])], "afi", {}),
    "float and bool leaves when switched on": (
        [row({"s": 1.5}, [leaf("t", -3.7), leaf("b", True), leaf("nan", math.nan), leaf("huge", 1e30)])], "",
        {"float_features": 1, "bool_features": 1}),
}


@pytest.mark.parametrize("rows, mapped, settings", FLATTENING_CASES.values(), ids=FLATTENING_CASES.keys())
def test_flattener_ends_with_the_engines_features(ixo, tmp_path, rows, mapped, settings):
    mapping = {}
    if mapped:
        (tmp_path / "map").write_text(f"p|{mapped}\n")
        ixo.set_leaf_to_key_mapping(str(tmp_path / "map"))
        mapping = read_mapping(str(tmp_path / "map"))
    for key, value in settings.items():
        ixo.configure(key, value)
    flattener = Flattener(mapping, float_features=bool(settings), bool_features=bool(settings))
    payload = message("p", rows).SerializeToString()
    ixo.process_gpbkv_data(payload)
    flattener.feed(payload)
    assert engine_features(ixo) == flattener.features
    assert flattener.features


def test_flattener_agrees_with_the_engine_over_a_generated_recording(ixo, tmp_path, generated):
    (tmp_path / "map").write_text("".join(mapping_lines(PLAN)))
    ixo.set_leaf_to_key_mapping(str(tmp_path / "map"))
    ixo.configure("float_features", 1)
    flattener = Flattener(read_mapping(str(tmp_path / "map")), float_features=True)
    for m in generated:
        payload = m.SerializeToString()
        ixo.process_gpbkv_data(payload)
        flattener.feed(payload)
    assert engine_features(ixo) == flattener.features
    assert not any(name.startswith(PROCESS_CPU) for name in flattener.features)


# ---------------------------------------------------------------- per-feature tracking

def test_tracker_counts_only_rises_and_follows_a_vacuum_mask():
    t = FeatureTracker()
    u64 = lambda *v: np.array(v, np.uint64)  # noqa: E731
    t.observe(u64(5, 7), u64(100, 100))
    t.observe(u64(9, 3), u64(200, 200))           # the second counter was cleared
    t.observe(u64(10, 4, 1), u64(300, 300, 300))  # a third feature appears
    assert t.table.growth.tolist() == [5, 1, 0]
    assert t.busiest(5) == [0, 1]
    assert t.rate_per_second(0) == pytest.approx(5 * 1000 / 200)
    t.realign(bytes([1, 0, 1]))
    assert (t.table.previous.tolist(), t.table.growth.tolist(), t.table.first_seen.tolist()) == \
        ([10, 1], [5, 0], [100, 300])
    # The mask may cover features created since the last look: they come last.
    t.realign(bytes([0, 1, 1, 0]))
    assert (t.table.previous.tolist(), t.table.growth.tolist()) == ([1], [0])
    with pytest.raises(RuntimeError):
        t.observe(u64(), u64())


# ---------------------------------------------------------------- the commands end to end

@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("recording") / "small.tap"
    # ticks off the cadence grid, so that a round's timestamp is that of the message that closed it
    made = run_tool("ixo-gen-recording", "--output", path, "--ticks", 12, "--interfaces", 8, "--seed", 4,
                    "--start-ms", 1_700_000_004_321)
    assert made.returncode == 0, made.stderr
    with open(path, "rb") as f:
        blocks = list(tap.read_blocks(f))
    assert f": {len(blocks)} messages, {path.stat().st_size} bytes, 12 ticks" in made.stdout
    return path, path.with_suffix(".l2kmap"), blocks


ROUND_LINE = re.compile(r"^round +(\d+) .* features +(\d+) +created +(\d+) +removed +(\d+)$", re.MULTILINE)
TOP_LINE = re.compile(r"^ +(\d+) +(\d+) +([\d.]+) +(\d+) +(\S.*)$", re.MULTILINE)


def stats_of(output: str) -> dict:
    block = output.split("engine statistics:\n")[1].split("encoding paths:\n")[0]
    return {line.split()[0]: int(line.split()[1]) for line in block.splitlines()}


def encpath_features_of(output: str) -> dict:
    return dict(re.findall(r"^  (\S+)\n    features: (\d+)$", output, re.MULTILINE))


def expected_replay(blocks, mapping_path, cadence_ms):
    """Rounds, round timestamps and per-feature growth worked out from parsed
    messages: a round closes after the message that crosses a tick, and growth
    sums the rises between the values seen at round closes and at the end."""
    flattener = Flattener(read_mapping(mapping_path), float_features=True)  # the tools' default
    previous, growth = {}, defaultdict(int)

    def observe():
        for name, value in flattener.features.items():
            if name in previous and value > previous[name]:
                growth[name] += value - previous[name]
            previous[name] = value

    newest, next_tick, rounds, last_round_ts = 0, None, 0, 0
    for b in blocks:
        flattener.feed(b.payload)
        newest = max(newest, Telemetry.FromString(b.payload).msg_timestamp)
        if next_tick is None:
            next_tick = (newest // cadence_ms + 1) * cadence_ms
        elif newest >= next_tick:
            while newest >= next_tick:
                rounds += 1
                next_tick += cadence_ms
            last_round_ts = newest
            observe()
    observe()
    return rounds, last_round_ts, flattener.features, growth


def test_replay_reports_numbers_that_match_the_recording(recording):
    path, mapping, blocks = recording
    r = run_tool("ixo-replay", path, "--mapping", mapping, "--cadence", 30, "--vacuum-every", 2, "--top", 5)
    assert r.returncode == 0, r.stderr
    rounds, last_round_ts, features, growth = expected_replay(blocks, str(mapping), 30000)
    messages = [Telemetry.FromString(b.payload) for b in blocks]

    progress = [tuple(map(int, m)) for m in ROUND_LINE.findall(r.stdout)]
    assert [p[0] for p in progress] == list(range(1, rounds + 1))
    assert sum(p[2] for p in progress) == progress[-1][1] == len(features)
    assert not any(p[3] for p in progress)
    assert f"{len(features)} features at the end" in r.stdout

    stats = stats_of(r.stdout)
    assert stats["messages_decoded"] == len(blocks)
    assert stats["last_collection_id"] == messages[-1].collection_id
    assert stats["last_message_timestamp"] == max(m.msg_timestamp for m in messages)
    assert (stats["rounds"], stats["last_round_timestamp"]) == (rounds, last_round_ts)

    per_path = encpath_features_of(r.stdout)
    assert set(per_path) == {m.encoding_path for m in messages}
    assert sum(map(int, per_path.values())) == len(features)
    assert per_path[PROCESS_CPU] == "0"

    top = TOP_LINE.findall(r.stdout)
    assert len(top) == 5
    assert [int(t[1]) for t in top] == sorted(growth.values(), reverse=True)[:5]
    for _, grew, _, value, name in top:
        assert (int(grew), int(value)) == (growth[name], features[name]), name


def test_replay_with_expiry_removes_and_counts_consistently(recording):
    path, mapping, _ = recording
    r = run_tool("ixo-replay", path, "--mapping", mapping, "--cadence", 10, "--vacuum-every", 1,
                 "--configure", "feature_timeout=15000", "--top", 0)
    assert r.returncode == 0, r.stderr
    progress = [tuple(map(int, m)) for m in ROUND_LINE.findall(r.stdout)]
    removed = [p[3] for p in progress]
    assert any(removed), "vanished interfaces expire"
    final = int(re.search(r"(\d+) features at the end", r.stdout).group(1))
    assert sum(p[2] for p in progress) - sum(removed) == final == progress[-1][1]
    stats = stats_of(r.stdout)
    assert stats["feature_timeout"] == sum(removed)
    assert stats["fstore_replaced"] == sum(1 for n in removed if n)
    assert sum(map(int, encpath_features_of(r.stdout).values())) == final
    assert "busiest features" not in r.stdout


def test_replay_shows_progress_on_stderr_only_when_asked(recording):
    path, _, blocks = recording
    asked = run_tool("ixo-replay", path, "--progress", "--top", 0)
    quiet = run_tool("ixo-replay", path, "--top", 0)
    assert asked.returncode == quiet.returncode == 0
    assert asked.stderr.splitlines()[-1].endswith(f"100.0% {len(blocks)} messages")
    assert quiet.stderr == ""


@pytest.mark.parametrize("tool", ["ixo-gen-recording", "ixo-replay"])
def test_help_exits_0(tool):
    r = run_tool(tool, "--help")
    assert r.returncode == 0 and r.stdout.startswith(f"usage: {tool}")


USAGE_ERRORS = {
    "replay without a recording": ("ixo-replay", []),
    "setting without a value": ("ixo-replay", ["{rec}", "--configure", "feature_timeout"]),
    "setting with a word for a value": ("ixo-replay", ["{rec}", "--configure", "feature_timeout=ten"]),
    "setting the engine does not know": ("ixo-replay", ["{rec}", "--configure", "no_such_setting=1"]),
    "zero cadence": ("ixo-replay", ["{rec}", "--cadence", "0"]),
    "missing mapping file": ("ixo-replay", ["{rec}", "--mapping", "{tmp}/missing.l2kmap"]),
    "generator without an output": ("ixo-gen-recording", ["--ticks", "2"]),
    "generator with zero ticks": ("ixo-gen-recording", ["-o", "{tmp}/out.tap", "--ticks", "0"]),
    "generator with ticks and duration": ("ixo-gen-recording", ["-o", "{tmp}/out.tap", "--ticks", "3",
                                                                "--duration", "30"]),
}


@pytest.mark.parametrize("tool, args", USAGE_ERRORS.values(), ids=USAGE_ERRORS.keys())
def test_usage_errors_exit_2(recording, tmp_path, tool, args):
    r = run_tool(tool, *[a.format(rec=recording[0], tmp=tmp_path) for a in args])
    assert r.returncode == 2
    assert f"{tool}: " in r.stderr
    assert "round" not in r.stdout and not (tmp_path / "out.tap").exists()


def torn_copy(blocks, tmp_path):
    """The recording cut in the middle of its third block's payload."""
    data = b"".join(tap.HEADER.pack(*b.words, len(b.payload)) + b.payload for b in blocks[:3])
    (tmp_path / "torn.tap").write_bytes(data[:-5])
    return tmp_path / "torn.tap", f"offset {blocks[2].offset}"


def oversize_first_block(blocks, tmp_path):
    (tmp_path / "big.tap").write_bytes(tap.HEADER.pack(1, 4, 1, 0, 0xFFFFFFFF))
    return tmp_path / "big.tap", "offset 0: payload length 4294967295"


BAD_RECORDINGS = {
    "missing": (lambda blocks, tmp_path: (tmp_path / "none.tap", "cannot read recording")),
    "torn payload": torn_copy,
    "oversize first block": oversize_first_block,
}


@pytest.mark.parametrize("make", BAD_RECORDINGS.values(), ids=BAD_RECORDINGS.keys())
def test_unreadable_or_corrupt_recording_exits_1_with_the_reason(recording, tmp_path, make):
    path, reason = make(recording[2], tmp_path)
    r = run_tool("ixo-replay", path)
    assert r.returncode == 1
    assert reason in r.stderr and str(path) in r.stderr
    assert "engine statistics" not in r.stdout


# ---------------------------------------------------------------- detector and CSV output

DETECTOR = """
import json

LOG = {log!r}
NOT_CALLABLE = 3


def record(snapshot):
    with open(LOG, "a") as log:
        log.write(json.dumps({{
            "type": type(snapshot).__name__, "dtype": str(snapshot.values.dtype), "rounds": snapshot.rounds,
            "round_timestamp": snapshot.round_timestamp, "features": len(snapshot),
            "rows": [[n, p, int(v), int(t)] for n, p, v, t in
                     zip(snapshot.names, snapshot.encoding_paths, snapshot.values, snapshot.timestamps)],
        }}) + "\\n")


def explode(snapshot):
    if snapshot.rounds == 2:
        raise LookupError("the detector gives up at round two")
"""


def write_detector(folder, name="ixo_test_detector"):
    log = folder / "calls.jsonl"
    (folder / f"{name}.py").write_text(DETECTOR.format(log=str(log)))
    return folder / f"{name}.py", log


def with_pythonpath(folder):
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))}


def read_calls(log):
    return [json.loads(line) for line in log.read_text().splitlines()]


def read_table(path_or_text):
    text = path_or_text if isinstance(path_or_text, str) else path_or_text.read_text()
    header, *rows = list(csv.reader(io.StringIO(text)))
    by_round = defaultdict(list)
    for r in rows:
        by_round[int(r[0])].append(r)
    return header, by_round


EXPIRING = ["--cadence", 10, "--vacuum-every", 1, "--configure", "feature_timeout=15000", "--top", 0]
DETECTOR_FORMS = {
    "path to a file": lambda module, folder: (str(module) + ":record", None),
    "dotted module name on sys.path": lambda module, folder: ("ixo_test_detector:record", with_pythonpath(folder)),
}


@pytest.mark.parametrize("form", DETECTOR_FORMS.values(), ids=DETECTOR_FORMS.keys())
def test_detector_sees_each_round_after_its_vacuum_and_the_csv_holds_the_same(recording, tmp_path, form):
    path, mapping, _ = recording
    module, log = write_detector(tmp_path)
    target, env = form(module, tmp_path)
    table = tmp_path / "rounds.csv"
    r = run_tool("ixo-replay", path, "--mapping", mapping, *EXPIRING, "--detector", target, "--csv", table, env=env)
    assert r.returncode == 0, r.stderr
    progress = [tuple(map(int, m)) for m in ROUND_LINE.findall(r.stdout)]
    assert any(p[3] for p in progress), "some round removes features, so before and after its vacuum differ"
    calls = read_calls(log)
    assert [c["rounds"] for c in calls] == [p[0] for p in progress] == list(range(1, len(progress) + 1))
    assert [c["features"] for c in calls] == [p[1] for p in progress]
    assert {(c["type"], c["dtype"]) for c in calls} == {("Snapshot", "uint64")}
    stamps = [c["round_timestamp"] for c in calls]
    assert stamps == sorted(stamps) and stamps[-1] == stats_of(r.stdout)["last_round_timestamp"]

    header, by_round = read_table(table)
    assert header == ["round", "round_timestamp_ms", "feature", "encoding_path", "value", "timestamp_ms"]
    assert sorted(by_round) == [c["rounds"] for c in calls]
    for c in calls:
        rows = by_round[c["rounds"]]
        assert len(rows) == c["features"]
        assert {int(row[1]) for row in rows} == {c["round_timestamp"]}
        assert [[n, p, int(v), int(t)] for _, _, n, p, v, t in rows] == c["rows"]


def expected_rounds(blocks, mapping_path, cadence_ms):
    """(round timestamp, features) at each round, from parsed messages, for a
    replay without expiry: a round closes after the message that crosses a tick."""
    flattener = Flattener(read_mapping(mapping_path), float_features=True)  # the tools' default
    rounds, newest, next_tick = [], 0, None
    for b in blocks:
        flattener.feed(b.payload)
        newest = max(newest, Telemetry.FromString(b.payload).msg_timestamp)
        if next_tick is None:
            next_tick = (newest // cadence_ms + 1) * cadence_ms
        while newest >= next_tick:
            rounds.append((newest, dict(flattener.features)))
            next_tick += cadence_ms
    return rounds


def test_csv_rows_hold_each_rounds_features_worked_out_from_the_recording(recording, tmp_path):
    path, mapping, blocks = recording
    table = tmp_path / "rounds.csv"
    r = run_tool("ixo-replay", path, "--mapping", mapping, "--cadence", 30, "--vacuum-every", 0, "--csv", table)
    assert r.returncode == 0, r.stderr
    expected = expected_rounds(blocks, str(mapping), 30_000)
    _, by_round = read_table(table)
    assert sorted(by_round) == list(range(1, len(expected) + 1))
    stamps = {Telemetry.FromString(b.payload).msg_timestamp for b in blocks}
    for number, (round_ts, features) in enumerate(expected, 1):
        rows = by_round[number]
        assert {row[2]: int(row[4]) for row in rows} == features and len(rows) == len(features)
        assert {int(row[1]) for row in rows} == {round_ts}
        assert all(row[2].startswith(row[3] + "[") for row in rows)
        assert all(int(row[5]) in stamps and int(row[5]) <= round_ts for row in rows)


def test_csv_on_standard_output_leaves_it_to_the_table(recording):
    path, mapping, _ = recording
    r = run_tool("ixo-replay", path, "--mapping", mapping, "--cadence", 30, "--csv", "-", "--top", 2)
    assert r.returncode == 0, r.stderr
    header, by_round = read_table(r.stdout)
    assert header[0] == "round" and len(by_round) == len(ROUND_LINE.findall(r.stderr)) > 0
    assert all(len(row) == 6 for rows in by_round.values() for row in rows)
    # the report, the engine's own encoding-path block included, went to stderr
    assert stats_of(r.stderr)["messages_decoded"] > 0 and encpath_features_of(r.stderr)


def test_detector_that_raises_ends_the_replay_with_its_traceback(recording, tmp_path):
    path, _, _ = recording
    module, _ = write_detector(tmp_path)
    r = run_tool("ixo-replay", path, "--cadence", 10, "--detector", f"{module}:explode")
    assert r.returncode == 1
    assert "Traceback (most recent call last)" in r.stderr
    assert str(module) in r.stderr and "LookupError: the detector gives up at round two" in r.stderr
    assert [int(m[0]) for m in ROUND_LINE.findall(r.stdout)] == [1, 2]
    assert "engine statistics" not in r.stdout


BAD_DETECTORS = {
    "no function": "json",
    "empty function": "json:",
    "module that is not there": "ixo_no_such_module:run",
    "file that is not there": "{tmp}/missing.py:run",
    "function the module lacks": "{module}:nothing",
    "name that is not callable": "{module}:NOT_CALLABLE",
    "module that fails to import": "{tmp}/broken.py:run",
}


@pytest.mark.parametrize("target", BAD_DETECTORS.values(), ids=BAD_DETECTORS.keys())
def test_bad_detector_is_a_usage_error_before_the_replay(recording, tmp_path, target):
    module, log = write_detector(tmp_path)
    (tmp_path / "broken.py").write_text("raise RuntimeError('the broken module')\n")
    r = run_tool("ixo-replay", recording[0], "--detector", target.format(tmp=tmp_path, module=module))
    assert r.returncode == 2
    assert "ixo-replay: error: " in r.stderr
    assert "replaying" not in r.stdout and "round" not in r.stdout and not log.exists()


# ---------------------------------------------------------------- the service's defaults

def test_frozen_sensor_is_in_a_replay_csv_with_the_default_settings(tmp_path):
    """The issue's symptom: a replay left float readings out, so the frozen
    sensor the service detects was missing from the CSV."""
    path, truth = tmp_path / "freeze.tap", tmp_path / "freeze.truth.json"
    made = run_tool("ixo-gen-recording", "--output", path, "--duration", 3600, "--interfaces", 1, "--seed", 5,
                    "--anomalies", "freeze", "--truth", truth)
    assert made.returncode == 0, made.stderr
    (frozen,) = json.loads(truth.read_text())["anomalies"]
    table = tmp_path / "rounds.csv"
    r = run_tool("ixo-replay", path, "--mapping", path.with_suffix(".l2kmap"), "--csv", table, "--top", 0)
    assert r.returncode == 0, r.stderr
    assert "vacuum every 4 rounds" in r.stdout and "settings feature_timeout=120000 float_features=1" in r.stdout
    tags = {f"{k}={v}" for k, v in frozen["keys"].items()}
    leaf_path = (frozen.get("leaf_paths") or frozen["leaves"])[0]

    def is_frozen(row):
        bracket, _, rest = row[2].removeprefix(row[3] + "[").partition("]")
        return row[3] == frozen["encoding_path"] and tags <= set(bracket.split()) and rest == leaf_path

    _, by_round = read_table(table)
    series = [(int(row[5]), int(row[4])) for rows in by_round.values() for row in rows if is_frozen(row)]
    assert series, f"{frozen['description']}: not in the CSV"
    during = {value for stamp, value in series if frozen["start_ms"] <= stamp <= frozen["end_ms"]}
    assert len(during) == 1, "the reading repeats while frozen"
    assert len({value for _, value in series}) > 1, "and moves outside the freeze"
