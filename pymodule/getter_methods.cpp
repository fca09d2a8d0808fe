// Methods that read features, state and statistics. None changes anything.
//
// A getter that builds many objects from the store holds it in use for the
// whole listing (store_use.h); the others copy what they read before they
// create an object.
//
// Texts from the store become str by strict UTF-8 decoding where one feature
// is asked for (the caller can ask for bytes instead); in the list getters a
// name that is not valid UTF-8 decodes with surrogate escapes, so that one bad
// name from the wire never makes a whole listing fail.
#include "module_state.h"

#include <climits>

#include "engine/accessors.h"

namespace pyixo {

namespace {

// Both stack buffers for one name, in feature_text and get_counter_flat_names, take this size and
// pass it on as sizeof buf, so a change here reaches both.
constexpr uint32_t kNameBufferSize = 1024;

// Each byte that is not valid UTF-8 becomes a lone surrogate, so 0xFF decodes to U+DCFF, and
// encoding with the same error handler gives the byte back. text must be non-null and
// NUL-terminated, since strlen measures it.
PyObject *lenient_str(const char *text) noexcept
{
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
}

// Paths and leaf names repeat across features, so equal names share one str object. Interning may
// swap s for the str already held, which is why its address is passed and s is returned
// afterwards.
PyObject *interned_str(const char *text) noexcept
{
    PyObject *s = lenient_str(text);
    if (s) PyUnicode_InternInPlace(&s);
    return s;
}

// Sets d[key] = value and releases value; false (error set) on failure.
bool set_item(PyObject *d, const char *key, PyObject *value) noexcept
{
    // Accepting null lets a caller pass a constructor call straight in: if creating the value
    // failed, its error is already set and the dictionary is left alone.
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    // The dictionary takes its own reference, so ours is dropped whether the insertion worked or
    // not. The caller must not touch value after the call.
    Py_DECREF(value);
    return rc == 0;
}

// Same ownership rule as above for a ready-made key, which stays the caller's. It lets
// get_counter_metadata create its keys once instead of once per feature.
bool set_item(PyObject *d, PyObject *key, PyObject *value) noexcept
{
    if (!value) return false;
    const int rc = PyDict_SetItem(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

// An index argument: an int read as unsigned long; indices at or above 2^31
// are out of range (returned as UINT32_MAX) rather than wrapped onto another
// feature. Negative ints raise OverflowError, other objects TypeError.
bool parse_index(PyObject *args, uint32_t &index, PyObject **second) noexcept
{
    PyObject *idx = nullptr;
    PyObject *extra = nullptr;
    // A second argument is accepted even when the caller passes no place for it, and is then
    // ignored. Both objects are borrowed from args and must not be released.
    if (!PyArg_ParseTuple(args, "O|O", &idx, &extra)) return false;
    if (!PyLong_Check(idx)) {
        PyErr_SetString(PyExc_TypeError, "feature index must be an int");
        return false;
    }
    const unsigned long v = PyLong_AsUnsignedLong(idx);
    // The largest unsigned long is also the error marker, so only a pending exception makes it a
    // failure; otherwise it goes on as an out-of-range index.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    // 2147483647 is kept and 2147483648 becomes UINT32_MAX. Without the test a 64-bit 4294967296
    // would be cut to 0 and name the first feature.
    index = v > INT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    if (second) *second = extra;
    return true;
}

// For the engine calls that take a signed index: 5 stays 5, while the UINT32_MAX that parse_index
// gives for out of range becomes -1.
int32_t signed_index(uint32_t index) noexcept { return index > INT32_MAX ? -1 : static_cast<int32_t>(index); }

// The optional second argument picks the result type: left out gives str, True gives bytes, and
// any other object gives a bytearray.
PyObject *feature_text(State &s, PyObject *args, int32_t kind) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    uint32_t index;
    PyObject *mode = nullptr;
    if (!parse_index(args, index, &mode)) return nullptr;
    char buf[kNameBufferSize] = {};
    const int32_t n = ixo_get_feature_string_property(ctx, index, kind, buf, sizeof buf);
    // A negative length is the sole failure sign and is reported as a bad index; otherwise n is
    // the byte count used for all three result types.
    if (n < 0) {
        PyErr_SetString(PyExc_IndexError, "feature index out of range");
        return nullptr;
    }
    if (!mode) return PyUnicode_DecodeUTF8(buf, n, nullptr);
    // Identity with True is tested, not truth: 1, None and False all fall through to the
    // bytearray.
    if (mode == Py_True) return PyBytes_FromStringAndSize(buf, n);
    return PyByteArray_FromStringAndSize(buf, n);
}

// Copies the array into a bytes object, eight bytes per feature in the machine's byte order: three
// features give 24 bytes, and feature i starts at offset 8 * i. Being a copy, the result is
// unaffected by later messages.
PyObject *packed_array(ixo_ctx *ctx, const uint64_t *array) noexcept
{
    const uint32_t n = ixo_num_features(ctx);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(array),
                                     static_cast<Py_ssize_t>(n) * static_cast<Py_ssize_t>(sizeof(uint64_t)));
}

// Runs once per encoding path, with the result list as user. Failure travels as the pending Python
// error, not as the return value, which is 0 on every path; stats_encoding_path looks for that
// error when the iteration ends.
int append_encpath_stats(void *user, const char *path, epdata *ep) noexcept
{
    auto *list = static_cast<PyObject *>(user);
    if (PyErr_Occurred()) return 0; // an earlier entry failed: stop building
    // Room for 16 characters and the terminating NUL that PyUnicode_FromString relies on.
    char history[17];
    ixo_format_u16_last_changes_bitset(ep->last_changes, history);
    PyObject *d = PyDict_New();
    if (!d) return 0;
    if (set_item(d, "encpath", interned_str(path)) &&
        set_item(d, "new_feature_history", PyUnicode_FromString(history)) &&
        set_item(d, "features", PyLong_FromUnsignedLong(ep->features)) &&
        set_item(d, "features_limit", PyLong_FromUnsignedLong(ep->features_limit)))
        PyList_Append(list, d);
    // The list holds its own reference after an append, so this one is released whether or not the
    // entry was added.
    Py_DECREF(d);
    return 0;
}

// Returns a new dictionary for one feature, or null with the error set. The three keys are
// borrowed. ok carries the first failure through the steps, so later ones are skipped and cleanup
// happens once at the end.
PyObject *feature_metadata(const feature_hkey *record, PyObject *enc_path_key, PyObject *path_key,
                           PyObject *kv_key) noexcept
{
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    feature_path fp;
    fp_unpack_feature_path(record, &fp);
    // The slots start out null and are filled in order; a list released half filled is handled
    // correctly by its deallocator.
    PyObject *path = PyList_New(fp.count);
    bool ok = path != nullptr;
    for (unsigned i = 0; ok && i < fp.count; ++i) {
        const char *text = fp_text(&fp, i);
        // A part without text becomes an empty str, so positions in the list still match the parts
        // of the path.
        PyObject *s = text ? interned_str(text) : PyUnicode_FromString("");
        ok = s != nullptr;
        if (ok) PyList_SET_ITEM(path, i, s);
    }
    // A record without an encoding path gets no such key at all, rather than None.
    ok = ok && (!record->encoding_path || set_item(d, enc_path_key, interned_str(record->encoding_path)));
    if (ok) {
        ok = set_item(d, path_key, path);
        // set_item has released the list even if it failed, so the pointer is dropped to keep the
        // Py_XDECREF below from releasing it twice. When an earlier step failed, path is still
        // owned and is released there.
        path = nullptr;
    }
    ok = ok && set_item(d, kv_key, interned_str(record->leaf));
    Py_XDECREF(path);
    if (!ok) Py_CLEAR(d);
    return d;
}

} // namespace

PyObject *feature_encpath(State &s, PyObject *args) noexcept { return feature_text(s, args, IXO_TEXT_ENCODING_PATH); }
PyObject *feature_kvp(State &s, PyObject *args) noexcept { return feature_text(s, args, IXO_TEXT_KEY_VALUE_PATH); }
PyObject *feature_leaf(State &s, PyObject *args) noexcept { return feature_text(s, args, IXO_TEXT_LEAF); }
PyObject *feature_leafpath(State &s, PyObject *args) noexcept { return feature_text(s, args, IXO_TEXT_LEAF_PATH); }
PyObject *feature_flat_name(State &s, PyObject *args) noexcept { return feature_text(s, args, IXO_TEXT_FLAT_NAME); }

PyObject *feature_hash64(State &s, PyObject *args) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    uint32_t index;
    if (!parse_index(args, index, nullptr)) return nullptr;
    // No range error is raised here, unlike in feature_text: the engine's answer for the index is
    // returned as it is.
    return PyLong_FromUnsignedLongLong(ixo_get_feature_hash(ctx, signed_index(index)));
}

PyObject *feature_value(State &s, PyObject *args) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    uint32_t index;
    if (!parse_index(args, index, nullptr)) return nullptr;
    uint64_t value;
    // value is uninitialised until the call returns 0, so it is read only after this test. Any
    // other result becomes ValueError, not IndexError.
    if (ixo_get_counter(ctx, signed_index(index), &value) != 0) {
        PyErr_SetString(PyExc_ValueError, "failed fo get value");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(value);
}

PyObject *feature_values_uint64(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    return ctx ? packed_array(ctx, ixo_flat_counters(ctx)) : nullptr;
}

// A second name for feature_values_uint64; the arguments are not looked at.
PyObject *get_counter_values_uint64(State &s, PyObject *args) noexcept { return feature_values_uint64(s, args); }

PyObject *feature_timestamps_uint64(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    return ctx ? packed_array(ctx, ixo_feature_timestamps(ctx)) : nullptr;
}

// This getter and the four after it do not call require_ctx, so they raise no error of their own
// for a missing global context. For a Context object, on_context has already turned away a closed
// one.
PyObject *generation(State &s, PyObject *) noexcept { return PyLong_FromUnsignedLongLong(ixo_get_generation(s.ctx)); }
PyObject *last_timestamp(State &s, PyObject *) noexcept
{
    return PyLong_FromUnsignedLongLong(ixo_last_message_timestamp(s.ctx));
}
PyObject *round_duration(State &s, PyObject *) noexcept
{
    return PyLong_FromUnsignedLongLong(ixo_round_duration(s.ctx));
}
PyObject *last_round_timestamp(State &s, PyObject *) noexcept
{
    return PyLong_FromUnsignedLongLong(ixo_last_round_timestamp(s.ctx));
}
PyObject *rounds(State &s, PyObject *) noexcept { return PyLong_FromUnsignedLongLong(ixo_rounds(s.ctx)); }

PyObject *get_state(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    // Read before any object exists: creating one may run Python code.
    const uint32_t features = ixo_num_features(ctx);
    const uint64_t generation = ixo_get_generation(ctx);
    const uint64_t last = ixo_last_message_timestamp(ctx);
    const uint64_t duration = ixo_round_duration(ctx);
    PyObject *d = PyDict_New();
    // The chain stops at the first entry that fails, and the unfinished dictionary is dropped so
    // that null is returned with that error.
    if (d && !(set_item(d, "features", PyLong_FromUnsignedLong(features)) &&
               set_item(d, "generation", PyLong_FromUnsignedLongLong(generation)) &&
               set_item(d, "last_timestamp", PyLong_FromUnsignedLongLong(last)) &&
               set_item(d, "collection_duration", PyLong_FromUnsignedLongLong(duration))))
        Py_CLEAR(d);
    return d;
}

PyObject *get_stats(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    // Copies every figure before the dictionary exists, so all rows belong to one moment even if
    // creating objects runs Python code.
    const struct {
        const char *key;
        uint64_t value;
    } rows[] = {
        {"messages_decoded", ctx->messages_decoded},
        {"internal_errors", ctx->internal_errors},
        {"unnamed_fields", ctx->unnamed_fields},
        {"unknown_structures", ctx->unknown_structures},
        {"last_collection_id", ctx->last_collection_id},
        {"last_message_timestamp", ctx->last_message_timestamp},
        {"last_round_timestamp", ctx->last_round_timestamp},
        {"rounds", ctx->rounds},
        {"fstore_replaced", ctx->fstore_replaced},
        {"feature_timeout", ctx->feature_timeout},
        {"encpath_autoremove", ctx->encpath_autoremove},
    };
    PyObject *d = PyDict_New();
    for (const auto &row : rows) {
        if (!d) break;
        if (!set_item(d, row.key, PyLong_FromUnsignedLongLong(row.value))) Py_CLEAR(d);
    }
    return d;
}

PyObject *stats_encoding_path(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    // Creating objects can start the garbage collector, and a finalizer may call clear_features or
    // close. While this guard is in scope such calls are refused, so the store cannot change under
    // the iteration.
    StoreUse reading(StoreUse::Kind::reading, "stats_encoding_path");
    PyObject *list = PyList_New(0);
    if (!list) return nullptr;
    ixo_encpath_stats_iterate(ctx->store, list, append_encpath_stats);
    // The callback has no other way to report a failure, and a partial list must not be returned
    // with an exception pending.
    if (PyErr_Occurred()) Py_CLEAR(list);
    return list;
}

PyObject *print_stats(State &s, PyObject *) noexcept
{
    // Without a context nothing is printed and None is still returned.
    if (s.ctx) ixo_print_stats(s.ctx);
    Py_RETURN_NONE;
}

PyObject *print_encpath_stats(State &s, PyObject *) noexcept
{
    ixo_print_encpath_stats(s.ctx);
    Py_RETURN_NONE;
}

PyObject *get_counter_values(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    StoreUse reading(StoreUse::Kind::reading, "get_counter_values");
    const uint32_t n = ixo_num_features(ctx);
    // This pointer into the engine's array is used across many object creations, which is why the
    // guard above must come first.
    const uint64_t *values = ixo_flat_counters(ctx);
    PyObject *list = PyList_New(n);
    for (uint32_t i = 0; list && i < n; ++i) {
        // Counters are shown as signed here: a stored 2^64 - 1 appears as -1, while feature_value
        // returns it as 18446744073709551615.
        PyObject *v = PyLong_FromLongLong(static_cast<long long>(values[i]));
        if (!v)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, v);
    }
    return list;
}

PyObject *get_counter_flat_names(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    StoreUse reading(StoreUse::Kind::reading, "get_counter_flat_names");
    const uint32_t n = ixo_num_features(ctx);
    PyObject *list = PyList_New(n);
    char buf[kNameBufferSize];
    for (uint32_t i = 0; list && i < n; ++i) {
        ixo_get_feature_flat_name(ctx, i, buf, sizeof buf);
        // buf is overwritten on each turn, so the name has to become a str of its own before the
        // next one is read.
        PyObject *name = lenient_str(buf);
        if (!name)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, name);
    }
    return list;
}

PyObject *get_counter_metadata(State &s, PyObject *) noexcept
{
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    StoreUse reading(StoreUse::Kind::reading, "get_counter_metadata");
    PyObject *enc_path_key = PyUnicode_InternFromString("enc_path");
    PyObject *path_key = PyUnicode_InternFromString("path");
    PyObject *kv_key = PyUnicode_InternFromString("kv");
    const uint32_t n = ixo_num_features(ctx);
    // If any key could not be made, list stays null, the loop is skipped and null is returned with
    // the error set. The releases below accept null keys.
    PyObject *list = enc_path_key && path_key && kv_key ? PyList_New(n) : nullptr;
    for (uint32_t i = 0; list && i < n; ++i) {
        // Features are numbered from 0 to n - 1 without gaps, so list position i matches the index
        // the single-feature getters take.
        PyObject *d = feature_metadata(ctx->store->features[i], enc_path_key, path_key, kv_key);
        if (!d)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, i, d);
    }
    // Each dictionary holds its own references to the keys, so these are released on success and
    // failure alike.
    Py_XDECREF(enc_path_key);
    Py_XDECREF(path_key);
    Py_XDECREF(kv_key);
    return list;
}

} // namespace pyixo
