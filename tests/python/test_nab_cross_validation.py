"""Cross-validation of the method's settings over a corpus' categories: the
folds on a tiny corpus whose candidates' scores are written by hand (each
category chosen for and thresholded by the others only), restricting scored
rows to categories, the candidates drawn from the declared space, the cache
of runs, and ixo-nab --cross-validate over a small corpus through the
service's road."""
import json
import subprocess
from dataclasses import fields, replace
from pathlib import Path

import numpy as np
import pytest

from conftest import tool_command
from ixotools.detect.method import MethodSettings
from ixotools.nab import CorpusError, CorpusSeries, score_corpus
from ixotools.nab.cross_validation import SEARCH_SPACE, cross_validate, draw_candidates, run_candidates
from ixotools.nab.scoring import PROFILES, restrict, scorable_rows, score_profile

STANDARD = PROFILES[0]


def series(category, rows=40, window=(10, 14)):
    stamps = [f"2020-01-01 {i // 60:02d}:{i % 60:02d}:00" for i in range(rows)]
    return CorpusSeries(name=f"{category}/s.csv", category=category, timestamps=stamps, values=np.zeros(rows),
                        windows=[window], probation=0)


def scored(at):
    """40 rows scoring 0 but at the given {row: score}."""
    scores = np.zeros(40)
    for row, score in at.items():
        scores[row] = score
    return scores


CORPUS = [series("a"), series("b"), series("c")]
# Candidate 0 sees a's and b's windows at 0.9 but c's only at 0.5; candidate 1
# sees only c's (at 0.9), and so is the best for c alone, yet not chosen for it.
CANDIDATES = [[scored({10: 0.9}), scored({10: 0.9}), scored({10: 0.5})],
              [scored({}), scored({}), scored({10: 0.9})]]


def test_each_category_is_scored_with_the_settings_and_threshold_chosen_on_the_others():
    result = cross_validate(CORPUS, CANDIDATES)
    got = {f.held_out: (f.chosen, round(f.training_score, 6), f.outcomes["standard"].threshold,
                        f.outcomes["standard"].raw) for f in result.folds}
    # Held out c: a and b choose candidate 0 and a threshold of 0.9, above
    # c's 0.5: missed, though 0.5 would catch it were c scored on itself.
    # Held out a (or b): candidate 0 at 0.5 catches the other two windows.
    assert got == {"a": (0, 100.0, 0.5, 1.0), "b": (0, 100.0, 0.5, 1.0), "c": (0, 100.0, 0.9, -1.0)}
    # Pooled: held-out raws 1 + 1 - 1 between the null's -3 and the perfect 3.
    assert result.pooled["standard"] == pytest.approx(100 * 4 / 6)
    assert result.pooled["reward_low_FN_rate"] == pytest.approx(100 * (1 + 1 - 2 + 6) / (3 + 6))
    # In sample, candidate 0 gets all three windows at 0.5.
    assert score_corpus(CORPUS, CANDIDATES[0])["standard"].normalised == pytest.approx(100.0)


def test_a_candidate_best_on_the_training_categories_wins_the_fold_over_the_defaults():
    # Candidate 1 sees b's and c's windows, candidate 0 only a's, at its last row.
    candidates = [[scored({14: 0.9}), scored({}), scored({})],
                  [scored({}), scored({10: 0.9}), scored({10: 0.9})]]
    chosen = {f.held_out: f.chosen for f in cross_validate(CORPUS, candidates).folds}
    assert chosen == {"a": 1, "b": 1, "c": 1}


def test_a_held_out_category_without_windows_counts_its_false_alarms_only():
    corpus = [*CORPUS[:2], replace(series("quiet"), windows=[])]
    alarms = scored({5: 0.9, 25: 0.9})
    result = cross_validate(corpus, [[scored({10: 0.9}), scored({10: 0.9}), alarms]])
    (quiet,) = (f for f in result.folds if f.held_out == "quiet")
    assert (quiet.outcomes["standard"].raw, quiet.outcomes["standard"].categories["quiet"].fp) == (-0.22, 2)
    assert result.pooled["standard"] == pytest.approx(100 * (2 - 0.22 + 2) / 4)


@pytest.mark.parametrize("corpus, message", [
    ([series("a"), series("a", rows=41)], "at least two categories"),
    ([series("a"), replace(series("b"), windows=[])], "without a, the corpus has no anomaly windows"),
])
def test_folds_that_cannot_be_chosen_are_refused(corpus, message):
    with pytest.raises(ValueError, match=message):
        cross_validate(corpus, [[np.zeros(len(s)) for s in corpus]])


@pytest.mark.parametrize("kept", [["a"], ["b", "c"], ["a", "c"]])
def test_rows_restricted_to_categories_score_as_those_categories_alone(kept):
    corpus = [*CORPUS, replace(series("d", rows=60), windows=[(5, 9), (30, 44)])]
    scores = [scored({10: 0.9, 30: 0.4}), scored({12: 0.7}), scored({2: 0.8, 10: 0.3}), np.linspace(0, 1, 60)]
    alone = [(s, x) for s, x in zip(corpus, scores, strict=True) if s.category in kept]
    for profile in PROFILES:
        restricted = score_profile(restrict(scorable_rows(corpus, scores), kept), profile)
        direct = score_profile(scorable_rows([s for s, _ in alone], [x for _, x in alone]), profile)
        assert restricted == direct


def test_candidates_are_the_defaults_then_distinct_draws_from_the_space_fixed_by_the_seed():
    candidates = draw_candidates(12, seed=3)
    assert candidates == draw_candidates(12, seed=3) and candidates != draw_candidates(12, seed=4)
    assert candidates[0] == MethodSettings() and len(set(candidates)) == 12
    for c in candidates[1:]:
        assert all(getattr(c, name) in choices for name, choices in SEARCH_SPACE.items())
    for name in {f.name for f in fields(MethodSettings)} - set(SEARCH_SPACE):
        assert {getattr(c, name) for c in candidates} == {getattr(MethodSettings(), name)}


@pytest.mark.parametrize("space, budget, count", [
    ({"novelty_levels": (6, 8)}, 10, 3),       # the defaults and both choices: nothing else to draw
    ({"novelty_levels": (10, 12)}, 10, 2),     # 10 is the default: one draw differs from it
    ({"novelty_levels": (6, 8, 12)}, 2, 2),
])
def test_a_space_smaller_than_the_budget_gives_every_setting_once(space, budget, count):
    assert len(set(draw_candidates(budget, 0, space))) == len(draw_candidates(budget, 0, space)) == count


@pytest.mark.parametrize("space, budget, message", [
    ({"novelty_colour": (1, 2)}, 3, "names no setting novelty_colour"),
    (SEARCH_SPACE, 0, "at least one candidate"),
])
def test_a_search_that_cannot_be_drawn_is_refused(space, budget, message):
    with pytest.raises(ValueError, match=message):
        draw_candidates(budget, 0, space)


RUNS: list[tuple[str, int]] = []


def remembered_run(s, settings):
    RUNS.append((s.name, settings.novelty_levels))
    return np.full(len(s), settings.novelty_levels / 100)


def test_each_candidate_runs_on_each_series_once_and_is_read_from_the_cache_after(tmp_path):
    candidates = [MethodSettings(), MethodSettings(novelty_levels=6)]
    RUNS.clear()
    first = run_candidates(CORPUS, candidates, tmp_path, 1, remembered_run)
    assert sorted(RUNS) == sorted((s.name, c.novelty_levels) for s in CORPUS for c in candidates)
    RUNS.clear()
    again = run_candidates(CORPUS, [*candidates, MethodSettings(novelty_levels=8)], tmp_path, 1, remembered_run)
    assert sorted(RUNS) == [(s.name, 8) for s in CORPUS]  # only the new candidate ran
    assert [[x.tolist() for x in c] for c in again[:2]] == [[x.tolist() for x in c] for c in first]
    settings = [json.loads(p.read_text()) for p in tmp_path.glob("*/settings.json")]
    assert sorted(s["novelty_levels"] for s in settings) == [6, 8, 10]


def test_a_cached_run_that_does_not_fit_its_series_is_refused(tmp_path):
    run_candidates(CORPUS, [MethodSettings()], tmp_path, 1, remembered_run)
    (cached, *_) = sorted(tmp_path.glob("*/a/s.npy"))
    np.save(cached, np.zeros(3))
    with pytest.raises(CorpusError, match=r"\(3,\) scores where a/s.csv has 40 rows; remove it"):
        run_candidates(CORPUS, [MethodSettings()], tmp_path, 1, remembered_run)


def stamp(row):
    return str(np.datetime64("2015-03-01T00:00:00") + np.timedelta64(5 * row, "m")).replace("T", " ")


def small_corpus(root: Path) -> Path:
    """Three categories of a steady series whose level rises at row 250."""
    rng = np.random.default_rng(5)
    windows = {}
    for category in ("a", "b", "c"):
        values = 50.0 + rng.normal(0.0, 1.0, 300)
        values[250:] += 40.0
        path = root / "data" / category / "x.csv"
        path.parent.mkdir(parents=True)
        path.write_text("timestamp,value\n" + "".join(f"{stamp(i)},{v:.3f}\n" for i, v in enumerate(values)))
        windows[f"{category}/x.csv"] = [[stamp(245), stamp(260)]]
    (root / "labels").mkdir()
    (root / "labels" / "combined_windows.json").write_text(json.dumps(windows))
    return root


def test_ixo_nab_cross_validates_a_corpus_in_processes_and_reuses_its_runs(tmp_path):
    corpus = small_corpus(tmp_path / "corpus")
    command = [*tool_command("ixo-nab"), str(corpus), "--cross-validate", str(tmp_path / "cache"), "--budget", "2",
               "--jobs", "2", "--seed", "1"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "6 of 6 runs missing from" in done.stdout
    table = done.stdout[done.stdout.index("cross-validated on"):]
    lines = table.splitlines()
    assert [line.split()[0] for line in lines[2:5]] == [p.name for p in PROFILES]
    held_out = [line.split() for line in lines[8:11]]
    assert [row[0] for row in held_out] == ["a", "b", "c"] and all(row[1] in ("0", "1") for row in held_out)
    assert all(int(row[5]) + int(row[7]) == 1 for row in held_out), table  # one window each: found or missed
    again = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0 and "runs missing" not in again.stdout
    assert again.stdout == table
