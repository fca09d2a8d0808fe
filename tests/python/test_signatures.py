"""The methods' signatures as inspect reads them from the registered docs, and
the stub package that declares them to type checkers."""
import ast
import inspect
from pathlib import Path

import pyixo
import pytest

from test_module_frame import METHOD_TABLE

STUB = Path(__file__).resolve().parents[2] / "pymodule" / "pyixo-stubs" / "__init__.pyi"

# A name getter's mode has no truthful default (absent gives str, True bytes,
# anything else bytearray): Ellipsis stands for "not given".
NAME_GETTER = "(idx, mode=Ellipsis, /)"
IGNORED_SECOND = "(idx, ignored=None, /)"

SIGNATURES = [
    ("get_api_version", "()"),
    ("stats_encoding_path", "()"),
    ("get_state", "()"),
    ("process_gpbkv_data", "(data, /)"),
    ("process_gpbkv_data_cbuf", "(size, address, /)"),
    ("new_round", "()"),
    ("vacuum", "()"),
    ("num_features", "()"),
    ("generation", "()"),
    ("last_timestamp", "()"),
    ("round_duration", "()"),
    ("last_round_timestamp", "()"),
    ("rounds", "()"),
    ("feature_encpath", NAME_GETTER),
    ("feature_kvp", NAME_GETTER),
    ("feature_leaf", NAME_GETTER),
    ("feature_leafpath", NAME_GETTER),
    ("feature_flat_name", NAME_GETTER),
    ("feature_hash64", IGNORED_SECOND),
    ("feature_value", IGNORED_SECOND),
    ("feature_timestamps_uint64", "()"),
    ("feature_values_uint64", "()"),
    ("get_counter_flat_names", "()"),
    ("get_counter_metadata", "()"),
    ("get_counter_values", "()"),
    ("get_counter_values_uint64", "()"),
    ("clear_features", "()"),
    ("configure", "(key, value, /)"),
    ("create_ctx", "()"),
    ("has_ctx", "()"),
    ("destroy_ctx", "()"),
    ("get_ctx_ptr", "()"),
    ("set_encoding_path_filter", "(callback, /)"),
    ("set_feature_key_filter", "(callback, /)"),
    ("get_stats", "()"),
    ("print_stats", "()"),
    ("print_encpath_stats", "()"),
    ("set_leaf_to_key_mapping", "(path, /)"),
    ("window_stats_into", "(rings, rows, count, median, mad, low, high, finest_step, distinct, /)"),
]
DOCS = dict(METHOD_TABLE)


def test_every_registered_method_has_a_row():
    assert [n for n, _ in SIGNATURES] == [n for n, _ in METHOD_TABLE]


@pytest.mark.parametrize("name,signature", SIGNATURES)
def test_signature_comes_from_the_doc_and_leaves_the_doc_text(name, signature):
    method = getattr(pyixo, name)
    assert method.__text_signature__.startswith("($module, ")
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == DOCS[name]


def _stub_parameters():
    """Each stub function's positional parameter names, from its longest
    overload."""
    params = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            names = [a.arg for a in node.args.posonlyargs + node.args.args]
            if len(names) >= len(params.get(node.name, [])):
                params[node.name] = names
    return params


def test_stub_declares_the_registered_methods_with_their_parameter_names():
    declared = _stub_parameters()
    assert set(declared) == {n for n, _ in METHOD_TABLE}
    for name, _ in SIGNATURES:
        assert declared[name] == list(inspect.signature(getattr(pyixo, name)).parameters), name
