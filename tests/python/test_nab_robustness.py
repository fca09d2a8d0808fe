"""The robustness report: which variants of the method it scores, the two
figures of each and their summary over the salts only, on hand-written
scores, and ixo-nab --robustness over a small corpus through the service's
road."""
import subprocess

import numpy as np
import pytest

from conftest import tool_command
from ixotools.detect.method import MethodSettings
from ixotools.nab.robustness import SALTS, figures, salt_summary, variants
from test_nab_cross_validation import CORPUS, scored, small_corpus


@pytest.mark.parametrize("base_levels, moved_levels", [
    (10, [8, 12]),
    (2, [4]),        # no method has 0 levels
    (249, [247]),    # nor 251
])
def test_the_variants_are_the_base_at_each_salt_then_its_levels_moved_within_what_the_method_takes(
        base_levels, moved_levels):
    base = MethodSettings(novelty_levels=base_levels, novelty_seed=7)
    moved = variants(base)
    salted = [v for v in moved if v.salted]
    assert [v.settings for v in salted] == [MethodSettings(novelty_levels=base_levels, novelty_seed=s) for s in SALTS]
    assert [v.name for v in salted] == [f"salt {s}" for s in SALTS]
    others = [v for v in moved if not v.salted]
    assert [v.settings for v in others] == [MethodSettings(novelty_levels=n, novelty_seed=7) for n in moved_levels]
    assert [v.name for v in others] == [f"levels {n}" for n in moved_levels]


def test_each_variant_gets_both_figures_and_only_the_salts_are_summarised():
    moved = variants()
    everywhere = [scored({10: 0.9})] * 3          # every window at its first row
    nowhere = [scored({})] * 3                    # never fires: the null detector
    only_c = [scored({}), scored({}), scored({10: 0.9})]
    # Salts: perfect, null, perfect, one window of three; the levels variants
    # are null and would move the mean were they counted.
    scores = [everywhere, nowhere, everywhere, only_c, nowhere, nowhere]
    results = figures(CORPUS, moved, scores)
    standard = [(round(r.all_series["standard"], 6), round(r.cross_validated["standard"], 6)) for r in results]
    # Scored on all three, only_c is thresholded at 0.9 and gets one window: raw
    # 1 - 2 between the null's -3 and the perfect 3. Held out, c is thresholded
    # on a and b, which never fire, so it never fires either: cross-validated,
    # only_c is the null detector.
    assert standard == [(100.0, 100.0), (0.0, 0.0), (100.0, 100.0), (round(100 * 2 / 6, 6), 0.0),
                        (0.0, 0.0), (0.0, 0.0)]
    mean, spread = salt_summary(results, "all_series", "standard")
    assert (mean, spread) == pytest.approx(((100 + 0 + 100 + 100 * 2 / 6) / 4, 100.0))


def test_a_summary_without_salts_is_refused():
    (levels_only,) = figures(CORPUS, [v for v in variants() if not v.salted][:1], [[np.zeros(40)] * 3])
    with pytest.raises(ValueError, match="no salted variant"):
        salt_summary([levels_only], "cross_validated", "standard")


def test_ixo_nab_reports_robustness_over_a_corpus_and_reuses_its_runs(tmp_path):
    corpus = small_corpus(tmp_path / "corpus")
    command = [*tool_command("ixo-nab"), str(corpus), "--robustness", str(tmp_path / "cache"), "--jobs", "2"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "18 of 18 runs missing from" in done.stdout  # six variants, three series
    table = done.stdout[done.stdout.index("robustness on"):]
    rows = {line[:14].strip(): [float(x) for x in line[14:].split()] for line in table.splitlines()[3:]}
    assert list(rows) == [*(f"salt {s}" for s in SALTS), "levels 8", "levels 12", "salts, mean", "salts, spread"]
    salts = np.array([rows[f"salt {s}"] for s in SALTS])
    assert rows["salts, mean"] == pytest.approx(salts.mean(axis=0), abs=0.006)
    assert rows["salts, spread"] == pytest.approx(np.ptp(salts, axis=0), abs=0.011)
    again = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0 and "runs missing" not in again.stdout
    assert again.stdout == table
