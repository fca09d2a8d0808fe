// The pyixo module: definition, method table in registration order, and the
// entry point. All methods are module-level functions taking a positional
// tuple; there are no classes.
//
// Re-entry: Python code can run inside a method (a filter callable, or a
// __del__ started by the garbage collector when any object is created). The
// module's one rule against it is a guard, not copies: a method that holds
// the store across such code marks it in use, and the methods that would free
// or replace it raise RuntimeError meanwhile (store_use.h says why).
#include "module_state.h"

#include "ixo/c_api.h"

namespace pyixo {

Globals g{};

ixo_ctx *require_ctx() noexcept
{
    if (!g.ctx) PyErr_SetString(PyExc_ValueError, "null ctx");
    return g.ctx;
}

namespace {

// Each doc starts with the method's text signature ("name($module, ...)"
// then "\n--\n\n"), which CPython strips from __doc__ and serves as
// __text_signature__, so inspect.signature and help() show the parameters.
// Every parameter is positional-only: the methods parse a tuple.
#define M(name, params, doc)                                                                                           \
    {                                                                                                                  \
#name, name, METH_VARARGS, #name "(" params ")\n--\n\n" doc                                                    \
    }
#define NO_ARGS "$module, /"
// A name getter gives str without mode, bytes for mode True and bytearray for
// any other object; no default value says that, so "..." marks "not given".
#define NAME_ARGS "$module, idx, mode=..., /"
// The second argument is accepted and ignored.
#define INDEX_ARGS "$module, idx, ignored=None, /"

PyMethodDef methods[] = {
    M(get_api_version, NO_ARGS, "returns api version"),
    M(stats_encoding_path, NO_ARGS, "returns {encpath: str, features: int, new_feature_history: str}[]"),
    M(get_state, NO_ARGS, "returns a dictionary with current state"),
    M(process_gpbkv_data, "$module, data, /", "process_gpbkv_data(bytes)"),
    M(process_gpbkv_data_cbuf, "$module, size, address, /", "process_gpbkv_data_cbuf(uint64_t size, uintptr ptr)"),
    M(new_round, NO_ARGS, "call when it's time to start a new round of features collection"),
    M(vacuum, NO_ARGS, "removes all expired features"),
    M(num_features, NO_ARGS, "returns number of features"),
    M(generation, NO_ARGS, "returns uint64 hash(features). changes when feature set is different"),
    M(last_timestamp, NO_ARGS, "returns last message timestamp(epoch ms)"),
    M(round_duration, NO_ARGS, "returns last_timestamp() - last_collection())"),
    M(last_round_timestamp, NO_ARGS, ""), // nothing after the signature: __doc__ is None
    M(rounds, NO_ARGS, "returns counter for new_round"),
    M(feature_encpath, NAME_ARGS, "returns encoding path"),
    M(feature_kvp, NAME_ARGS, "returns key-value-path string inside []"),
    M(feature_leaf, NAME_ARGS, "returns leaf only"),
    M(feature_leafpath, NAME_ARGS, "returns nested path string concatenated with '__' "),
    M(feature_flat_name, NAME_ARGS, "returns feature name as str or bytes"),
    M(feature_hash64, INDEX_ARGS, "returns uint64 hash of feature"),
    M(feature_value, INDEX_ARGS, "returns feature value by idx. use feature_values_uint64 for batch extration"),
    M(feature_timestamps_uint64, NO_ARGS, "returns feature timestamps buffer(num_features * uint64)"),
    M(feature_values_uint64, NO_ARGS,
      "returns feature values as buffer(num_features * uint64) use numpy.frombuffer(buf, dtype='uint64')"),
    M(get_counter_flat_names, NO_ARGS, "deprecated. use get_feature_flat_name(idx)"),
    M(get_counter_metadata, NO_ARGS, "deprecated. use per-feature getters. returns list[obj]"),
    M(get_counter_values, NO_ARGS, "returns counter values as list[int]"),
    M(get_counter_values_uint64, NO_ARGS,
      "deprecated. returns counter values ex: numpy.frombuffer(buf, dtype='uint64')"),
    M(clear_features, NO_ARGS, "deletes all features from ctx. doesn't kill ctx or reset stats"),
    M(configure, "$module, key, value, /",
      "sets properties such as 'max_features', 'max_features_per_path'. ex: configure('max_features', 100000)"),
    M(create_ctx, NO_ARGS, "creates the ctx(only one ctx is allowed currently)"),
    M(has_ctx, NO_ARGS, "returns True if ctx is already created"),
    M(destroy_ctx, NO_ARGS, "destroys the ctx(only one ctx is allowed currently)"),
    M(get_ctx_ptr, NO_ARGS, "returns pointer of global ctx"),
    M(set_encoding_path_filter, "$module, callback, /", "accepts fn(str):bool closure"),
    M(set_feature_key_filter, "$module, callback, /", "accepts fn(str):bool closure"),
    M(get_stats, NO_ARGS, "returns statistics and debug info"),
    M(print_stats, NO_ARGS, "prints statistics and debug info in text format"),
    M(print_encpath_stats, NO_ARGS, "prints encoding path statistics and debug info in text format"),
    M(set_leaf_to_key_mapping, "$module, path, /", "set configuration to map leaf k:v as tag"),
    // Beside the engine's interface: numeric helpers of the detector.
    M(window_stats_into, "$module, rings, rows, count, median, mad, low, high, finest_step, distinct, /",
      "writes each asked ring row's statistics of its non-NaN entries into the given arrays"),
    {nullptr, nullptr, 0, nullptr},
};

#undef INDEX_ARGS
#undef NAME_ARGS
#undef NO_ARGS
#undef M

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pyixo", "IXO module", -1, methods, nullptr, nullptr, nullptr, nullptr,
};

} // namespace
} // namespace pyixo

extern "C" {

PyMODINIT_FUNC PyInit_pyixo(void)
{
    Py_Initialize();
    pyixo::g = pyixo::Globals{};
#if PY_VERSION_HEX < 0x03090000
    // The filter bridge takes the interpreter lock with PyGILState_Ensure;
    // from 3.9 on thread support is always initialised.
    if (!PyEval_ThreadsInitialized()) PyEval_InitThreads();
#endif
    return PyModule_Create2(&pyixo::module_def, 1013);
}

IXO_API void PyDict_SetLongVal(PyObject *dict, const char *key, long value)
{
    PyObject *v = PyLong_FromLong(value);
    if (!v) return;
    PyDict_SetItemString(dict, key, v);
    Py_DECREF(v);
}

} // extern "C"
