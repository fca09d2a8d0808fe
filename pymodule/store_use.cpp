// The process-wide chain of open StoreUse scopes and the refusal messages.
#include "store_use.h"

#include "pythread.h"

namespace pyixo {

namespace {

StoreUse *g_open = nullptr; // the most recently opened scope first

} // namespace

StoreUse::StoreUse(Kind kind, const char *method) noexcept
    : kind_(kind), method_(method), thread_(PyThread_get_thread_ident()), next_(g_open)
{
    if (g_open) g_open->prev_ = this;
    g_open = this;
}

StoreUse::~StoreUse()
{
    // With scope A opened before scope B the chain is B, A. If A ends first, B's next_ becomes
    // null and g_open stays at B.
    if (prev_)
        prev_->next_ = next_;
    else
        g_open = next_;
    if (next_) next_->prev_ = prev_;
    Py_XDECREF(interrupt_type_);
    Py_XDECREF(interrupt_value_);
    Py_XDECREF(interrupt_traceback_);
}

bool StoreUse::refuse(const char *method) noexcept
{
    if (!g_open) return false;
    const unsigned long self = PyThread_get_thread_ident();
    // A scope of the calling thread is preferred even if another thread opened one later, because
    // the message then names the cause in the caller's own code. Failing that, the newest scope is
    // named.
    const StoreUse *holder = g_open;
    for (const StoreUse *s = g_open; s; s = s->next_) {
        if (s->thread_ == self) {
            holder = s;
            break;
        }
    }
    if (holder->thread_ != self) {
        PyErr_Format(PyExc_RuntimeError, "%s() is not allowed while %s() runs on another thread", method,
                     holder->method_);
    } else if (holder->kind_ == Kind::decoding) {
        PyErr_Format(PyExc_RuntimeError, "%s() is not allowed inside a filter callable", method);
    } else {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() is not allowed while %s() is building its result (called from __del__ or a callback)",
                     method, holder->method_);
    }
    return true;
}

// Reading scopes are passed over, so a listing started from inside a filter does not hide the
// decode beneath it.
StoreUse *StoreUse::decoding_on_this_thread() noexcept
{
    const unsigned long self = PyThread_get_thread_ident();
    for (StoreUse *s = g_open; s; s = s->next_) {
        if (s->thread_ == self && s->kind_ == Kind::decoding) return s;
    }
    return nullptr;
}

void StoreUse::hold_interrupt() noexcept
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // PyErr_Fetch has already cleared the indicator and handed over the references, so those of a
    // later interrupt must be released here.
    if (interrupt_type_) { // the first one already ends the intake
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    interrupt_type_ = type;
    interrupt_value_ = value;
    interrupt_traceback_ = traceback;
}

bool StoreUse::raise_held_interrupt() noexcept
{
    if (!interrupt_type_) return false;
    PyErr_Restore(interrupt_type_, interrupt_value_, interrupt_traceback_);
    // PyErr_Restore took over the three references; if they were left in place, the destructor
    // would release them again.
    interrupt_type_ = interrupt_value_ = interrupt_traceback_ = nullptr;
    return true;
}

} // namespace pyixo
