"""The benchmark harness: a series' values through telemetry into the
engine's features and back (negative values, the precision kept), the
results files, and runs of the service's road over small corpora: one
score per row, each from the rows up to it only."""
import csv
import json
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import tool_command
from ixotools.features import Engine
from ixotools.nab import CorpusSeries, load_corpus
from ixotools.nab.corpus import read_scores
from ixotools.nab.harness import run_series, write_results
from ixotools.nab.series_telemetry import encoding_path, from_feature_values, series_messages, to_units, unit_exponent
from ixotools.settings import engine_settings

# Values of the kinds the corpus holds: negative, a dozen decimals, hundreds
# of millions, three decimals read back as a long float, zero.
VALUES = {
    "negative": (-21.998788838600007, 5e-10),
    "a small fraction": (0.000385004945833, 5e-10),
    "hundreds of millions": (863964000.0, 0.0),
    "three decimals": (1.6019999999999999, 5e-10),
    "zero": (0.0, 0.0),
}


def test_values_come_back_from_the_engines_feature_to_the_nano_unit():
    names = list(VALUES)
    values = np.array([VALUES[n][0] for n in names])
    read = []
    with Engine(engine_settings(())) as engine:
        for m in series_messages("cat/x.csv", values, 1_600_000_000_000, 30_000):
            engine.feed(m.SerializeToString())
            snapshot = engine.snapshot()
            assert snapshot.encoding_paths == [encoding_path("cat/x.csv")]  # one feature for the series
            read.append(from_feature_values(snapshot.values, unit_exponent(values))[0])
    for name, got in zip(names, read, strict=True):
        want, tolerance = VALUES[name]
        assert abs(got - want) <= tolerance, name


def test_distinct_values_a_nano_unit_apart_stay_distinct():
    assert to_units(np.array([0.000385004, 0.000385005, -0.000000001, 8.6e8 + 0.125]), 9).tolist() == [
        385004, 385005, -1, 860_000_000_125_000_000]


# Series too large for nano-units travel in the finest unit that holds them,
# and come back from the feature as they went.
LARGE = [
    ("just above nano-units", [9.3e9, -1.5], 8),
    ("a trillion with a fraction", [1e12, 1.5], 6),
    ("negative and huge", [-3e15, 7.0], 3),
    ("beyond 2^63 itself", [1e20, 2.0], -2),
]


@pytest.mark.parametrize("values, exponent", [c[1:] for c in LARGE], ids=[c[0] for c in LARGE])
def test_a_series_too_large_for_nano_units_goes_in_the_finest_unit_that_holds_it(values, exponent):
    array = np.array(values)
    assert unit_exponent(array) == exponent
    with Engine(engine_settings(())) as engine:
        back = []
        for m in series_messages("cat/big.csv", array, 1_600_000_000_000, 30_000):
            engine.feed(m.SerializeToString())
            back.append(from_feature_values(engine.snapshot().values, exponent)[0])
    assert back == pytest.approx(values, rel=1e-15, abs=10.0**-exponent)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_values_that_are_no_number_are_refused_with_their_row(value):
    with pytest.raises(ValueError, match=r"row 2: the value .* is not a number"):
        unit_exponent(np.array([1.0, value]))


def corpus_dir(root: Path, series: dict[str, list[float]], windows: dict[str, list[list[str]]] | None) -> Path:
    for name, values in series.items():
        path = root / "data" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("timestamp,value\n" + "".join(f"{stamp(i)},{v!r}\n" for i, v in enumerate(values)))
    if windows is not None:
        (root / "labels").mkdir()
        (root / "labels" / "combined_windows.json").write_text(json.dumps(windows))
    return root


def stamp(row: int) -> str:
    return str(np.datetime64("2015-03-01T00:00:00") + np.timedelta64(5 * row, "m")).replace("T", " ")


def test_results_files_hold_each_row_with_its_score_and_label_and_read_back(tmp_path):
    (s,) = load_corpus(corpus_dir(tmp_path / "c", {"k/x.csv": [1.5, -2.0, 3.25, 4.0, 5.0]},
                                  {"k/x.csv": [[stamp(1), stamp(2)]]}))
    scores = np.array([0.0, 0.25, 1.0, 0.5, 0.125])
    path = write_results(tmp_path / "r", "ixo", s, scores)
    assert path == tmp_path / "r" / "ixo" / "k" / "ixo_x.csv"
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    assert rows[:3] == [["timestamp", "value", "anomaly_score", "label"], [stamp(0), "1.5", "0.0", "0"],
                        [stamp(1), "-2.0", "0.25", "1"]]
    assert [r[3] for r in rows[1:]] == ["0", "1", "1", "0", "0"]
    assert read_scores(tmp_path / "r", "ixo", s).tolist() == scores.tolist()


def steady_then_spike(rows: int, spike_at: int) -> list[float]:
    rng = np.random.default_rng(7)
    values = 50.0 + rng.normal(0.0, 1.0, rows)
    values[spike_at] = 500.0
    return values.round(3).tolist()


def test_each_row_is_scored_at_its_own_round_from_the_rows_up_to_it(tmp_path):
    (s,) = load_corpus(corpus_dir(tmp_path, {"k/x.csv": steady_then_spike(300, 250)}, None))
    scores = run_series(s)
    assert scores.shape == (300,) and np.all((scores >= 0.0) & (scores <= 1.0))
    assert scores[:3].tolist() == [0.0, 0.0, 0.0]  # before three messages agreed on the time, no round
    assert int(np.argmax(scores)) == 250
    # Cut after the spike, the series scores its rows exactly as before: no
    # row's score came from a later row.
    cut = CorpusSeries(name=s.name, category=s.category, timestamps=s.timestamps[:251], values=s.values[:251],
                       windows=[], probation=0)
    assert run_series(cut).tolist() == scores[:251].tolist()


def test_ixo_nab_runs_a_corpus_and_scores_what_it_wrote(tmp_path):
    corpus = corpus_dir(tmp_path / "corpus", {"k/spike.csv": steady_then_spike(300, 250),
                                              "m/steady.csv": steady_then_spike(120, 0)[1:]},
                        {"k/spike.csv": [[stamp(245), stamp(255)]], "m/steady.csv": []})
    results = tmp_path / "results"
    done = subprocess.run([*tool_command("ixo-nab"), str(corpus), "--out", str(results)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for name, rows in (("k/ixo_spike.csv", 300), ("m/ixo_steady.csv", 119)):
        with (results / "ixo" / name).open(newline="") as f:
            assert len(list(csv.DictReader(f))) == rows
    scored = subprocess.run([*tool_command("ixo-nab"), "--score", str(results), str(corpus)],
                            capture_output=True, text=True, timeout=60)
    assert scored.returncode == 0, scored.stderr
    assert "detector ixo" in scored.stdout and "standard" in scored.stdout


def test_a_series_whose_clock_goes_back_an_hour_runs_every_row_and_is_said_so(tmp_path):
    # 200 five-minute rows, then the clock set back an hour: 12 rows repeat a time.
    stamps = [stamp(i) for i in range(200)] + [stamp(i - 12) for i in range(200, 300)]
    path = tmp_path / "corpus" / "data" / "k" / "back.csv"
    path.parent.mkdir(parents=True)
    path.write_text("timestamp,value\n" + "".join(f"{s},{v!r}\n" for s, v in zip(stamps, steady_then_spike(300, 250),
                                                                                 strict=True)))
    done = subprocess.run([*tool_command("ixo-nab"), str(tmp_path / "corpus"), "--out", str(tmp_path / "results")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "300 rows, 1 out of order" in done.stdout
    assert "1 row out of order in 1 series, taken in file order" in done.stdout
    with (tmp_path / "results" / "ixo" / "k" / "ixo_back.csv").open(newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["timestamp"] for r in rows] == stamps
    assert max(range(300), key=lambda i: float(rows[i]["anomaly_score"])) == 250


def test_a_series_of_huge_values_runs_and_keeps_its_values(tmp_path):
    values = [1.0, 2.0, 1e12, 3.5]
    corpus = corpus_dir(tmp_path / "corpus", {"k/huge.csv": values}, None)
    done = subprocess.run([*tool_command("ixo-nab"), str(corpus), "--out", str(tmp_path / "results")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    with (tmp_path / "results" / "ixo" / "k" / "ixo_huge.csv").open(newline="") as f:
        assert [float(r["value"]) for r in csv.DictReader(f)] == values


@pytest.mark.parametrize("args, message", [
    (["c"], "one of the arguments --out --score --cross-validate --robustness is required"),
    (["c", "--out", "r", "--detector", "x"], "--detector goes with --score"),
    (["c", "--score", "r", "--detector", "a/b"], "--detector names a folder"),
    (["c", "--out", "r", "--jobs", "2"], "--jobs goes with --cross-validate or --robustness"),
    (["c", "--robustness", "k", "--seed", "1"], "--seed goes with --cross-validate"),
    (["c", "--robustness", "k", "--jobs", "0"], "--jobs must lie in 1 to 64, got 0"),
    (["c", "--robustness", "k", "--cross-validate", "k"], "not allowed with argument"),
    (["c", "--cross-validate", "k", "--budget", "0"], "--budget must lie in 1 to 1000, got 0"),
    (["c", "--cross-validate", "k", "--jobs", "65"], "--jobs must lie in 1 to 64, got 65"),
    (["c", "--cross-validate", "k", "--seed", "-1"], "--seed must lie in 0 to 2^32 - 1, got -1"),
    (["c", "--cross-validate", "k", "--budget", "many"], "invalid int value: 'many'"),
])
def test_usage_mistakes_are_refused(args, message):
    done = subprocess.run([*tool_command("ixo-nab"), *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and message in done.stderr
