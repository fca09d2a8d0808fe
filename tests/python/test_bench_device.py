"""The device-scale benchmark: its stream generator writes the bytes the
protobuf classes would, the engine finds every feature asked for in it with
the values of the last sample, and the benchmark over a tiny router prints
every figure of its tables."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT
from ixotools.features import Engine
from ixotools.generator import _message
from ixotools.sensors import Container, Leaf, Row
from ixotools.settings import DEFAULT_ENGINE_SETTINGS

sys.path.insert(0, str(ROOT / "bench"))
from device_stream import (
    _UINT32,
    COLUMNS,
    ENCODING_PATH,
    LEAVES_PER_ROW,
    RowEncoder,
    StreamPlan,
    interface_name,
    message_bytes,
    payloads,
    samples,
)

U64_MAX = np.iinfo(np.uint64).max


def reference_rows(first, values):
    """The rows as the generator's protobuf path builds them."""
    def leaf(column, value):
        return Leaf(column.split("__")[-1], int(value), "uint32" if column in _UINT32 else "uint64")

    rows = []
    for i, row in enumerate(values):
        by_column = dict(zip(COLUMNS, row, strict=True))
        groups = [Container(group, [leaf(c, v) for c, v in by_column.items() if c.startswith(group + "__")])
                  for group in ("rx", "tx", "rates")]
        rows.append(Row([Leaf("interface-name", interface_name(first + i), "string")],
                        [Leaf("admin-state", "up", "string"), Leaf("oper-state", "up", "string"),
                         leaf("mtu", by_column["mtu"]), leaf("carrier-transitions", by_column["carrier-transitions"]),
                         *groups]))
    return rows


@pytest.mark.parametrize("case, values", [
    ("zeros: one-byte varints, the shortest lengths", np.zeros((3, LEAVES_PER_ROW), np.uint64)),
    ("the largest values: ten-byte varints, lengths past 127",
     np.full((2, LEAVES_PER_ROW), U64_MAX, np.uint64)),
    ("every varint length in one row",
     np.array([[(1 << (7 * (i % 10))) - (i % 2) for i in range(LEAVES_PER_ROW)]], np.uint64)),
])
def test_rows_encode_as_the_protobuf_classes_serialise_them(case, values):
    values = values.copy()
    values[:, [COLUMNS.index(c) for c in _UINT32]] %= 1 << 32
    first, stamp = 1000, 1_700_000_000_123
    encoded = message_bytes(RowEncoder(first + len(values)).encode(first, values, stamp), stamp, 7)
    assert encoded == _message(ENCODING_PATH, reference_rows(first, values), stamp, 7).SerializeToString(), case


def test_a_stream_is_its_samples_split_into_stamped_messages():
    plan = StreamPlan(rows=130, samples=3, rows_per_message=50)
    messages = list(payloads(plan))
    expected = []
    for s, (sample_ms, values) in enumerate(samples(plan)):
        for m, first in enumerate(range(0, plan.rows, 50)):
            rows = reference_rows(first, values[first:first + 50])
            expected.append(_message(ENCODING_PATH, rows, sample_ms + 2 * m, 1001 + s).SerializeToString())
    assert len(messages) == plan.samples * plan.messages_per_sample == 9
    assert messages == expected


def test_the_engine_finds_every_feature_asked_for_with_the_last_samples_values():
    plan = StreamPlan(rows=74, samples=4)
    *_, (_, last) = samples(plan)
    with Engine(DEFAULT_ENGINE_SETTINGS) as engine:
        for payload in payloads(plan):
            engine.feed(payload)
        values, _ = engine.readings()
        assert engine.feature_count() == plan.features == 74 * 27
    assert np.array_equal(np.sort(values), np.sort(last.ravel()))


def test_counters_rise_and_gauges_wander():
    values = np.stack([v.copy() for _, v in samples(StreamPlan(rows=400, samples=6))])
    counters = [i for i, c in enumerate(COLUMNS) if c.startswith(("rx__", "tx__")) or c == "carrier-transitions"]
    steps = np.diff(values[:, :, counters].astype(np.float64), axis=0)
    assert (steps >= 0).all()
    packets = np.diff(values[:, :, COLUMNS.index("rx__packets")].astype(np.float64), axis=0)
    assert 0.6 < np.mean(packets > 0) < 0.95  # most ports are busy, a fifth idle
    rate = values[:, :, COLUMNS.index("rates__input-packets-per-second")]
    busy = rate[0] > 100
    assert (rate[1:, busy] != rate[:-1, busy]).mean() > 0.9
    assert (values[:, :, COLUMNS.index("mtu")] == values[0, :, COLUMNS.index("mtu")]).all()


def test_the_benchmark_prints_every_figure_for_a_tiny_router(tmp_path):
    figures = tmp_path / "figures.json"
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "bench_device.py"), "--features", "2000,4000",
                           "--rounds", "3", "--warmup", "1", "--json", str(figures)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    tables = [lines for block in done.stdout.split("\n\n")
              if (lines := [line for line in block.splitlines() if line.startswith("|")])]
    headers = [[cell.strip() for cell in t[0].strip("|").split("|")] for t in tables]
    assert headers == [
        ["features", "CPU per round", "per feature per round", "share of a core at 30 s",
         "resident between rounds", "per feature", "peak resident", "per feature"],
        ["features", "decode µs", "engine µs", "snapshot µs", "detector µs", "publishing µs", "collector µs",
         "other µs",
         "system share", "creation per leaf"],
        ["from", "to", "between rounds per feature", "peak per feature", "creation per leaf"]]
    figures_of = [[[cell.strip() for cell in line.strip("|").split("|")] for line in t[2:]]
                  for t in tables]
    assert [len(rows) for rows in figures_of] == [2, 2, 1]
    number = re.compile(r"-?[0-9][0-9,]*(\.[0-9]+)?( [a-zµA-Z%]+|x)?")
    assert all(number.fullmatch(cell) for rows in figures_of for row in rows for cell in row), figures_of
    # Every size's own figures are positive, but those a tiny run may leave
    # at 0: the collector, which it may never set off, what is left between
    # the stages, the system time, which the kernel may count in whole
    # ticks, and creation, the first sample's decode less a steady one's,
    # which a loaded machine may leave at or below 0; growth from a tiny
    # size to the next may be noise.
    may_be_zero = {headers[1].index(name) for name in ("collector µs", "other µs", "system share",
                                                       "creation per leaf")}
    for rows in figures_of[:2]:
        for row in rows:
            values = [float(cell.split()[0].replace(",", "")) for cell in row]
            assert all(v > 0 for i, v in enumerate(values) if rows is not figures_of[1] or i not in may_be_zero), row
            assert all(v >= 0 for v in values), row
    assert re.search(r"idle process \(listening, no input\): [0-9.]+ MiB resident", done.stdout)
    written = json.loads(figures.read_text())
    assert written["idle"] > 0
    assert [s["features"] for s in written["sizes"]] == [74 * 27, 148 * 27]
    for size in written["sizes"]:
        assert size["cpu_per_round_s"] > 0 and size["creation_ns_per_leaf"] > 0
        stages = size["stage_per_round_s"]
        assert all(seconds > 0 for stage, seconds in stages.items() if stage not in ("collector", "other")), stages
        assert "collector" in stages
        assert size["resident_peak"] >= size["resident_between"] > 0
