// Process-wide state of the pyixo module and the method declarations.
//
// The module keeps at most one extraction context and one strong reference to
// each installed filter callable; there is no per-module state, so the module
// supports a single instance per process. Every method runs with the
// interpreter lock held, which is the only serialisation; store_use.h gives
// the rule that keeps re-entered Python code from freeing what a method reads.
#ifndef PYIXO_MODULE_STATE_H
#define PYIXO_MODULE_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/ixo_ctx.h"
#include "store_use.h"

namespace pyixo {

struct Globals {
    ixo_ctx *ctx;
    PyObject *encoding_path_filter; // owned
    PyObject *feature_key_filter;   // owned
};
extern Globals g;

// Raises ValueError("null ctx") and returns null when there is no context.
ixo_ctx *require_ctx() noexcept;

// The filter bridge installed as check_fn of both context filters.
int32_t filter_bridge(const char *name, void *callable) noexcept;

#define PYIXO_METHOD(name) PyObject *name(PyObject *self, PyObject *args) noexcept

// Context methods.
PYIXO_METHOD(get_api_version);
PYIXO_METHOD(create_ctx);
PYIXO_METHOD(destroy_ctx);
PYIXO_METHOD(has_ctx);
PYIXO_METHOD(get_ctx_ptr);
PYIXO_METHOD(configure);
PYIXO_METHOD(clear_features);
PYIXO_METHOD(num_features);

// Intake, rounds, filters, mapping.
PYIXO_METHOD(process_gpbkv_data);
PYIXO_METHOD(process_gpbkv_data_cbuf);
PYIXO_METHOD(new_round);
PYIXO_METHOD(vacuum);
PYIXO_METHOD(set_encoding_path_filter);
PYIXO_METHOD(set_feature_key_filter);
PYIXO_METHOD(set_leaf_to_key_mapping);

// Getters.
PYIXO_METHOD(stats_encoding_path);
PYIXO_METHOD(get_state);
PYIXO_METHOD(generation);
PYIXO_METHOD(last_timestamp);
PYIXO_METHOD(round_duration);
PYIXO_METHOD(last_round_timestamp);
PYIXO_METHOD(rounds);
PYIXO_METHOD(feature_encpath);
PYIXO_METHOD(feature_kvp);
PYIXO_METHOD(feature_leaf);
PYIXO_METHOD(feature_leafpath);
PYIXO_METHOD(feature_flat_name);
PYIXO_METHOD(feature_hash64);
PYIXO_METHOD(feature_value);
PYIXO_METHOD(feature_timestamps_uint64);
PYIXO_METHOD(feature_values_uint64);
PYIXO_METHOD(get_counter_flat_names);
PYIXO_METHOD(get_counter_metadata);
PYIXO_METHOD(get_counter_values);
PYIXO_METHOD(get_counter_values_uint64);
PYIXO_METHOD(get_stats);
PYIXO_METHOD(print_stats);
PYIXO_METHOD(print_encpath_stats);

// Numeric methods beside the engine's interface.
PYIXO_METHOD(window_stats_into);

#undef PYIXO_METHOD

} // namespace pyixo

#endif
