// The state the pyixo methods work on, and the method declarations.
//
// A State is one extraction context with one strong reference to each filter
// callable installed on it. The module keeps one global State (g) for its
// functions, and each pyixo.Context object owns another: every method that
// works on a context is written once, taking the State it works on, and the
// module's function and the Context's method both call it. Every method runs
// with the interpreter lock held, which is the only serialisation;
// store_use.h gives the rule, shared by all States, that keeps re-entered
// Python code from freeing what a method reads.
#ifndef PYIXO_MODULE_STATE_H
#define PYIXO_MODULE_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/ixo_ctx.h"
#include "store_use.h"

namespace pyixo {

struct State {
    ixo_ctx *ctx;
    PyObject *encoding_path_filter; // owned
    PyObject *feature_key_filter;   // owned
};
extern State g; // the module functions' context

// Raises ValueError("null ctx") and returns null when s has no context.
ixo_ctx *require_ctx(State &s) noexcept;

// Frees the context, then releases the filter callables: their __del__ may
// use s again and finds it empty. Leaves s empty; an empty s is left as is.
void release(State &s) noexcept;

// The filter bridge installed as check_fn of both context filters.
int32_t filter_bridge(const char *name, void *callable) noexcept;

// The methods that work on one State, as (name, parameters after self, doc),
// in two runs that keep the module's registration order. The docs serve
// both the module functions and the Context methods.
// A name getter gives str without mode, bytes for mode True and bytearray for
// any other object; no default value says that, so "..." marks "not given".
// The second argument of feature_hash64 and feature_value is accepted and ignored.
#define PYIXO_FEED_AND_READ_METHODS(X)                                                                                 \
    X(stats_encoding_path, "/", "returns {encpath: str, features: int, new_feature_history: str}[]")                   \
    X(get_state, "/", "returns a dictionary with current state")                                                       \
    X(process_gpbkv_data, "data, /", "process_gpbkv_data(bytes)")                                                      \
    X(process_gpbkv_data_cbuf, "size, address, /", "process_gpbkv_data_cbuf(uint64_t size, uintptr ptr)")              \
    X(new_round, "/", "call when it's time to start a new round of features collection")                               \
    X(vacuum, "/", "removes all expired features")                                                                     \
    X(num_features, "/", "returns number of features")                                                                 \
    X(generation, "/", "returns uint64 hash(features). changes when feature set is different")                         \
    X(last_timestamp, "/", "returns last message timestamp(epoch ms)")                                                 \
    X(round_duration, "/", "returns last_timestamp() - last_collection())")                                            \
    X(last_round_timestamp, "/", "") /* nothing after the signature: __doc__ is None */                                \
    X(rounds, "/", "returns counter for new_round")                                                                    \
    X(feature_encpath, "idx, mode=..., /", "returns encoding path")                                                    \
    X(feature_kvp, "idx, mode=..., /", "returns key-value-path string inside []")                                      \
    X(feature_leaf, "idx, mode=..., /", "returns leaf only")                                                           \
    X(feature_leafpath, "idx, mode=..., /", "returns nested path string concatenated with '__' ")                      \
    X(feature_flat_name, "idx, mode=..., /", "returns feature name as str or bytes")                                   \
    X(feature_hash64, "idx, ignored=None, /", "returns uint64 hash of feature")                                        \
    X(feature_value, "idx, ignored=None, /",                                                                           \
      "returns feature value by idx. use feature_values_uint64 for batch extration")                                   \
    X(feature_timestamps_uint64, "/", "returns feature timestamps buffer(num_features * uint64)")                      \
    X(feature_values_uint64, "/",                                                                                      \
      "returns feature values as buffer(num_features * uint64) use numpy.frombuffer(buf, dtype='uint64')")             \
    X(get_counter_flat_names, "/", "deprecated. use get_feature_flat_name(idx)")                                       \
    X(get_counter_metadata, "/", "deprecated. use per-feature getters. returns list[obj]")                             \
    X(get_counter_values, "/", "returns counter values as list[int]")                                                  \
    X(get_counter_values_uint64, "/", "deprecated. returns counter values ex: numpy.frombuffer(buf, dtype='uint64')")  \
    X(clear_features, "/", "deletes all features from ctx. doesn't kill ctx or reset stats")                           \
    X(configure, "key, value, /",                                                                                      \
      "sets properties such as 'max_features', 'max_features_per_path'. ex: configure('max_features', 100000)")

#define PYIXO_FILTER_AND_STATS_METHODS(X)                                                                              \
    X(set_encoding_path_filter, "callback, /", "accepts fn(str):bool closure")                                         \
    X(set_feature_key_filter, "callback, /", "accepts fn(str):bool closure")                                           \
    X(get_stats, "/", "returns statistics and debug info")                                                             \
    X(print_stats, "/", "prints statistics and debug info in text format")                                             \
    X(print_encpath_stats, "/", "prints encoding path statistics and debug info in text format")

using StateMethod = PyObject *(*)(State &s, PyObject *args) noexcept;

#define PYIXO_DECLARE_STATE_METHOD(name, params, doc) PyObject *name(State &s, PyObject *args) noexcept;
PYIXO_FEED_AND_READ_METHODS(PYIXO_DECLARE_STATE_METHOD)
PYIXO_FILTER_AND_STATS_METHODS(PYIXO_DECLARE_STATE_METHOD)
#undef PYIXO_DECLARE_STATE_METHOD

// The module's own functions, beside any State's context or on the global one.
#define PYIXO_METHOD(name) PyObject *name(PyObject *self, PyObject *args) noexcept
PYIXO_METHOD(get_api_version);
PYIXO_METHOD(create_ctx);
PYIXO_METHOD(destroy_ctx);
PYIXO_METHOD(has_ctx);
PYIXO_METHOD(get_ctx_ptr);
PYIXO_METHOD(set_leaf_to_key_mapping); // the mapping table is process-wide
PYIXO_METHOD(window_stats_into);       // numeric, beside the engine's interface
#undef PYIXO_METHOD

// The pyixo.Context type, ready; null with the error set on failure.
PyTypeObject *context_type() noexcept;

} // namespace pyixo

#endif
