"""Reading features, state and statistics from Python."""
import numpy as np
import pytest

from ixotools.telemetry_messages import leaf, message, node, row


@pytest.fixture
def three(ixo, feed):
    """Three features: two under a key and a container, one with a -1 value."""
    feed(message("enc/path", [row({"if": "eth0"}, [node("stats", leaf("rx", 10), leaf("tx", 20)),
                                                    leaf("neg", -1, "sint32")])],
                 msg_timestamp=1000, collection_id=7))
    return ixo


@pytest.mark.parametrize("method,text", [
    ("feature_flat_name", "enc/path[if=eth0]stats__rx"),
    ("feature_encpath", "enc/path"),
    ("feature_kvp", "if=eth0"),
    ("feature_leafpath", "stats__rx"),
    ("feature_leaf", "rx"),
])
def test_name_getters_in_every_mode(three, method, text):
    get = getattr(three, method)
    assert get(0) == text and type(get(0)) is str
    assert get(0, True) == text.encode() and type(get(0, True)) is bytes
    for mode in (False, 0, None):
        assert get(0, mode) == bytearray(text.encode()) and type(get(0, mode)) is bytearray


@pytest.mark.parametrize("args,error", [
    ((3,), IndexError), ((2**31,), IndexError), ((2**32,), IndexError), ((-1,), OverflowError),
    (("0",), TypeError), ((), TypeError), ((0, True, 1), TypeError),
])
def test_name_getter_errors(three, args, error):
    with pytest.raises(error):
        three.feature_flat_name(*args)


def test_index_beyond_32_bits_never_wraps_onto_a_feature(three):
    assert three.feature_hash64(2**32) == 0
    with pytest.raises(ValueError, match=r"^failed fo get value$"):
        three.feature_value(2**32)


def test_bool_index_counts_as_int(three):
    assert three.feature_leaf(True) == "tx"


def test_value_and_hash_getters(three):
    assert [three.feature_value(i, "ignored") for i in range(3)] == [10, 20, 2**64 - 1]
    assert three.feature_hash64(3) == 0
    with pytest.raises(ValueError, match=r"^failed fo get value$"):
        three.feature_value(3)
    assert three.feature_hash64(0) != three.feature_hash64(1) != 0


def test_packed_buffers_match_the_single_getters(three):
    values = np.frombuffer(three.feature_values_uint64(), dtype="uint64")
    assert values.tolist() == [three.feature_value(i) for i in range(3)]
    assert three.get_counter_values_uint64() == three.feature_values_uint64()
    assert np.frombuffer(three.feature_timestamps_uint64(), dtype="uint64").tolist() == [1000] * 3
    assert three.get_counter_values() == [10, 20, -1]


def test_empty_store_gives_empty_buffers_and_lists(ixo):
    assert ixo.feature_values_uint64() == b"" and ixo.feature_timestamps_uint64() == b""
    assert ixo.get_counter_values() == [] and ixo.get_counter_flat_names() == []
    assert ixo.get_counter_metadata() == []


def test_deprecated_list_getters(three):
    assert three.get_counter_flat_names() == [three.feature_flat_name(i) for i in range(3)]
    assert three.get_counter_metadata() == [
        {"enc_path": "enc/path", "path": ["if", "eth0", "stats"], "kv": "rx"},
        {"enc_path": "enc/path", "path": ["if", "eth0", "stats"], "kv": "tx"},
        {"enc_path": "enc/path", "path": ["if", "eth0"], "kv": "neg"},
    ]
    assert list(three.get_counter_metadata()[0]) == ["enc_path", "path", "kv"]


def test_state_and_stats(three):
    three.new_round()
    three.process_gpbkv_data(message("enc/path", msg_timestamp=1500).SerializeToString())
    state = three.get_state()
    assert list(state) == ["features", "generation", "last_timestamp", "collection_duration"]
    assert state == {"features": 3, "generation": three.generation(), "last_timestamp": 1500,
                     "collection_duration": 500}
    assert three.round_duration() == 500 and three.last_round_timestamp() == 1000 and three.rounds() == 1
    stats = three.get_stats()
    assert list(stats) == ["messages_decoded", "internal_errors", "unnamed_fields", "unknown_structures",
                           "last_collection_id", "last_message_timestamp", "last_round_timestamp", "rounds",
                           "fstore_replaced", "feature_timeout", "encpath_autoremove"]
    assert stats["messages_decoded"] == 2 and stats["last_collection_id"] == 0
    assert stats["last_message_timestamp"] == 1500 and stats["rounds"] == 1


def test_stats_encoding_path_in_table_order(ixo, feed):
    feed(message("b", [row({"k": "v"}, [leaf("x", 1)])]), message("a"))
    assert ixo.stats_encoding_path() == [
        {"encpath": "a", "new_feature_history": "_" * 16, "features": 0, "features_limit": 2**32 - 1},
        {"encpath": "b", "new_feature_history": "X" + "_" * 15, "features": 1, "features_limit": 2**32 - 1},
    ]


def test_names_that_are_not_utf8(ixo):
    raw = message("p", [row({"k": "v"}, [leaf("LEAF", 1)])]).SerializeToString().replace(b"LEAF", b"L\xffAF")
    ixo.process_gpbkv_data(raw)
    with pytest.raises(UnicodeDecodeError):
        ixo.feature_leaf(0)
    assert ixo.feature_leaf(0, True) == b"L\xffAF"
    assert ixo.get_counter_flat_names()[0].encode("utf-8", "surrogateescape") == b"p[k=v]L\xffAF"
    assert ixo.get_counter_metadata()[0]["kv"].encode("utf-8", "surrogateescape") == b"L\xffAF"


def test_long_names_are_cut_at_a_character_boundary(ixo, feed):
    feed(message("p", [row({"k": "é" * 700}, [leaf("x", 1)])]))
    name = ixo.feature_flat_name(0, True)
    assert len(name) <= 1023
    assert name.decode("utf-8").startswith("p[k=éé")  # whole characters only
    assert ixo.feature_flat_name(0) == name.decode()


def test_text_reports(three, capfd):
    three.print_stats()
    three.print_encpath_stats()
    assert capfd.readouterr().out == (
        "total messages processed(ctx): 1\nrounds: 0\nreplaced_fstore: 0\ninternal_errors: 0\n"
        "unnamed_fields: 0\nfeature_timeout: 0\nencpath_autoremove: 0\nunknown_structures: 0\n"
        "total features: 3\ntotal interned strings: 7\n"
        "total encoding paths: 1\n  enc/path\n    features: 3\n    last_changes(X/_): X_______________\n")


def test_clear_features_keeps_counters(three):
    three.clear_features()
    assert three.num_features() == 0 and three.stats_encoding_path() == []
    assert three.get_stats()["messages_decoded"] == 1
    assert three.generation() == 5381
