// Python callables as name filters.
//
// The context's filters hold the bridge below as check_fn and the callable
// (borrowed from the State's owned reference) as check_arg. The bridge takes
// the interpreter lock itself, so the decoder may call it from any thread.
// An exception raised by a callable (or by turning a name that is not valid
// UTF-8 into a str) is reported as unraisable and cleared, and the name is
// accepted: decoding never ends with an exception left pending. Ctrl-C and
// SystemExit are held instead and raised by the intake method once the
// message is finished.
#include "module_state.h"

#include "decoder/filters.h"

namespace pyixo {

namespace {

// Ctrl-C and SystemExit are the caller's, and wait for the end of the message
// in the intake method that runs the decoder; other failures of a callable
// are the filter's own and are reported as unraisable.
void report_failure(PyObject *callable) noexcept
{
    StoreUse *decoding = StoreUse::decoding_on_this_thread();
    if (decoding && (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)))
        decoding->hold_interrupt();
    else
        PyErr_WriteUnraisable(callable);
}

} // namespace

int32_t filter_bridge(const char *name, void *callable) noexcept
{
    PyGILState_STATE gil = PyGILState_Ensure();
    int32_t verdict = 0;
    if (callable) {
        auto *fn = static_cast<PyObject *>(callable);
        PyObject *args = Py_BuildValue("(s)", name);
        PyObject *result = args ? PyObject_Call(fn, args, nullptr) : nullptr;
        Py_XDECREF(args);
        if (!result) {
            report_failure(fn);
        } else {
            if (result == Py_False) {
                verdict = -1;
            } else if (result == Py_True) {
                verdict = 1;
            } else if (PyLong_Check(result)) {
                const long v = PyLong_AsLong(result);
                if (v == -1 && PyErr_Occurred()) {
                    PyErr_WriteUnraisable(fn); // too large for 64 bits: accept
                } else {
                    verdict = static_cast<int32_t>(v);
                }
            }
            Py_DECREF(result);
        }
    }
    PyGILState_Release(gil);
    return verdict;
}

namespace {

using FilterSetter = int (*)(ixo_ctx *, ixo_check_fn, void *);

// A failed call leaves the filter empty, as the error is the outcome.
PyObject *install_filter(const char *method, PyObject *args, State &s, PyObject *State::*owned,
                         FilterSetter set) noexcept
{
    if (StoreUse::refuse(method)) return nullptr;
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    PyObject *candidate = nullptr;
    PyObject *callable = nullptr;
    if (PyArg_ParseTuple(args, "O:set_callback", &candidate)) {
        if (PyCallable_Check(candidate)) {
            callable = candidate;
            Py_INCREF(callable);
        } else {
            PyErr_SetString(PyExc_TypeError, "parameter must be callable");
        }
    }
    // The context lets go of the old callable before its __del__ can run.
    set(ctx, callable ? filter_bridge : nullptr, callable);
    Py_XSETREF(s.*owned, callable);
    if (!callable) return nullptr;
    Py_RETURN_NONE;
}

} // namespace

PyObject *set_encoding_path_filter(State &s, PyObject *args) noexcept
{
    return install_filter("set_encoding_path_filter", args, s, &State::encoding_path_filter,
                          ixo_set_encoding_path_filter);
}

PyObject *set_feature_key_filter(State &s, PyObject *args) noexcept
{
    return install_filter("set_feature_key_filter", args, s, &State::feature_key_filter, ixo_set_feature_key_filter);
}

} // namespace pyixo
