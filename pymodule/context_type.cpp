// pyixo.Context: an extraction context of its own, beside the module's global
// one, so that one process can hold many engines.
//
// A Context owns a State (module_state.h): its engine context, created by the
// constructor, and its filter callables. Its methods are the module's
// context-level functions, the same implementation called with this State
// instead of the global one, so arguments, errors and docs are the same.
// The re-entry rule (store_use.h) is process-wide and covers every Context:
// close() is refused while any method holds a store, as destroy_ctx is.
//
// close() frees the context and the filters and may be called again; after
// it every other method raises ValueError("closed context"), a wording of its
// own since "null ctx" would tell a global-context user to call create_ctx.
// A with block closes at its end; a Context that is collected frees
// everything too, including one in a cycle through its own filter (the
// filters are visited by the garbage collector and released by tp_clear).
// Freeing outside close() needs no refusal: no method can be running on an
// object nothing refers to.
#include "module_state.h"

namespace pyixo {

namespace {

struct ContextObject {
    PyObject_HEAD State state;
};

State &state_of(PyObject *self) noexcept { return reinterpret_cast<ContextObject *>(self)->state; }

// The open State of self, or null with ValueError set.
State *open_state(PyObject *self) noexcept
{
    State &s = state_of(self);
    if (s.ctx) return &s;
    PyErr_SetString(PyExc_ValueError, "closed context");
    return nullptr;
}

template <StateMethod method> PyObject *on_context(PyObject *self, PyObject *args) noexcept
{
    State *s = open_state(self);
    return s ? method(*s, args) : nullptr;
}

PyObject *close(PyObject *self, PyObject *) noexcept
{
    if (StoreUse::refuse("close")) return nullptr;
    release(state_of(self));
    Py_RETURN_NONE;
}

PyObject *enter(PyObject *self, PyObject *) noexcept
{
    if (!open_state(self)) return nullptr;
    Py_INCREF(self);
    return self;
}

// Closes whatever ended the block; the exception, if any, goes on.
PyObject *exit(PyObject *self, PyObject *) noexcept { return close(self, nullptr); }

#define ON_CONTEXT(name, params, doc) {#name, on_context<name>, METH_VARARGS, #name "($self, " params ")\n--\n\n" doc},

PyMethodDef methods[] = {
    PYIXO_FEED_AND_READ_METHODS(ON_CONTEXT) PYIXO_FILTER_AND_STATS_METHODS(ON_CONTEXT){
        "close", close, METH_NOARGS,
        "close($self, /)\n--\n\nfrees the context and its filters; a closed context stays closed"},
    {"__enter__", enter, METH_NOARGS, "__enter__($self, /)\n--\n\nreturns the context"},
    {"__exit__", exit, METH_VARARGS, "__exit__($self, *exc_info, /)\n--\n\ncloses the context"},
    {nullptr, nullptr, 0, nullptr},
};

#undef ON_CONTEXT

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Context() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0); // the State zeroed: empty
    if (!self) return nullptr;
    state_of(self).ctx = ixo_create_ctx();
    if (!state_of(self).ctx) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// A heap type: each instance holds a reference to it.
int context_traverse(PyObject *self, visitproc visit, void *arg) noexcept
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state_of(self).encoding_path_filter);
    Py_VISIT(state_of(self).feature_key_filter);
    return 0;
}

int context_clear(PyObject *self) noexcept
{
    release(state_of(self));
    return 0;
}

void context_dealloc(PyObject *self) noexcept
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    release(state_of(self));
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char *>("Context()\n--\n\nan extraction context of its own, beside the module's global "
                                   "one; close() or the end of a with block frees it")},
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(context_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"pyixo.Context", sizeof(ContextObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

PyObject *type = nullptr; // made once, kept for the life of the process

} // namespace

PyTypeObject *context_type() noexcept
{
    if (!type) type = PyType_FromSpec(&spec);
    return reinterpret_cast<PyTypeObject *>(type);
}

} // namespace pyixo
