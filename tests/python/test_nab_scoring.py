"""The benchmark scorer on small series whose worth is worked out by hand
from the scoring rules (sigma(x) = 2 / (1 + e^(5x)) - 1 = tanh(-5x/2)), the
threshold chosen over several series per profile, normalisation, reading a
corpus folder and its mistakes, and once, when IXO_NAB_CORPUS names the
corpus, the published detector's figures."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import tool_command
from ixotools.nab import CorpusError, CorpusSeries, load_corpus, score_corpus
from ixotools.nab.scoring import PROFILES, outcome, scorable_rows

STANDARD, LOW_FP, LOW_FN = PROFILES


def series(windows, rows=40, probation=0, category="c", name="s"):
    stamps = [f"2020-01-01 {i // 60:02d}:{i % 60:02d}:00" for i in range(rows)]
    return CorpusSeries(name=f"{category}/{name}.csv", category=category, timestamps=stamps,
                        values=np.zeros(rows), windows=windows, probation=probation)


def detections(rows, *at):
    scores = np.zeros(rows)
    scores[list(at)] = 1.0
    return scores


# One window of 5 rows (10 to 14) in 40 rows: (windows, probation, detected rows, profile) -> raw, TP, FP, missed.
LAST_ROW = np.tanh(0.5) / np.tanh(2.5)      # p = -1/5
ROW_12 = np.tanh(1.5) / np.tanh(2.5)        # p = -3/5
JUST_AFTER = -np.tanh(0.625)                # q = (15 - 14) / (5 - 1)
WORTH = {
    "at the window's first row": ([(10, 14)], 0, [10], STANDARD, (1.0, 1, 0, 0)),
    "at its last row": ([(10, 14)], 0, [14], STANDARD, (LAST_ROW, 1, 0, 0)),
    "inside it, only the earliest counts": ([(10, 14)], 0, [14, 12], STANDARD, (ROW_12, 1, 0, 0)),
    "just after it": ([(10, 14)], 0, [15], STANDARD, (-1 + 0.11 * JUST_AFTER, 0, 1, 1)),
    "just after it, low FP": ([(10, 14)], 0, [15], LOW_FP, (-1 + 0.22 * JUST_AFTER, 0, 1, 1)),
    "far after it": ([(10, 14)], 0, [30], STANDARD, (-1.11, 0, 1, 1)),
    "before the first window": ([(10, 14)], 0, [2], STANDARD, (-1.11, 0, 1, 1)),
    "in the probationary period": ([(10, 14)], 5, [2], STANDARD, (-1.0, 0, 0, 1)),
    "nothing, low FN": ([(10, 14)], 0, [], LOW_FN, (-2.0, 0, 0, 1)),
    "after the later of two windows that ended": ([(2, 4), (10, 14)], 0, [20, 2],
                                                  STANDARD, (1 - 1 - 0.11 * np.tanh(3.75), 1, 1, 1)),
    "after a window of one row": ([(10, 10)], 0, [11], STANDARD, (-1.11, 0, 1, 1)),
}


@pytest.mark.parametrize("windows, probation, detected, profile, expected", WORTH.values(), ids=WORTH.keys())
def test_a_detection_is_worth_what_its_place_makes_it(windows, probation, detected, profile, expected):
    s = series(windows, probation=probation)
    rows = scorable_rows([s], [detections(40, *detected)])
    (result,) = outcome(rows, rows.scores >= 1.0, profile).values()
    assert (result.tp, result.fp, result.missed) == expected[1:]
    assert result.raw == pytest.approx(expected[0], abs=1e-9)


def test_one_threshold_per_profile_over_every_series():
    # Series a's window is seen only at 0.3; seeing it costs b ten false
    # positives at 0.5 before its first window: worth it at A_FP 0.11
    # (+2 - 1.1), not at 0.22 (+2 - 2.2).
    a = series([(10, 14)], category="x", name="a")
    b = series([(30, 34)], category="y", name="b")
    b_scores = np.zeros(40)
    b_scores[30], b_scores[:10] = 0.9, 0.5
    results = score_corpus([a, b], [detections(40, 10) * 0.3, b_scores])
    got = {name: (r.threshold, round(r.raw, 9), r.null_raw, r.perfect_raw, round(r.normalised, 4))
           for name, r in results.items()}
    assert got == {"standard": (0.3, 0.9, -2.0, 2.0, 72.5),
                   "reward_low_FP_rate": (0.9, 0.0, -2.0, 2.0, 50.0),
                   "reward_low_FN_rate": (0.3, 0.9, -4.0, 2.0, round(100 * 4.9 / 6, 4))}
    standard = results["standard"].categories
    assert [(c.tp, c.fp, c.missed) for c in standard.values()] == [(1, 0, 0), (1, 10, 0)]
    assert standard["y"].raw == pytest.approx(1 - 1.1)


# One window (10 to 14): scores at rows -> the threshold and raw score chosen.
THRESHOLDS = {
    "never firing, when every detection costs": ({30: 1.0}, np.inf, -1.0),
    "of equal bests the highest (row 12 adds nothing once row 10 counts)": ({10: 0.8, 12: 0.5}, 0.8, 1.0),
    "rows of one score detect together": ({10: 0.5, 30: 0.5}, 0.5, 0.89),
}


@pytest.mark.parametrize("scored, threshold, raw", THRESHOLDS.values(), ids=THRESHOLDS.keys())
def test_the_threshold_is_a_score_that_maximises_the_raw_score(scored, threshold, raw):
    scores = np.zeros(40)
    scores[list(scored)] = list(scored.values())
    result = score_corpus([series([(10, 14)])], [scores])["standard"]
    assert (result.threshold, round(result.raw, 9)) == (threshold, raw)


def test_a_window_is_worth_only_what_its_own_rows_detect():
    # b's window is seen only at its last row (worth 0.468), at a threshold
    # that also lets 15 false positives through (-1.65): not worth it, even
    # though a's window, seen earlier in the search, is worth a full 1.
    b_scores = np.zeros(40)
    b_scores[34], b_scores[:15] = 0.5, 0.5
    result = score_corpus([series([(10, 14)], name="a"), series([(30, 34)], name="b")],
                          [detections(40, 10) * 0.9, b_scores])["standard"]
    assert (result.threshold, result.raw) == (0.9, 0.0)


@pytest.mark.parametrize("seed", range(10))
def test_the_search_finds_the_best_of_every_threshold_tried_one_by_one(seed):
    # Against the per-row rules above, one threshold at a time: scores of
    # one decimal, so that ties within and across windows abound; the
    # windows' rows score higher, so that the best threshold lies inside.
    rng = np.random.default_rng(seed)
    corpus = [series([(5, 9), (20, 29), (50, 52)], rows=60, probation=7, name="a"),
              series([(30, 45)], rows=60, name="b"), series([], rows=60, name="c")]
    scores = [rng.integers(0, 10, 60) / 10 for _ in corpus]
    for s, row_scores in zip(corpus, scores, strict=True):
        for start, end in s.windows:
            row_scores[start:end + 1] = np.minimum(row_scores[start:end + 1] + 0.4, 1.0)
    rows = scorable_rows(corpus, scores)
    for profile in PROFILES:
        tried = {t: sum(r.raw for r in outcome(rows, rows.scores >= t, profile).values())
                 for t in [np.inf, *np.unique(rows.scores)]}
        result = score_corpus(corpus, scores, [profile])[profile.name]
        assert result.raw == pytest.approx(max(tried.values()), abs=1e-9)
        assert tried[result.threshold] == pytest.approx(result.raw, abs=1e-9)


def test_a_window_inside_the_probationary_period_costs_every_detector_alike():
    # The perfect detector's hit at row 2 does not count either: the
    # window moves neither end of the scale.
    s = series([(2, 4), (10, 14)], probation=5)
    result = score_corpus([s], [detections(40, 2, 10)])["standard"]
    assert (result.null_raw, result.perfect_raw, result.raw, result.normalised) == (-2.0, 0.0, 0.0, 100.0)


@pytest.mark.parametrize("scores, message", [
    ([np.zeros(39)], "scores for 40 rows"),
    ([np.full(40, np.nan)], "finite"),
    ([], "0 score arrays for 1 series"),
])
def test_scores_that_do_not_fit_the_series_are_refused(scores, message):
    with pytest.raises(ValueError, match=message):
        score_corpus([series([(10, 14)])], scores)


def test_a_corpus_without_windows_cannot_be_normalised():
    with pytest.raises(ValueError, match="no anomaly windows"):
        score_corpus([series([])], [np.zeros(40)])


# Reading a corpus folder.

def make_corpus(root: Path, files: dict[str, str], windows: object | None = None) -> Path:
    for name, text in files.items():
        path = root / "data" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if windows is not None:
        (root / "labels").mkdir()
        (root / "labels" / "combined_windows.json").write_text(
            windows if isinstance(windows, str) else json.dumps(windows))
    return root


def csv_text(n, start_minute=0, value=lambda i: f"{i}.5"):
    return "timestamp,value\n" + "".join(f"2020-01-01 00:{start_minute + i:02d}:00,{value(i)}\n" for i in range(n))


def test_a_corpus_folder_reads_as_series_with_row_windows(tmp_path):
    # A repeated time (a clock set back) is allowed; windows name times in
    # either written form and cover the rows within them.
    repeated = "timestamp,value\n" + "".join(f"2020-01-01 00:{m:02d}:00,{m}\n" for m in [0, 1, 1, 2, 3, 4])
    corpus = make_corpus(tmp_path, {"b/two.csv": repeated, "a/one.csv": csv_text(20)},
                         {"a/one.csv": [["2020-01-01 00:03:00.000000", "2020-01-01 00:05:00"],
                                        ["2020-01-01 00:10:00", "2020-01-01 00:10:00"]],
                          "b/two.csv": [["2020-01-01 00:01:00", "2020-01-01 00:02:00"]],
                          "b/absent.csv": [["2020-01-01 00:01:00", "2020-01-01 00:02:00"]]})
    one, two = load_corpus(corpus)
    assert (one.name, one.category, one.windows, one.probation, len(one)) == ("a/one.csv", "a", [(3, 5), (10, 10)],
                                                                              3, 20)
    assert one.values[:2].tolist() == [0.5, 1.5] and one.timestamps[0] == "2020-01-01 00:00:00"
    assert (two.name, two.windows) == ("b/two.csv", [(1, 3)])


# Five-minute rows from 00:00 to 01:55, then the clock set back an hour:
# 01:00 to 02:25 again. Window -> the rows from its first within to its last.
BACK_AN_HOUR = [f"2020-01-01 {m // 60:02d}:{m % 60:02d}:00" for m in [*range(0, 120, 5), *range(60, 150, 5)]]
WINDOWS_ACROSS_THE_JUMP = {
    "before the hour repeated": (["00:10:00", "00:20:00"], (2, 4)),
    "only after the jump": (["02:05:00", "02:15:00"], (37, 39)),
    "in the repeated hour: both passes and what lies between": (["01:40:00", "01:45:00"], (20, 33)),
    "reaching the series' latest time, its last row": (["02:20:00", "02:25:00"], (40, 41)),
}


@pytest.mark.parametrize("window, rows", WINDOWS_ACROSS_THE_JUMP.values(), ids=WINDOWS_ACROSS_THE_JUMP.keys())
def test_a_series_whose_clock_goes_back_is_read_in_file_order(tmp_path, window, rows):
    text = "timestamp,value\n" + "".join(f"{t},{i}\n" for i, t in enumerate(BACK_AN_HOUR))
    corpus = make_corpus(tmp_path, {"a/x.csv": text}, {"a/x.csv": [[f"2020-01-01 {w}" for w in window]]})
    (read,) = load_corpus(corpus)
    assert (len(read), read.out_of_order, read.windows) == (42, 1, [rows])
    assert read.values.tolist() == list(range(42)) and read.timestamps[24] == "2020-01-01 01:00:00"


def test_scoring_a_series_whose_clock_goes_back_says_so_and_scores_it(tmp_path):
    text = "timestamp,value\n" + "".join(f"{t},{i}\n" for i, t in enumerate(BACK_AN_HOUR))
    corpus = make_corpus(tmp_path / "corpus", {"a/x.csv": text, "b/y.csv": GOOD},
                         {"a/x.csv": [["2020-01-01 02:05:00", "2020-01-01 02:15:00"]]})
    write_results(tmp_path / "results", [f"{t},{1.0 if i == 37 else 0.0},z\n" for i, t in enumerate(BACK_AN_HOUR)])
    write_results(tmp_path / "results", [f"2020-01-01 00:{i:02d}:00,0.0,z\n" for i in range(10)], name="b/y.csv")
    done = subprocess.run([*tool_command("ixo-nab"), "--score", str(tmp_path / "results"), str(corpus),
                           "--detector", "d"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1:3] == ["a/x.csv: 1 row dated before the row above, taken in file order",
                          "1 row out of order in 1 series, taken in file order"]
    assert lines[4].split() == ["standard", "1", "1.000", "100.00"]


def test_without_a_labels_file_no_series_has_windows(tmp_path):
    (series_read,) = load_corpus(make_corpus(tmp_path, {"a/one.csv": csv_text(5)}))
    assert series_read.windows == []


GOOD = csv_text(10)
BAD_CORPORA = {
    "a row with a field missing": ({"a/x.csv": GOOD + "2020-01-01 00:30:00\n"}, None, "x.csv line 12: 1 fields"),
    "a value that is no number": ({"a/x.csv": csv_text(3, value=lambda i: "n/a" if i == 1 else "1")}, None,
                                  "line 3: value 'n/a' is not a number"),
    "a value that is not finite": ({"a/x.csv": csv_text(3, value=lambda i: "inf")}, None, "is not finite"),
    "a timestamp that is none": ({"a/x.csv": GOOD + "yesterday,4\n"}, None, "'yesterday' is not a timestamp"),
    "a header without value": ({"a/x.csv": "timestamp,v\n2020-01-01 00:00:00,1\n"}, None, "lacks value"),
    "no rows": ({"a/x.csv": "timestamp,value\n"}, None, "no rows after the header"),
    "no data folder": ({}, None, "no data/ folder"),
    "a window past the series' end": ({"a/x.csv": GOOD}, {"a/x.csv": [["2020-01-01 00:05:00",
                                                                        "2020-01-01 00:20:00"]]},
                                      "names a time outside the series"),
    "a window before its start": ({"a/x.csv": GOOD}, {"a/x.csv": [["2019-12-31 23:00:00",
                                                                    "2020-01-01 00:02:00"]]},
                                  "names a time outside the series"),
    "a window between two rows": ({"a/x.csv": GOOD}, {"a/x.csv": [["2020-01-01 00:05:10",
                                                                    "2020-01-01 00:05:20"]]}, "holds no row"),
    "a window ending before it starts": ({"a/x.csv": GOOD}, {"a/x.csv": [["2020-01-01 00:05:00",
                                                                           "2020-01-01 00:04:00"]]},
                                         "ends before it starts"),
    "overlapping windows": ({"a/x.csv": GOOD}, {"a/x.csv": [["2020-01-01 00:01:00", "2020-01-01 00:04:00"],
                                                             ["2020-01-01 00:04:00", "2020-01-01 00:06:00"]]},
                            "overlap at row 5"),
    "a window time that is none": ({"a/x.csv": GOOD}, {"a/x.csv": [["soon", "2020-01-01 00:04:00"]]},
                                   "'soon' is not a timestamp"),
    "labels that are no JSON": ({"a/x.csv": GOOD}, "{", "not JSON"),
    "a window that is no pair": ({"a/x.csv": GOOD}, {"a/x.csv": [["2020-01-01 00:01:00"]]},
                                 "must be a list of [start, end]"),
}


@pytest.mark.parametrize("files, windows, message", BAD_CORPORA.values(), ids=BAD_CORPORA.keys())
def test_a_corpus_mistake_is_named_where_it_is(tmp_path, files, windows, message):
    with pytest.raises(CorpusError, match=message.replace("[", r"\[").replace("(", r"\(")):
        load_corpus(make_corpus(tmp_path, files, windows))


def write_results(root: Path, rows: list[str], detector="d", name="a/x.csv"):
    category, file_name = name.split("/")
    path = root / detector / category / f"{detector}_{file_name}"
    path.parent.mkdir(parents=True)
    path.write_text("timestamp,anomaly_score,extra\n" + "".join(rows))


@pytest.mark.parametrize("rows, message", [
    ([f"2020-01-01 00:{i:02d}:00,0.5,z\n" for i in range(9)], "9 rows where a/x.csv has 10"),
    ([f"2020-01-01 00:{i + 1:02d}:00,0.5,z\n" for i in range(10)], "row 1: timestamp 2020-01-01 00:01:00 where"),
    (None, "no results for a/x.csv"),
])
def test_scoring_results_that_do_not_match_the_corpus_fails_with_a_message(tmp_path, rows, message):
    corpus = make_corpus(tmp_path / "corpus", {"a/x.csv": GOOD},
                         {"a/x.csv": [["2020-01-01 00:05:00", "2020-01-01 00:06:00"]]})
    if rows is not None:
        write_results(tmp_path / "results", rows)
    done = subprocess.run([*tool_command("ixo-nab"), "--score", str(tmp_path / "results"), str(corpus),
                           "--detector", "d"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert message in done.stderr and "Traceback" not in done.stderr


def test_score_prints_the_profiles_and_categories_of_results_written_in_another_time_format(tmp_path):
    corpus = make_corpus(tmp_path / "corpus", {"a/x.csv": GOOD},
                         {"a/x.csv": [["2020-01-01 00:05:00", "2020-01-01 00:06:00"]]})
    write_results(tmp_path / "results", [f"2020-01-01T00:{i:02d}:00.000,{1.0 if i == 5 else 0.0},z\n"
                                         for i in range(10)])
    done = subprocess.run([*tool_command("ixo-nab"), "--score", str(tmp_path / "results"), str(corpus),
                           "--detector", "d"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].split() == ["profile", "threshold", "raw", "score", "normalized"]
    assert lines[2].split() == ["standard", "1", "1.000", "100.00"]
    assert "  a                             1.000     1      0      0" in lines


@pytest.mark.skipif("IXO_NAB_CORPUS" not in os.environ, reason="IXO_NAB_CORPUS names no benchmark corpus")
def test_the_published_detector_scores_its_published_figures():
    corpus = Path(os.environ["IXO_NAB_CORPUS"])
    done = subprocess.run([*tool_command("ixo-nab"), "--score", str(corpus / "published"), str(corpus),
                           "--detector", "numenta"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    figures = {line.split()[0]: float(line.split()[3]) for line in done.stdout.splitlines()[2:5]}
    assert figures == pytest.approx({"standard": 72.97, "reward_low_FP_rate": 66.62, "reward_low_FN_rate": 76.82},
                                    abs=0.05)
