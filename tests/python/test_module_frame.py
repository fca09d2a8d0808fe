"""The module as a whole: its method table, the global context's lifecycle,
configuration, and the symbols the built library exports."""
import shutil
import subprocess
import sys
import types

import pyixo
import pytest

METHOD_TABLE = [
    ("get_api_version", "returns api version"),
    ("stats_encoding_path", "returns {encpath: str, features: int, new_feature_history: str}[]"),
    ("get_state", "returns a dictionary with current state"),
    ("process_gpbkv_data", "process_gpbkv_data(bytes)"),
    ("process_gpbkv_data_cbuf", "process_gpbkv_data_cbuf(uint64_t size, uintptr ptr)"),
    ("new_round", "call when it's time to start a new round of features collection"),
    ("vacuum", "removes all expired features"),
    ("num_features", "returns number of features"),
    ("generation", "returns uint64 hash(features). changes when feature set is different"),
    ("last_timestamp", "returns last message timestamp(epoch ms)"),
    ("round_duration", "returns last_timestamp() - last_collection())"),
    ("last_round_timestamp", None),
    ("rounds", "returns counter for new_round"),
    ("feature_encpath", "returns encoding path"),
    ("feature_kvp", "returns key-value-path string inside []"),
    ("feature_leaf", "returns leaf only"),
    ("feature_leafpath", "returns nested path string concatenated with '__' "),
    ("feature_flat_name", "returns feature name as str or bytes"),
    ("feature_hash64", "returns uint64 hash of feature"),
    ("feature_value", "returns feature value by idx. use feature_values_uint64 for batch extration"),
    ("feature_timestamps_uint64", "returns feature timestamps buffer(num_features * uint64)"),
    ("feature_values_uint64",
     "returns feature values as buffer(num_features * uint64) use numpy.frombuffer(buf, dtype='uint64')"),
    ("get_counter_flat_names", "deprecated. use get_feature_flat_name(idx)"),
    ("get_counter_metadata", "deprecated. use per-feature getters. returns list[obj]"),
    ("get_counter_values", "returns counter values as list[int]"),
    ("get_counter_values_uint64", "deprecated. returns counter values ex: numpy.frombuffer(buf, dtype='uint64')"),
    ("clear_features", "deletes all features from ctx. doesn't kill ctx or reset stats"),
    ("configure",
     "sets properties such as 'max_features', 'max_features_per_path'. ex: configure('max_features', 100000)"),
    ("create_ctx", "creates the ctx(only one ctx is allowed currently)"),
    ("has_ctx", "returns True if ctx is already created"),
    ("destroy_ctx", "destroys the ctx(only one ctx is allowed currently)"),
    ("get_ctx_ptr", "returns pointer of global ctx"),
    ("set_encoding_path_filter", "accepts fn(str):bool closure"),
    ("set_feature_key_filter", "accepts fn(str):bool closure"),
    ("get_stats", "returns statistics and debug info"),
    ("print_stats", "prints statistics and debug info in text format"),
    ("print_encpath_stats", "prints encoding path statistics and debug info in text format"),
    ("set_leaf_to_key_mapping", "set configuration to map leaf k:v as tag"),
    ("window_stats_into", "writes each asked ring row's statistics of its non-NaN entries into the given arrays"),
]


def test_module_registers_every_method_in_order_with_its_doc():
    assert pyixo.__doc__ == "IXO module"
    registered = [n for n, v in vars(pyixo).items() if isinstance(v, types.BuiltinFunctionType)]
    assert registered == [n for n, _ in METHOD_TABLE]
    # Beside the functions, the one type: engine contexts of their own.
    assert [n for n, v in vars(pyixo).items() if isinstance(v, type)] == ["Context"]
    for name, doc in METHOD_TABLE:
        assert getattr(pyixo, name).__doc__ == doc, name


def test_api_version(no_ctx):
    assert pyixo.get_api_version() == 3


def test_context_lifecycle(no_ctx):
    assert pyixo.has_ctx() is False and pyixo.get_ctx_ptr() == 0
    assert pyixo.create_ctx() is pyixo
    assert pyixo.has_ctx() is True and pyixo.get_ctx_ptr() != 0
    assert pyixo.destroy_ctx() is None
    assert pyixo.has_ctx() is False and pyixo.get_ctx_ptr() == 0
    assert pyixo.destroy_ctx() is None  # twice is harmless


def test_second_create_is_refused_and_keeps_the_first_context(feed, ixo):
    from ixotools.telemetry_messages import leaf, message, row
    feed(message("p", [row({"k": "v"}, [leaf("x", 1)])]))
    ptr = ixo.get_ctx_ptr()
    with pytest.raises(ValueError, match=r"^call destroy_ctx first$"):
        ixo.create_ctx()
    assert ixo.get_ctx_ptr() == ptr and ixo.num_features() == 1


def test_methods_without_arguments_ignore_extra_positionals(ixo):
    assert ixo.get_api_version(1, 2) == 3
    assert ixo.num_features("anything") == 0
    with pytest.raises(TypeError):
        ixo.num_features(key=1)


@pytest.mark.parametrize("key,value", [
    ("max_features", 100000), ("max_features_per_path", -1), ("feature_timeout", -5),
    ("autoexclude_unstable_encpaths", 260), ("implicit_keys", 7), ("float_features", 1),
    ("bool_features", 0), ("delete_full_feature_buckets", 0),
])
def test_configure_accepts_every_key(ixo, key, value):
    assert ixo.configure(key, value) is None


@pytest.mark.parametrize("key", ["no_such_key", None, "max_feature", "MAX_FEATURES", ""])
def test_configure_rejects_unknown_keys(ixo, key):
    with pytest.raises(ValueError, match=r"^invalid parameter$"):
        ixo.configure(key, 1)


@pytest.mark.parametrize("args,error", [
    (("max_features", 2**31), OverflowError),
    (("max_features", "1"), TypeError),
    ((1, 1), TypeError),
    (("max_features",), TypeError),
])
def test_configure_argument_errors(ixo, args, error):
    with pytest.raises(error):
        ixo.configure(*args)


def test_configure_without_context_is_invalid(no_ctx):
    with pytest.raises(ValueError, match=r"^invalid parameter$"):
        pyixo.configure("max_features", 1)


def test_context_free_methods_without_context(no_ctx):
    assert pyixo.num_features() == 0
    assert pyixo.clear_features() is None
    assert pyixo.new_round() is None
    assert pyixo.print_stats() is None
    assert pyixo.print_encpath_stats() is None
    for getter in (pyixo.generation, pyixo.last_timestamp, pyixo.round_duration, pyixo.last_round_timestamp,
                   pyixo.rounds):
        assert getter() == 0


@pytest.mark.parametrize("method,args", [
    ("get_state", ()), ("get_stats", ()), ("stats_encoding_path", ()), ("feature_flat_name", (0,)),
    ("feature_encpath", (0,)), ("feature_kvp", (0,)), ("feature_leaf", (0,)), ("feature_leafpath", (0,)),
    ("feature_hash64", (0,)), ("feature_value", (0,)), ("feature_values_uint64", ()),
    ("feature_timestamps_uint64", ()), ("get_counter_values", ()), ("get_counter_values_uint64", ()),
    ("get_counter_flat_names", ()), ("get_counter_metadata", ()), ("process_gpbkv_data", (b"",)),
    ("process_gpbkv_data_cbuf", (1, 1)), ("vacuum", ()), ("set_encoding_path_filter", (len,)),
    ("set_feature_key_filter", (len,)),
])
def test_methods_that_need_a_context_raise_null_ctx(no_ctx, method, args):
    with pytest.raises(ValueError, match=r"^null ctx$"):
        getattr(pyixo, method)(*args)


def test_destroy_releases_filter_callables(ixo):
    def keep_all(name):
        return True
    before = sys.getrefcount(keep_all)
    ixo.set_encoding_path_filter(keep_all)
    ixo.set_feature_key_filter(keep_all)
    assert sys.getrefcount(keep_all) == before + 2
    ixo.destroy_ctx()
    assert sys.getrefcount(keep_all) == before


EXPECTED_PLAIN_EXPORTS = {
    "PyInit_pyixo", "PyDict_SetLongVal", "fp_unpack_feature_path", "feature_hkey_is_equal",
    "flattener_settings_defaults", "strdjb2_add", "djb2_add", "simple_hash",
}
EXPECTED_PREFIXED_EXPORTS = {
    "arena_init", "arena_set_blocksize", "arena_malloc", "arena_zalloc", "arena_strdup", "arena_destroy",
    "ixo_countbits", "ixo_feature_store_new", "ixo_feature_store_delete", "feature_store_reserve",
    "feature_store_intern_str", "ixo_feature_store_strings_count", "fstore_create_feature",
    "ixo_find_feature_by_full_hash_and_leaf", "ixo_feature_store_get_encpath_data",
    "ixo_feature_store_touch_encpath_data", "ixo_check_epdata_limits", "ixo_encpath_number",
    "ixo_encpath_stats_iterate", "ixo_format_u16_last_changes_bitset", "ixo_create_ctx", "ixo_delete_ctx",
    "ixo_clear_features", "ixo_configure", "ixo_set_max_features_total", "ixo_set_max_features_per_path",
    "ixo_last_collection_id", "ixo_last_message_timestamp", "ixo_last_round_timestamp", "ixo_round_duration",
    "ixo_rounds", "ixo_num_features", "ixo_free", "ixo_assert_failed", "ixo_new_round", "ixo_vacuum_ex",
    "ixo_vacuum", "ixo_vacuum_ctx_free", "ixo_cleanup_feature_store", "ixo_feature_store_copy_features",
    "feature_store_copy_epdata_state", "ixo_get_feature_string_property", "ixo_get_feature_flat_name",
    "ixo_get_counter", "ixo_set_counter", "ixo_get_feature_hash", "ixo_get_generation", "ixo_flat_counters",
    "ixo_feature_timestamps", "ixo_get_flat_counters_packed", "ixo_print_stats", "ixo_print_encpath_stats",
    "ixo_kvgpb_decode", "ixo_set_encoding_path_filter", "ixo_set_feature_key_filter", "ixo_checkfilter",
    "L2KMap_LoadConfigFile", "L2KMap_GetEncPathCxt", "L2KMap_IsLeafMappedToKey",
}
STREAM_AND_PRINTER_EXPORTS = {
    "tap_header_to_buf", "tap_header_from_buf", "tap_read_block", "stdout_cbuf_adapter",
    "stream_telemetry_structure", "remove_large_blocks", "test_proc", "parse_block", "parse_stream", "parse_file",
    "run_tap_processor", "noop_printf", "tel_field_value_to_readable_string", "print_field_structure_indent",
    "print_field_structure",
}
TELEMETRY_MESSAGES = ("telemetry__telemetry", "telemetry__telemetry_field", "telemetry__telemetry_gpbtable",
                      "telemetry__telemetry_row_gpb")
TELEMETRY_EXPORTS = {f"{m}__{op}" for m in TELEMETRY_MESSAGES
                     for op in ("init", "get_packed_size", "pack", "pack_to_buffer", "unpack", "free_unpacked",
                                "descriptor")}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_module_exports_exactly_its_interface():
    out = subprocess.run(["nm", "-D", "--defined-only", pyixo.__file__], capture_output=True, text=True,
                         check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == (EXPECTED_PLAIN_EXPORTS | EXPECTED_PREFIXED_EXPORTS | TELEMETRY_EXPORTS
                        | STREAM_AND_PRINTER_EXPORTS)
