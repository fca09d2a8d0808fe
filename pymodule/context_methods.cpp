// Methods that create, query, configure and destroy the global context.
#include "module_state.h"

namespace pyixo {

PyObject *get_api_version(PyObject *, PyObject *) noexcept { return PyLong_FromLong(3); }

PyObject *create_ctx(PyObject *self, PyObject *) noexcept
{
    if (g.ctx) {
        PyErr_SetString(PyExc_ValueError, "call destroy_ctx first");
        return nullptr;
    }
    // Out of memory leaves no context and raises nothing: has_ctx() tells.
    g.ctx = ixo_create_ctx();
    Py_INCREF(self);
    return self;
}

PyObject *destroy_ctx(PyObject *, PyObject *) noexcept
{
    if (refuse_while_decoding()) return nullptr;
    if (g.ctx) {
        ixo_delete_ctx(g.ctx);
        g.ctx = nullptr;
    }
    Py_CLEAR(g.encoding_path_filter);
    Py_CLEAR(g.feature_key_filter);
    Py_RETURN_NONE;
}

PyObject *has_ctx(PyObject *, PyObject *) noexcept { return PyBool_FromLong(g.ctx != nullptr); }

PyObject *get_ctx_ptr(PyObject *, PyObject *) noexcept
{
    return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(g.ctx));
}

PyObject *configure(PyObject *, PyObject *args) noexcept
{
    const char *key;
    int value;
    if (!PyArg_ParseTuple(args, "zi", &key, &value)) return nullptr;
    if (ixo_configure(g.ctx, key, value) != 0) {
        PyErr_SetString(PyExc_ValueError, "invalid parameter");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *clear_features(PyObject *, PyObject *) noexcept
{
    if (refuse_while_decoding()) return nullptr;
    ixo_clear_features(g.ctx);
    Py_RETURN_NONE;
}

PyObject *num_features(PyObject *, PyObject *) noexcept { return PyLong_FromUnsignedLong(ixo_num_features(g.ctx)); }

} // namespace pyixo
