"""Rounds and the vacuum from Python: expiry, full and unstable encoding paths,
the survivor mask, and renumbering."""
import numpy as np
import pytest

from conftest import djb2
from ixotools.telemetry_messages import leaf, message, row


def sample(path, leaves, ts):
    return message(path, [row({"k": "v"}, [leaf(n, v) for n, v in leaves])], msg_timestamp=ts)


def test_vacuum_with_every_rule_off_does_nothing(ixo, feed):
    ixo.configure("delete_full_feature_buckets", 0)
    feed(sample("p", [("a", 1)], 10))
    assert ixo.vacuum() is None and ixo.num_features() == 1


def test_expired_features_go_and_survivors_are_renumbered(ixo, feed):
    ixo.configure("feature_timeout", 100)
    feed(sample("p", [(n, i) for i, n in enumerate("abcde")], 300))
    feed(sample("p", [("a", 10), ("c", 30), ("e", 50)], 400))
    feed(sample("q", [], 500))
    hash_before = [ixo.feature_hash64(i) for i in range(5)]
    result = ixo.vacuum()
    assert list(result) == ["deleted_count", "mask"]
    assert result["deleted_count"] == 2
    assert result["mask"] == bytearray([1, 0, 1, 0, 1])
    assert [ixo.feature_leaf(i) for i in range(ixo.num_features())] == ["a", "c", "e"]
    assert ixo.get_counter_values() == [10, 30, 50]
    assert ixo.get_stats()["feature_timeout"] == 2 and ixo.get_stats()["fstore_replaced"] == 1
    survivors = [h for h, keep in zip(hash_before, result["mask"], strict=True) if keep]
    expected_generation = djb2(b"".join(h.to_bytes(8, "little") for h in survivors))
    assert ixo.generation() == expected_generation


def test_feature_at_the_threshold_stays(ixo, feed):
    ixo.configure("feature_timeout", 100)
    feed(sample("p", [("old", 1)], 399), sample("p", [("edge", 1)], 400), sample("p", [], 500))
    result = ixo.vacuum()
    assert result["mask"] == bytearray([0, 1])


def test_nothing_expired_returns_none_and_keeps_the_store(ixo, feed):
    ixo.configure("feature_timeout", 500)
    feed(sample("p", [("a", 1)], 500))
    generation = ixo.generation()
    assert ixo.vacuum() is None
    assert ixo.generation() == generation and ixo.get_stats()["fstore_replaced"] == 0


def test_full_path_is_switched_off(ixo, feed):
    ixo.configure("max_features_per_path", 2)
    feed(sample("full", [("a", 1), ("b", 1), ("c", 1)], 1), sample("other", [("a", 1)], 1))
    result = ixo.vacuum()
    assert result["mask"] == bytearray([0, 0, 1]) and result["deleted_count"] == 2
    stats = {e["encpath"]: e for e in ixo.stats_encoding_path()}
    assert stats["full"]["features"] == 0 and stats["full"]["features_limit"] == 0
    assert ixo.get_stats()["encpath_autoremove"] == 1
    feed(sample("full", [("z", 1)], 2))
    assert ixo.num_features() == 1


@pytest.mark.parametrize("rounds_with_new_features,switched_off", [(4, True), (3, False)])
def test_unstable_paths(ixo, feed, rounds_with_new_features, switched_off):
    ixo.configure("delete_full_feature_buckets", 0)
    ixo.configure("autoexclude_unstable_encpaths", 3)
    for r in range(rounds_with_new_features):
        feed(sample("churn", [(f"f{r}", 1)], r))
        ixo.new_round()
    feed(sample("steady", [("a", 1)], 10))
    result = ixo.vacuum()
    if switched_off:
        assert result["deleted_count"] == rounds_with_new_features
        assert [ixo.feature_encpath(i) for i in range(ixo.num_features())] == ["steady"]
    else:
        assert result is None


def test_detection_process_realigns_its_data_by_the_mask(ixo, feed):
    ixo.configure("feature_timeout", 50)
    feed(sample("p", [(f"f{i}", i) for i in range(10)], 10))
    feed(sample("p", [(f"f{i}", i * 100) for i in range(0, 10, 3)], 100))
    own = np.arange(ixo.num_features())  # the process's per-feature data
    result = ixo.vacuum()
    own = own[np.frombuffer(bytes(result["mask"]), dtype=np.uint8).astype(bool)]
    assert [ixo.feature_leaf(i) for i in range(ixo.num_features())] == [f"f{i}" for i in own]


def test_new_round_ages_history(ixo, feed):
    feed(sample("p", [("a", 1)], 1))
    for _ in range(15):
        ixo.new_round()
    assert ixo.stats_encoding_path()[0]["new_feature_history"] == "_" * 15 + "X"
    ixo.new_round()
    assert ixo.stats_encoding_path()[0]["new_feature_history"] == "_" * 16
    assert ixo.rounds() == 16
