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

#include "engine/ixo_api.h"

namespace pyixo {

Globals g{};

ixo_ctx *require_ctx() noexcept
{
    if (!g.ctx) PyErr_SetString(PyExc_ValueError, "null ctx");
    return g.ctx;
}

namespace {

#define M(name, doc) {#name, name, METH_VARARGS, doc}

PyMethodDef methods[] = {
    M(get_api_version, "returns api version"),
    M(stats_encoding_path, "returns {encpath: str, features: int, new_feature_history: str}[]"),
    M(get_state, "returns a dictionary with current state"),
    M(process_gpbkv_data, "process_gpbkv_data(bytes)"),
    M(process_gpbkv_data_cbuf, "process_gpbkv_data_cbuf(uint64_t size, uintptr ptr)"),
    M(new_round, "call when it's time to start a new round of features collection"),
    M(vacuum, "removes all expired features"),
    M(num_features, "returns number of features"),
    M(generation, "returns uint64 hash(features). changes when feature set is different"),
    M(last_timestamp, "returns last message timestamp(epoch ms)"),
    M(round_duration, "returns last_timestamp() - last_collection())"),
    M(last_round_timestamp, nullptr),
    M(rounds, "returns counter for new_round"),
    M(feature_encpath, "returns encoding path"),
    M(feature_kvp, "returns key-value-path string inside []"),
    M(feature_leaf, "returns leaf only"),
    M(feature_leafpath, "returns nested path string concatenated with '__' "),
    M(feature_flat_name, "returns feature name as str or bytes"),
    M(feature_hash64, "returns uint64 hash of feature"),
    M(feature_value, "returns feature value by idx. use feature_values_uint64 for batch extration"),
    M(feature_timestamps_uint64, "returns feature timestamps buffer(num_features * uint64)"),
    M(feature_values_uint64,
      "returns feature values as buffer(num_features * uint64) use numpy.frombuffer(buf, dtype='uint64')"),
    M(get_counter_flat_names, "deprecated. use get_feature_flat_name(idx)"),
    M(get_counter_metadata, "deprecated. use per-feature getters. returns list[obj]"),
    M(get_counter_values, "returns counter values as list[int]"),
    M(get_counter_values_uint64, "deprecated. returns counter values ex: numpy.frombuffer(buf, dtype='uint64')"),
    M(clear_features, "deletes all features from ctx. doesn't kill ctx or reset stats"),
    M(configure,
      "sets properties such as 'max_features', 'max_features_per_path'. ex: configure('max_features', 100000)"),
    M(create_ctx, "creates the ctx(only one ctx is allowed currently)"),
    M(has_ctx, "returns True if ctx is already created"),
    M(destroy_ctx, "destroys the ctx(only one ctx is allowed currently)"),
    M(get_ctx_ptr, "returns pointer of global ctx"),
    M(set_encoding_path_filter, "accepts fn(str):bool closure"),
    M(set_feature_key_filter, "accepts fn(str):bool closure"),
    M(get_stats, "returns statistics and debug info"),
    M(print_stats, "prints statistics and debug info in text format"),
    M(print_encpath_stats, "prints encoding path statistics and debug info in text format"),
    M(set_leaf_to_key_mapping, "set configuration to map leaf k:v as tag"),
    {nullptr, nullptr, 0, nullptr},
};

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
