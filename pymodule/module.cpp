// The pyixo module: definition, method table in registration order, and the
// entry point. All functions take a positional tuple. The one class,
// pyixo.Context (context_type.cpp), is reached as an attribute of the
// module's own type rather than an entry of its dict, so that the dict holds
// exactly the functions of the table below.
//
// Re-entry: Python code can run inside a method (a filter callable, or a
// __del__ started by the garbage collector when any object is created). The
// module's one rule against it is a guard, not copies: a method that holds
// the store across such code marks it in use, and the methods that would free
// or replace it raise RuntimeError meanwhile (store_use.h says why).
#include "module_state.h"

#include "ixo/c_api.h"

namespace pyixo {

State g{};

ixo_ctx *require_ctx(State &s) noexcept
{
    if (!s.ctx) PyErr_SetString(PyExc_ValueError, "null ctx");
    return s.ctx;
}

namespace {

// A module function works on the global State.
template <StateMethod method> PyObject *on_global(PyObject *, PyObject *args) noexcept { return method(g, args); }

// Each doc starts with the method's text signature ("name($module, ...)"
// then "\n--\n\n"), which CPython strips from __doc__ and serves as
// __text_signature__, so inspect.signature and help() show the parameters.
// Every parameter is positional-only: the methods parse a tuple.
#define M(name, params, doc)                                                                                           \
    {                                                                                                                  \
#name, name, METH_VARARGS, #name "(" params ")\n--\n\n" doc                                                    \
    }
#define ON_GLOBAL(name, params, doc) {#name, on_global<name>, METH_VARARGS, #name "($module, " params ")\n--\n\n" doc},
#define NO_ARGS "$module, /"

PyMethodDef methods[] = {
    M(get_api_version, NO_ARGS, "returns api version"),
    PYIXO_FEED_AND_READ_METHODS(ON_GLOBAL) M(create_ctx, NO_ARGS, "creates the ctx(only one ctx is allowed currently)"),
    M(has_ctx, NO_ARGS, "returns True if ctx is already created"),
    M(destroy_ctx, NO_ARGS, "destroys the ctx(only one ctx is allowed currently)"),
    M(get_ctx_ptr, NO_ARGS, "returns pointer of global ctx"),
    PYIXO_FILTER_AND_STATS_METHODS(ON_GLOBAL)
        M(set_leaf_to_key_mapping, "$module, path, /", "set configuration to map leaf k:v as tag"),
    // Beside the engine's interface: numeric helpers of the detector.
    M(window_stats_into, "$module, rings, rows, count, median, mad, low, high, finest_step, distinct, /",
      "writes each asked ring row's statistics of its non-NaN entries into the given arrays"),
    {nullptr, nullptr, 0, nullptr},
};

#undef NO_ARGS
#undef ON_GLOBAL
#undef M

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pyixo", "IXO module", -1, methods, nullptr, nullptr, nullptr, nullptr,
};

// Adds the module's types (Context) beside its functions; returns the
// module, or null with the error set (the module released).
PyObject *with_types(PyObject *module) noexcept
{
    PyTypeObject *context = module ? context_type() : nullptr;
    if (!context || PyModule_AddObjectRef(module, "Context", reinterpret_cast<PyObject *>(context)) != 0) {
        Py_XDECREF(module);
        return nullptr;
    }
    return module;
}

} // namespace
} // namespace pyixo

extern "C" {

PyMODINIT_FUNC PyInit_pyixo(void)
{
    Py_Initialize();
    pyixo::g = pyixo::State{};
#if PY_VERSION_HEX < 0x03090000
    // The filter bridge takes the interpreter lock with PyGILState_Ensure;
    // from 3.9 on thread support is always initialised.
    if (!PyEval_ThreadsInitialized()) PyEval_InitThreads();
#endif
    return pyixo::with_types(PyModule_Create2(&pyixo::module_def, 1013));
}

IXO_API void PyDict_SetLongVal(PyObject *dict, const char *key, long value)
{
    PyObject *v = PyLong_FromLong(value);
    if (!v) return;
    PyDict_SetItemString(dict, key, v);
    Py_DECREF(v);
}

} // extern "C"
