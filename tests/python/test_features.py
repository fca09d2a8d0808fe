"""ixotools.features, the typed layer detectors use: whole-store snapshots
against the single getters, realignment after a real vacuum, the engine's
text reports captured from fd 1, and one context driven through Engine."""
import ctypes
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyixo
import pytest

from ixotools.features import Engine, encpath_report, realign, stats_report, take_snapshot
from ixotools.telemetry_messages import leaf, message, node, row

U64_MAX = (1 << 64) - 1
libc = ctypes.CDLL(None)


def sample(path, leaves, ts, keys=None):
    return message(path, [row(keys or {"k": "v"}, [leaf(n, v) for n, v in leaves])], msg_timestamp=ts)


@pytest.fixture
def store(ixo, feed):
    """Two paths, a nested container, a value above the int64 range, a
    feature without an encoding path, timestamps that differ by feature and
    one round."""
    feed(message("if/counters", [row({"name": "eth0"}, [leaf("rx", 5), node("errors", leaf("in", 1))]),
                                 row({"name": "eth1"}, [leaf("rx", U64_MAX)])], msg_timestamp=1_000))
    feed(message("", [row({"k": "v"}, [leaf("orphan", 3)])], msg_timestamp=1_500))
    ixo.new_round()
    feed(sample("mem/summary", [("free", 7)], 2_000, {"node": "rp0"}))
    feed(message("if/counters", [row({"name": "eth0"}, [leaf("rx", 9)])], msg_timestamp=2_500))
    return ixo


@pytest.fixture
def fresh():
    """No context before or after, and an empty mapping table."""
    pyixo.destroy_ctx()
    pyixo.set_leaf_to_key_mapping(None)
    yield pyixo
    pyixo.destroy_ctx()
    pyixo.set_leaf_to_key_mapping(None)


# ---------------------------------------------------------------- snapshots

def test_snapshot_holds_what_the_single_getters_return(store):
    s = take_snapshot()
    n = store.num_features()
    assert len(s) == n == 5
    assert s.names == [store.feature_flat_name(i) for i in range(n)]
    assert s.encoding_paths == [store.feature_encpath(i) for i in range(n)]
    assert s.encoding_paths == ["if/counters", "if/counters", "if/counters", "", "mem/summary"]
    assert s.values.dtype == np.uint64 and s.timestamps.dtype == np.uint64
    assert s.values.tolist() == [store.feature_value(i) for i in range(n)] == [9, 1, U64_MAX, 3, 7]
    assert s.timestamps.tolist() == [2_500, 1_000, 1_000, 1_500, 2_000]
    assert (s.generation, s.rounds, s.round_timestamp, s.last_timestamp) == (
        store.generation(), 1, 1_500, 2_500)


def test_snapshot_keeps_its_values_when_the_store_moves_on(store, feed):
    s = take_snapshot()
    feed(message("if/counters", [row({"name": "eth0"}, [leaf("rx", 100)])], msg_timestamp=3_000))
    store.new_round()
    assert s.values[0] == 9 and s.timestamps[0] == 2_500 and s.rounds == 1
    assert take_snapshot().values[0] == 100


# ---------------------------------------------------------------- names, once per generation

def single_getter_names(ixo):
    n = ixo.num_features()
    return [ixo.feature_flat_name(i) for i in range(n)], [ixo.feature_encpath(i) for i in range(n)]


def test_rounds_without_new_features_read_no_names_again(store, feed, reads):
    first = take_snapshot()
    assert (first.names, first.encoding_paths) == single_getter_names(store)
    read_first = dict(reads)  # zero or one each: an earlier test may have built the same store
    later = []
    for r in range(5):
        feed(message("if/counters", [row({"name": "eth0"}, [leaf("rx", 20 + r)])], msg_timestamp=3_000 + r))
        store.new_round()
        later.append(take_snapshot())
    assert [s.values[0] for s in later] == [20, 21, 22, 23, 24]
    assert all(s.names == first.names and s.encoding_paths == first.encoding_paths for s in later)
    assert reads == read_first


def expire_orphan(ixo, feed):
    ixo.configure("feature_timeout", 1_000)  # what was last seen before 1,600 goes
    feed(sample("mem/summary", [("free", 8)], 2_600, {"node": "rp0"}))
    assert ixo.vacuum()["deleted_count"] == 3


def clear_and_feed_one(ixo, feed):
    ixo.clear_features()
    feed(sample("cpu", [("busy", 1)], 3_000))


# What the store goes through, and whether its generation moves.
STORE_CHANGES = {
    "a round": (lambda ixo, feed: ixo.new_round(), False),
    "a vacuum that removes nothing": (lambda ixo, feed: ixo.vacuum(), False),
    "new values for known features": (
        lambda ixo, feed: feed(sample("mem/summary", [("free", 1)], 2_600, {"node": "rp0"})), False),
    "a new feature": (lambda ixo, feed: feed(sample("mem/summary", [("used", 1)], 2_600, {"node": "rp0"})), True),
    "a vacuum that expires features": (expire_orphan, True),
    "a clear": (lambda ixo, feed: ixo.clear_features(), True),
    "a clear, then new features": (clear_and_feed_one, True),
}


@pytest.mark.parametrize("change, moves", STORE_CHANGES.values(), ids=STORE_CHANGES.keys())
def test_names_are_read_again_exactly_when_the_store_changed(store, feed, reads, change, moves):
    before = take_snapshot()
    names_before = single_getter_names(store)
    assert (before.names, before.encoding_paths) == names_before
    read_before = dict(reads)
    change(store, feed)
    after = take_snapshot()
    assert (after.names, after.encoding_paths) == single_getter_names(store)
    assert len(after) == len(after.names) == len(after.encoding_paths)
    assert (after.generation != before.generation) is moves
    assert {name: reads[name] - read_before[name] for name in reads} == dict.fromkeys(reads, int(moves))
    assert (before.names, before.encoding_paths) == names_before  # an older snapshot keeps its own


def test_encoding_paths_left_unread_until_the_store_changed_are_refused(store, feed):
    before = take_snapshot()
    names = before.names
    feed(sample("mem/summary", [("used", 1)], 2_600, {"node": "rp0"}))
    with pytest.raises(RuntimeError, match="changed after this snapshot was taken"):
        before.encoding_paths  # noqa: B018 - reading it is the test
    assert before.names == names == single_getter_names(store)[0][:len(names)]


# ---------------------------------------------------------------- realign

@pytest.fixture
def vacuumed(ixo, feed):
    """The store before and after a vacuum that expires b and d, and its mask."""
    ixo.configure("feature_timeout", 100)
    feed(sample("p", [(n, i + 1) for i, n in enumerate("abcde")], 300))
    feed(sample("p", [("a", 10), ("c", 30), ("e", 50)], 400), sample("q", [("z", 60)], 500))
    before = take_snapshot()
    mask = ixo.vacuum()["mask"]
    return before, mask, take_snapshot()


MASK_FORMS = {
    "bytearray": lambda m: m,
    "bytes": bytes,
    "uint8 array": lambda m: np.frombuffer(bytes(m), np.uint8),
    "bool array": lambda m: np.frombuffer(bytes(m), np.uint8).astype(bool),
}


@pytest.mark.parametrize("form", MASK_FORMS.values(), ids=MASK_FORMS.keys())
def test_realign_keeps_the_rows_of_the_surviving_features(vacuumed, form):
    before, mask, after = vacuumed
    assert len(before) == 6 and len(after) == 4  # b and d expired
    index = np.arange(len(before))
    pairs = np.column_stack([index, before.values.astype(np.int64)])
    names = np.array(before.names, dtype=object)
    kept_index, kept_pairs, kept_names = realign(form(mask), index, pairs, names)
    assert [before.names[i] for i in kept_index] == after.names
    assert kept_pairs.shape == (4, 2)
    assert kept_pairs[:, 0].tolist() == kept_index.tolist()
    assert kept_pairs[:, 1].tolist() == after.values.tolist()
    assert kept_names.tolist() == after.names


WRONG_LENGTHS = {
    "one row too many": lambda n: [np.zeros(n + 1)],
    "one row too few": lambda n: [np.zeros((n - 1, 3))],
    "a good array, then a bad one": lambda n: [np.zeros(n), np.zeros(n + 2)],
    "a scalar": lambda n: [np.array(5)],
}


@pytest.mark.parametrize("arrays", WRONG_LENGTHS.values(), ids=WRONG_LENGTHS.keys())
def test_realign_refuses_arrays_the_mask_does_not_fit(vacuumed, arrays):
    _, mask, _ = vacuumed
    given = arrays(len(mask))
    with pytest.raises(ValueError, match="the vacuum mask covers") as refused:
        realign(mask, *given)
    text = str(refused.value)
    assert str(len(mask)) in text
    bad = next(a for a in given if a.ndim == 0 or len(a) != len(mask))
    assert (str(len(bad)) if bad.ndim else "no rows") in text


def test_realign_refuses_a_mask_of_two_dimensions():
    with pytest.raises(ValueError, match="a vacuum mask is one-dimensional"):
        realign(np.ones((2, 2), np.uint8), np.zeros(2))


# ---------------------------------------------------------------- reports

REPORTS = {
    "stats": (stats_report, "print_stats", "total messages processed(ctx): 4\n"),
    "encoding paths": (encpath_report, "print_encpath_stats", "total encoding paths: 3\n"),
}


def printed_by_the_engine(module, method, capfd):
    capfd.readouterr()
    getattr(module, method)()
    libc.fflush(None)
    return capfd.readouterr().out


@pytest.mark.parametrize("report, method, first_line", REPORTS.values(), ids=REPORTS.keys())
def test_report_is_the_text_the_engine_prints_and_prints_nothing(store, capfd, report, method, first_line):
    printed = printed_by_the_engine(store, method, capfd)
    assert printed.startswith(first_line)
    assert report() == printed
    libc.fflush(None)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("report, method, first_line", REPORTS.values(), ids=REPORTS.keys())
def test_report_works_with_sys_stdout_replaced(store, capfd, monkeypatch, report, method, first_line):
    printed = printed_by_the_engine(store, method, capfd)
    notebook = io.StringIO()
    monkeypatch.setattr(sys, "stdout", notebook)
    assert report() == printed
    assert notebook.getvalue() == ""


def test_report_leaves_earlier_buffered_output_where_it_was_going():
    """In a process whose stdout is a pipe, Python and C stdio both buffer:
    what they hold must reach stdout before the report, not inside it."""
    script = textwrap.dedent("""
        import ctypes, sys
        import pyixo
        from ixotools.features import stats_report
        from ixotools.telemetry_messages import leaf, message, row
        pyixo.create_ctx()
        pyixo.process_gpbkv_data(message("p", [row({"k": "v"}, [leaf("a", 1)])]).SerializeToString())
        print("python before")
        ctypes.CDLL(None).printf(b"c before\\n")
        report = stats_report()
        sys.stderr.write(report)
        sys.stdout.flush()
        pyixo.print_stats()
    """)
    # unbuffered, C stdio would hold nothing back and the case would not arise
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert child.returncode == 0, child.stderr
    direct = child.stdout.removeprefix("python before\nc before\n")
    assert direct.startswith("total messages processed(ctx): 1\n")
    assert child.stderr == direct


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def test_fd_1_comes_back_when_the_report_raises(capfd, monkeypatch):
    def explode():
        os.write(1, b"half a report")
        raise RuntimeError("engine gone")

    monkeypatch.setattr(pyixo, "print_stats", explode)
    capfd.readouterr()
    target = os.fstat(1)
    descriptors = open_descriptors()
    with pytest.raises(RuntimeError, match="engine gone"):
        stats_report()
    assert (os.fstat(1).st_dev, os.fstat(1).st_ino) == (target.st_dev, target.st_ino)
    assert open_descriptors() == descriptors
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "after\n"


# ---------------------------------------------------------------- Engine

def test_engine_applies_settings_in_order_and_they_take_effect(fresh, tmp_path):
    settings = {"max_features": 4, "feature_timeout": 100}
    with Engine(settings) as engine:
        assert engine.settings == settings and list(engine.settings) == list(settings)
        engine.settings["max_features"] = 1  # a copy: the engine's record stays
        assert engine.settings == settings
        engine.feed(sample("p", [(n, 1) for n in "abcdef"], 300).SerializeToString())
        assert len(engine.snapshot()) == 4
        engine.feed(sample("q", [("z", 1)], 500).SerializeToString())
        assert engine.vacuum() == bytearray([0, 0, 0, 0])
        assert engine.vacuum() is None
        assert engine.stats() == fresh.get_stats() and engine.stats()["feature_timeout"] == 4
    assert not fresh.has_ctx()


def test_engine_replaces_an_existing_context(ixo, feed):
    feed(sample("p", [("a", 1)], 10))
    assert ixo.num_features() == 1
    with Engine() as engine:
        assert len(engine.snapshot()) == 0 and engine.settings == {}


BAD_SETTINGS = {
    "unknown key": ({"feature_timeout": 10, "no_such_setting": 1}, "no_such_setting"),
    "value beyond the engine's integer": ({"feature_timeout": 1 << 40}, "feature_timeout"),
    "value that is no integer": ({"max_features": 2.5}, "max_features"),
}


@pytest.mark.parametrize("settings, key", BAD_SETTINGS.values(), ids=BAD_SETTINGS.keys())
def test_engine_refuses_a_setting_by_name_and_leaves_no_context(fresh, settings, key):
    with pytest.raises(ValueError, match=key):
        Engine(settings)
    assert not fresh.has_ctx()


MAPPED = message("p", [row({"peer": "x"}, [leaf("afi", "ipv4"), leaf("n", 1)])]).SerializeToString()


def test_engine_mapping_applies_and_goes_with_the_engine(fresh, tmp_path):
    (tmp_path / "map").write_text("p|afi\n")
    with Engine(mapping=str(tmp_path / "map")) as engine:
        engine.feed(MAPPED)
        assert engine.snapshot().names == ["p[peer=x afi=ipv4]n"]
    fresh.create_ctx()
    fresh.process_gpbkv_data(MAPPED)
    assert fresh.get_counter_flat_names() == ["p[peer=x]n"]
    with pytest.raises(FileNotFoundError):
        Engine(mapping=str(tmp_path / "missing"))


def test_engine_without_mapping_drops_an_earlier_one(fresh, tmp_path):
    (tmp_path / "map").write_text("p|afi\n")
    fresh.set_leaf_to_key_mapping(str(tmp_path / "map"))
    with Engine() as engine:
        engine.feed(MAPPED)
        assert engine.snapshot().names == ["p[peer=x]n"]


def test_closing_a_replaced_engine_leaves_the_new_context_alone(fresh):
    old = Engine({"feature_timeout": 5})
    new = Engine()
    new.feed(sample("p", [("a", 1)], 10).SerializeToString())
    old.close()
    assert fresh.has_ctx() and len(new.snapshot()) == 1
    with pytest.raises(RuntimeError):
        old.feed(sample("p", [("b", 1)], 10).SerializeToString())
    assert old.closed and not new.closed
    new.close()
    new.close()
    assert not fresh.has_ctx()


def test_engine_reports_match_the_module_functions(fresh, capfd):
    with Engine() as engine:
        engine.feed(sample("p", [("a", 1)], 10).SerializeToString())
        engine.new_round()
        assert engine.snapshot().rounds == 1
        assert engine.stats_report() == stats_report() and "rounds: 1\n" in engine.stats_report()
        assert engine.encpath_report() == encpath_report() and "  p\n    features: 1\n" in engine.encpath_report()


# ------------------------------------------------- Engine on a Context

def _drive(engine, messages):
    """What the detection process reads of an engine fed messages, a round after each."""
    seen = []
    for m in messages:
        engine.feed(m)
        engine.new_round()
        snap = engine.snapshot()
        seen.append((snap.names, snap.values.tolist(), snap.timestamps.tolist(), snap.generation, snap.rounds,
                     engine.feature_count(), engine.stats()))
    return seen


DEVICE_A = [sample("if", [("rx", n), ("tx", 2 * n)], 1_000 * n, {"name": "eth0"}).SerializeToString()
            for n in range(1, 4)]
DEVICE_B = [sample("mem", [("free", 100 - n)], 1_000 * n, {"node": "rp0"}).SerializeToString() for n in range(1, 4)]


def test_engines_on_contexts_read_what_the_global_engine_reads_side_by_side(fresh):
    with Engine({"feature_timeout": 60_000}) as alone:
        expected_a = _drive(alone, DEVICE_A)
    with Engine({"feature_timeout": 60_000}) as alone:
        expected_b = _drive(alone, DEVICE_B)
    a = Engine({"feature_timeout": 60_000}, context=pyixo.Context())
    b = Engine({"feature_timeout": 60_000}, context=pyixo.Context())
    seen_a, seen_b = [], []
    for ma, mb in zip(DEVICE_A, DEVICE_B, strict=True):  # fed in turn
        seen_a += _drive(a, [ma])
        seen_b += _drive(b, [mb])
    assert (seen_a, seen_b) == (expected_a, expected_b)
    assert not fresh.has_ctx()  # the global context was left alone
    assert "  if\n    features: 2\n" in a.encpath_report() and b.name_parts(0) == ("mem", "node=rp0", "free")
    a.close()
    assert a.closed and not b.closed and len(b.snapshot()) == 1
    with pytest.raises(RuntimeError):
        a.feed(DEVICE_A[0])
    b.close()
    b.close()
