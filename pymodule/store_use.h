// Who holds the engine's state in use across Python code.
//
// The re-entry rule of the module: no method keeps a pointer into the
// context, the store, the mapping table or a filter across a call that can run
// Python code, unless it first opens a StoreUse scope. Python code runs where
// one would not look for it: a filter callable called by the decoder, and any
// object creation, which can start a garbage collection whose __del__ methods
// call back into the module or release the interpreter lock to another
// thread. While any scope is open, on any thread, the methods that free or
// replace what a scope may be reading (clear_features, vacuum, destroy_ctx,
// create_ctx, both intake methods, both filter setters,
// set_leaf_to_key_mapping) raise RuntimeError instead.
//
// One guard rather than copying what each getter needs first: the decoder
// cannot copy the store it is filling while a filter runs, so it needs the
// guard anyway, and a guard costs the listing getters nothing, where a copy
// would double the memory of a million-feature metadata listing.
//
// Scopes live on the C stack and are chained in a process-wide list; all of it
// is touched only with the interpreter lock held. Scopes of different threads
// may end in any order.
#ifndef PYIXO_STORE_USE_H
#define PYIXO_STORE_USE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pyixo {

class StoreUse {
  public:
    enum class Kind { decoding, reading };

    StoreUse(Kind kind, const char *method) noexcept;
    ~StoreUse();
    StoreUse(const StoreUse &) = delete;
    StoreUse &operator=(const StoreUse &) = delete;

    // When any scope is open, raises RuntimeError naming the method refused
    // and what holds the store, and returns true.
    static bool refuse(const char *method) noexcept;

    // The decoding scope of the calling thread, or null: the filter bridge
    // hands it an interrupt to raise once the message is finished.
    static StoreUse *decoding_on_this_thread() noexcept;

    // Keeps the first KeyboardInterrupt or SystemExit of this decode (taken
    // from the error indicator, which is left clear).
    void hold_interrupt() noexcept;
    // Puts a held interrupt back as the current exception; true if there was one.
    bool raise_held_interrupt() noexcept;

  private:
    Kind kind_;
    const char *method_;
    unsigned long thread_;
    PyObject *interrupt_type_ = nullptr; // with value and traceback, as fetched
    PyObject *interrupt_value_ = nullptr;
    PyObject *interrupt_traceback_ = nullptr;
    StoreUse *prev_ = nullptr;
    StoreUse *next_ = nullptr;
};

} // namespace pyixo

#endif
