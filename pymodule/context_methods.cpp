// Methods that create, query, configure and destroy a context: the global
// one's lifecycle, and what any State's context offers.
#include "module_state.h"

#include <utility>

namespace pyixo {

PyObject *get_api_version(PyObject *, PyObject *) noexcept { return PyLong_FromLong(3); }

PyObject *create_ctx(PyObject *self, PyObject *) noexcept
{
    if (StoreUse::refuse("create_ctx")) return nullptr;
    if (g.ctx) {
        PyErr_SetString(PyExc_ValueError, "call destroy_ctx first");
        return nullptr;
    }
    // Out of memory leaves no context and raises nothing: has_ctx() tells.
    g.ctx = ixo_create_ctx();
    Py_INCREF(self);
    return self;
}

void release(State &s) noexcept
{
    // Detach everything first and release the callables last: their __del__
    // may create a new context and install new filters, which must survive.
    ixo_ctx *ctx = std::exchange(s.ctx, nullptr);
    PyObject *encoding_path_filter = std::exchange(s.encoding_path_filter, nullptr);
    PyObject *feature_key_filter = std::exchange(s.feature_key_filter, nullptr);
    ixo_delete_ctx(ctx);
    Py_XDECREF(encoding_path_filter);
    Py_XDECREF(feature_key_filter);
}

PyObject *destroy_ctx(PyObject *, PyObject *) noexcept
{
    if (StoreUse::refuse("destroy_ctx")) return nullptr;
    release(g);
    Py_RETURN_NONE;
}

PyObject *has_ctx(PyObject *, PyObject *) noexcept { return PyBool_FromLong(g.ctx != nullptr); }

PyObject *get_ctx_ptr(PyObject *, PyObject *) noexcept
{
    return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(g.ctx));
}

PyObject *configure(State &s, PyObject *args) noexcept
{
    const char *key;
    int value;
    if (!PyArg_ParseTuple(args, "zi", &key, &value)) return nullptr;
    if (ixo_configure(s.ctx, key, value) != 0) {
        PyErr_SetString(PyExc_ValueError, "invalid parameter");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *clear_features(State &s, PyObject *) noexcept
{
    if (StoreUse::refuse("clear_features")) return nullptr;
    ixo_clear_features(s.ctx);
    Py_RETURN_NONE;
}

PyObject *num_features(State &s, PyObject *) noexcept { return PyLong_FromUnsignedLong(ixo_num_features(s.ctx)); }

} // namespace pyixo
