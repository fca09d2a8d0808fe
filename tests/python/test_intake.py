"""Feeding telemetry from Python: feature identities, values and timestamps,
intake edge cases, the filter callables and the leaf-to-key mapping file."""
import ctypes
import os
import subprocess
import sys

import pytest

from conftest import djb2
from ixotools.telemetry_messages import TelemetryField, leaf, message, node, row
from wire import nested, wire_message, wire_node

PATH = "netos-ifmgr-oper:interfaces/interface/latest/generic-counters"


def names(ixo):
    return [ixo.feature_flat_name(i) for i in range(ixo.num_features())]


def test_first_message_creates_features_with_values_timestamps_and_identity(ixo, feed):
    feed(message(PATH, [row({"interface-name": "Gi0/0/0/1"},
                            [leaf("bytes-received", 5), node("queue", leaf("drops", 7))])],
                 msg_timestamp=1_700_000_000_123, collection_id=42))
    assert ixo.num_features() == 2
    assert names(ixo) == [f"{PATH}[interface-name=Gi0/0/0/1]bytes-received",
                          f"{PATH}[interface-name=Gi0/0/0/1]queue__drops"]
    assert [ixo.feature_value(i) for i in range(2)] == [5, 7]
    assert ixo.feature_hash64(0) == djb2(PATH, "interface-name", "Gi0/0/0/1", "bytes-received")
    assert ixo.feature_hash64(1) == djb2(PATH, "interface-name", "Gi0/0/0/1", "queue", "drops")
    assert ixo.last_timestamp() == 1_700_000_000_123
    assert ixo.get_stats()["last_collection_id"] == 42


def test_known_feature_is_updated_in_place(ixo, feed):
    def sample(value, ts):
        return message(PATH, [row({"if": "a"}, [leaf("x", value)])], msg_timestamp=ts)
    feed(sample(5, 100))
    generation = ixo.generation()
    feed(sample(9, 200))
    assert ixo.num_features() == 1 and ixo.generation() == generation
    assert ixo.feature_value(0) == 9
    assert ixo.feature_timestamps_uint64() == (200).to_bytes(8, "little")


def test_last_timestamp_only_grows(ixo, feed):
    feed(message("p", msg_timestamp=500), message("p", msg_timestamp=300))
    assert ixo.last_timestamp() == 500


@pytest.mark.parametrize("kind,value,settings,expected", [
    ("uint32", 4294967295, {}, 4294967295),
    ("uint64", 2**64 - 1, {}, 2**64 - 1),
    ("sint32", -1, {}, 2**64 - 1),
    ("sint64", -2, {}, 2**64 - 2),
    ("double", -3.7, {"float_features": 1}, 3),
    ("double", -3.7, {}, None),
    ("float", 2.5, {"float_features": 1}, 2),
    ("double", float("nan"), {"float_features": 1}, 2**63),
    ("double", float("inf"), {"float_features": 1}, 0),
    ("double", 2.0**64, {"float_features": 1}, 0),
    ("double", 2.0**63 + 2048, {"float_features": 1}, 2**63 + 2048),
    ("double", -0.0, {"float_features": 1}, 0),
    ("bool", True, {"bool_features": 1}, 1),
    ("bool", False, {"bool_features": 1}, 0),
    ("bool", True, {}, None),
    ("string", "12", {}, None),
    ("bytes", b"12", {}, None),
])
def test_leaf_value_conversions(ixo, feed, kind, value, settings, expected):
    for key, v in settings.items():
        ixo.configure(key, v)
    feed(message("p", [row({"k": "v"}, [leaf("x", value, kind)])]))
    if expected is None:
        assert ixo.num_features() == 0
    else:
        assert ixo.num_features() == 1 and ixo.feature_value(0) == expected


@pytest.mark.parametrize("kind,value,text", [
    ("string", "eth0", "eth0"),
    ("string", "", ""),
    ("bool", True, "true"),
    ("uint32", 7, "7"),
    ("uint64", 2**64 - 1, "18446744073709551615"),
    ("sint32", -5, "-5"),
    ("sint64", -(2**63), "-9223372036854775808"),
    ("double", 1.5, "1.500000"),
    ("float", 0.25, "0.250000"),
    ("double", 1e300, f"{1e300:f}"),
])
def test_key_values_render_into_the_identity(ixo, feed, kind, value, text):
    feed(message("p", [row([leaf("k", value, kind)], [leaf("x", 1)])]))
    assert ixo.feature_kvp(0) == f"k={text}"
    assert ixo.feature_hash64(0) == djb2("p", "k", text, "x")


@pytest.mark.parametrize("bad_key", [leaf("process-id", 7), leaf("k", b"\x01", "bytes")])
def test_rows_with_a_process_id_or_bytes_key_are_dropped(ixo, feed, bad_key):
    feed(message("p", [row([leaf("a", "1"), bad_key], [leaf("x", 1)]), row({"a": "2"}, [leaf("x", 2)])]))
    assert names(ixo) == ["p[a=2]x"]


def test_key_without_value_is_skipped(ixo, feed):
    feed(message("p", [row([leaf("a", "1"), leaf("novalue"), leaf("b", "2")], [leaf("x", 1)])]))
    assert names(ixo) == ["p[a=1 b=2]x"]


def test_content_before_keys_lacks_the_tags(ixo, feed):
    r = TelemetryField()
    r.fields.append(node("content", leaf("x", 1)))
    r.fields.append(node("keys", leaf("k", "v")))
    r.fields.append(node("content", leaf("y", 2)))
    r.fields.append(node("other", leaf("z", 3)))
    feed(message("p", [r]))
    assert names(ixo) == ["p[]x", "p[k=v]y"]


def test_nameless_nodes_and_deep_trees_are_counted(ixo):
    deep = wire_node("deepest", uint64=1)
    for i in range(130):
        deep = wire_node(f"c{i}", deep)
    shallow = wire_node("c0", wire_node("kept", uint64=1))
    content = wire_node("content", wire_node("", uint64=1), deep,
                         wire_node("mixed", wire_node("", uint64=2), wire_node("ok", uint64=3)), shallow)
    ixo.process_gpbkv_data(wire_message("p", wire_node("", content)))
    # the nameless leaf at the top, the one inside "mixed", the container past 128 entries
    assert ixo.get_stats()["internal_errors"] == 3
    assert names(ixo) == ["p[]mixed__ok", "p[]c0__kept"]


def test_deepest_entered_level_has_128_entries(ixo):
    deep = wire_node("leaf", uint64=1)
    for i in range(128):
        deep = wire_node(f"c{127 - i}", deep)
    ixo.process_gpbkv_data(wire_message("p", wire_node("", wire_node("content", deep))))
    assert ixo.get_stats()["internal_errors"] == 0
    assert ixo.feature_leafpath(0, True) == b"".join(b"c%d__" % i for i in range(128)) + b"leaf"
    assert len(ixo.get_counter_metadata()[0]["path"]) == 128


def test_message_that_does_not_unpack_only_counts(ixo, capfd):
    ixo.process_gpbkv_data(b"\xff\xff\xff")
    assert ixo.get_stats()["messages_decoded"] == 1
    assert ixo.stats_encoding_path() == []
    assert capfd.readouterr().out == "telemetry unpack gives NULL pointer \n"


def test_hostile_nesting_is_refused_without_crashing(ixo, capfd):
    ixo.process_gpbkv_data(nested(20000))  # far beyond what a recursive unpack survives
    assert capfd.readouterr().out == "telemetry unpack gives NULL pointer \n"
    assert ixo.get_stats()["messages_decoded"] == 1


def test_empty_bytes_is_an_empty_message(ixo):
    ixo.process_gpbkv_data(b"")
    assert ixo.get_stats()["messages_decoded"] == 1
    assert ixo.get_stats()["last_collection_id"] == 0
    assert [e["encpath"] for e in ixo.stats_encoding_path()] == [""]


def test_intake_argument_types(ixo):
    ixo.process_gpbkv_data(message("p", [row({"k": "v"}, [leaf("x", 1)])]).SerializeToString().decode("latin-1")
                           .encode("latin-1"))
    assert ixo.num_features() == 1
    with pytest.raises(TypeError):
        ixo.process_gpbkv_data(123)
    with pytest.raises(TypeError):
        ixo.process_gpbkv_data_cbuf("1", 2)


def test_cbuf_intake_reads_the_given_memory(ixo):
    data = message("p", [row({"k": "v"}, [leaf("x", 11)])]).SerializeToString()
    buf = ctypes.create_string_buffer(data, len(data))
    ixo.process_gpbkv_data_cbuf(len(data), ctypes.addressof(buf))
    assert ixo.feature_value(0) == 11
    ixo.process_gpbkv_data_cbuf(0, ctypes.addressof(buf))
    ixo.process_gpbkv_data_cbuf(len(data), 0)
    assert ixo.get_stats()["messages_decoded"] == 1


def test_cbuf_size_beyond_a_signed_32_bit_count_never_decodes_a_prefix(ixo, capfd):
    data = message("p", [row({"k": "v"}, [leaf("x", 11)])]).SerializeToString()
    buf = ctypes.create_string_buffer(data, len(data))
    ixo.process_gpbkv_data_cbuf(2**32 + len(data), ctypes.addressof(buf))
    assert ixo.num_features() == 0
    assert ixo.get_stats()["messages_decoded"] == 1
    assert capfd.readouterr().out == "telemetry unpack gives NULL pointer \n"


def test_limits_stop_new_features_but_known_ones_update(ixo, feed):
    ixo.configure("max_features", 2)
    feed(message("p", [row({"k": "v"}, [leaf("a", 1), leaf("b", 1), leaf("c", 1)])]))
    assert ixo.num_features() == 2
    feed(message("p", [row({"k": "v"}, [leaf("a", 5), leaf("c", 5)])]))
    assert ixo.num_features() == 2 and ixo.feature_value(0) == 5


def test_per_path_limit(ixo, feed):
    ixo.configure("max_features_per_path", 1)
    feed(message("p", [row({"k": "v"}, [leaf("a", 1), leaf("b", 1)])]),
         message("q", [row({"k": "v"}, [leaf("a", 1)])]))
    assert names(ixo) == ["p[k=v]a", "q[k=v]a"]


# Filters

@pytest.mark.parametrize("verdict,accepted", [
    (False, False), (-1, False), (True, True), (1, True), (0, True), (None, True), ("no", True), (2**40 - 1, False),
])
def test_filter_verdicts(ixo, feed, verdict, accepted):
    # 2**40 - 1 cut to 32 bits reads as -1.
    ixo.set_encoding_path_filter(lambda path: verdict)
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    assert ixo.num_features() == (1 if accepted else 0)
    assert [e["encpath"] for e in ixo.stats_encoding_path()] == ["p"]


def test_feature_key_filter_drops_rows_with_a_rejected_key(ixo, feed):
    seen = []

    def no_vrf(name):
        seen.append(name)
        return name != "vrf"
    ixo.set_feature_key_filter(no_vrf)
    feed(message("p", [row({"peer": "1.1.1.1", "vrf": "red"}, [leaf("x", 1)]),
                       row({"peer": "2.2.2.2"}, [leaf("x", 2)])]))
    assert names(ixo) == ["p[peer=2.2.2.2]x"]
    assert seen == ["peer", "vrf", "peer"]


def test_filter_that_raises_accepts_and_reports_unraisable(ixo, feed, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))

    def broken(name):
        raise RuntimeError("filter bug")
    ixo.set_encoding_path_filter(broken)
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    assert ixo.num_features() == 1
    assert reports == [RuntimeError]


def test_filter_given_a_name_that_is_not_utf8_accepts_it(ixo, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
    calls = []
    ixo.set_feature_key_filter(lambda name: calls.append(name) or False)
    m = message("p", [row({"KEY": "v"}, [leaf("x", 1)])]).SerializeToString().replace(b"KEY", b"K\xffY")
    ixo.process_gpbkv_data(m)
    assert ixo.num_features() == 1 and calls == []
    assert reports == [UnicodeDecodeError]


@pytest.mark.parametrize("args,error,message_text", [
    ((None,), TypeError, "^parameter must be callable$"),
    ((42,), TypeError, "^parameter must be callable$"),
    ((), TypeError, None),
    ((len, len), TypeError, None),
])
def test_failed_filter_setting_removes_the_filter(ixo, feed, args, error, message_text):
    ixo.set_encoding_path_filter(lambda p: False)
    with pytest.raises(error, match=message_text):
        ixo.set_encoding_path_filter(*args)
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    assert ixo.num_features() == 1


def test_replacing_a_filter_releases_the_previous_callable(ixo):
    def first(name):
        return True
    before = sys.getrefcount(first)
    ixo.set_feature_key_filter(first)
    assert sys.getrefcount(first) == before + 1
    ixo.set_feature_key_filter(lambda n: True)
    assert sys.getrefcount(first) == before


# Leaf-to-key mapping

def test_mapped_leaves_become_tags_at_their_level_and_below(ixo, feed, tmp_path):
    mapping = tmp_path / "map.txt"
    mapping.write_text("bgp|afi|safi\n")
    ixo.set_leaf_to_key_mapping(str(mapping))
    feed(message("bgp", [row({"peer": "1.1.1.1"},
                             [leaf("afi", "ipv4"), leaf("up", 1),
                              node("af", leaf("safi", "unicast"), leaf("prefixes", 9), leaf("afi", 4))])]))
    assert names(ixo) == [
        "bgp[peer=1.1.1.1 afi=ipv4]up",
        "bgp[peer=1.1.1.1 afi=ipv4 safi=unicast afi=4]af__prefixes",
        "bgp[peer=1.1.1.1 afi=ipv4 safi=unicast afi=4]af__afi",
    ]
    assert ixo.feature_hash64(0) == djb2("bgp", "peer", "1.1.1.1", "afi", "ipv4", "up")
    assert ixo.feature_hash64(1) == djb2("bgp", "peer", "1.1.1.1", "afi", "ipv4", "af", "safi", "unicast", "afi", "4",
                                         "prefixes")


def test_mapping_is_process_wide_and_replaced_by_each_load(ixo, feed, tmp_path):
    first = tmp_path / "first.txt"
    first.write_text("p|a\n")
    ixo.set_leaf_to_key_mapping(str(first))
    ixo.destroy_ctx()
    ixo.create_ctx()
    feed(message("p", [row({}, [leaf("a", "t"), leaf("x", 1)])]))
    assert names(ixo)[-1] == "p[a=t]x"
    assert ixo.set_leaf_to_key_mapping(str(tmp_path / "missing.txt")) is None
    ixo.clear_features()
    feed(message("p", [row({}, [leaf("a", "t"), leaf("x", 1)])]))
    assert names(ixo) == ["p[]x"]


# Loads a good mapping, then the one under test, in a process of its own (a
# loader that blocks or reads forever must fail the test, not hang the run);
# prints the growth of the peak resident size in KiB and the name a mapped
# leaf then gives.
_LOAD_MAPPING = """
import resource, sys
import pyixo
from ixotools.telemetry_messages import leaf, message, row
pyixo.create_ctx()
pyixo.set_leaf_to_key_mapping(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
pyixo.set_leaf_to_key_mapping(sys.argv[2])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
pyixo.process_gpbkv_data(message("p", [row({}, [leaf("a", "t"), leaf("x", 1)])]).SerializeToString())
print(grown, pyixo.feature_flat_name(0))
"""


def _long_line(path, size, tail=b""):
    """size zero bytes without a line feed (a sparse file), then tail."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size)
        f.write(tail)
    return str(path)


@pytest.mark.parametrize("make_path,expected_name", [
    (lambda tmp: "/dev/zero", "p[]x"),
    (lambda tmp: "/dev/urandom", "p[]x"),
    (str, "p[]x"),  # a directory
    (lambda tmp: os.mkfifo(tmp / "fifo") or str(tmp / "fifo"), "p[]x"),  # no writer
    (lambda tmp: _long_line(tmp / "long", 128 << 20), "p[]x"),
    (lambda tmp: _long_line(tmp / "long", 128 << 20, b"\np|a\n"), "p[a=t]x"),
], ids=["dev-zero", "dev-urandom", "directory", "fifo", "one-128MiB-line", "128MiB-line-then-mapping"])
def test_mapping_loader_reads_only_regular_files_in_bounded_memory(tmp_path, make_path, expected_name):
    good = tmp_path / "good.txt"
    good.write_text("p|a\n")
    path = make_path(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _LOAD_MAPPING, str(good), str(path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    grown_kib, name = done.stdout.split()
    assert name == expected_name
    assert int(grown_kib) < 32 << 10


_PATH_ONLY = ctypes.create_string_buffer(b"\x32\x01p", 3)  # a message holding the encoding path "p"


@pytest.mark.parametrize("call", [
    lambda ixo: ixo.clear_features(),
    lambda ixo: ixo.vacuum(),
    lambda ixo: ixo.destroy_ctx(),
    lambda ixo: ixo.process_gpbkv_data(b""),
    lambda ixo: ixo.process_gpbkv_data_cbuf(3, ctypes.addressof(_PATH_ONLY)),
    lambda ixo: ixo.set_feature_key_filter(len),
    lambda ixo: ixo.set_encoding_path_filter(len),
    lambda ixo: ixo.set_leaf_to_key_mapping(None),
], ids=["clear_features", "vacuum", "destroy_ctx", "process_gpbkv_data", "process_gpbkv_data_cbuf",
        "set_feature_key_filter", "set_encoding_path_filter", "set_leaf_to_key_mapping"])
def test_filter_cannot_pull_the_store_from_under_the_decoder(ixo, feed, monkeypatch, tmp_path, call):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
    mapping = tmp_path / "map.txt"
    mapping.write_text("p|tag\n")
    ixo.set_leaf_to_key_mapping(str(mapping))
    ixo.configure("feature_timeout", 1)
    feed(message("p", [row({"k": "v"}, [leaf("old", 1)])], msg_timestamp=1))

    def meddling(name):
        call(ixo)
        return True
    ixo.set_feature_key_filter(meddling)
    feed(message("p", [row({"k": "v"}, [leaf("tag", "t"), leaf("x", 2)])], msg_timestamp=100))
    assert reports == [RuntimeError, RuntimeError]  # the key, then the mapped leaf
    assert names(ixo) == ["p[k=v]old", "p[k=v tag=t]x"]
    assert ixo.get_stats()["messages_decoded"] == 2
    # outside a filter the same calls work again
    ixo.set_feature_key_filter(len)
    call(ixo)
