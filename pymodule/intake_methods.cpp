// Methods that feed telemetry, start rounds, vacuum and load the mapping file.
#include "module_state.h"

#include <climits>

#include "decoder/kvgpb_decoder.h"
#include "decoder/l2kmap.h"
#include "engine/vacuum.h"

namespace pyixo {

namespace {

// A length the decoder's signed 32-bit count cannot hold must not decode a
// prefix of the buffer: it is handed over as a message that does not unpack.
int32_t intake_length(unsigned long long n) noexcept { return n > INT32_MAX ? -1 : static_cast<int32_t>(n); }

// Decodes one message with the store marked in use (filters run Python code).
// Ctrl-C or SystemExit in a filter does not stop the message half way: it is
// raised once the message is finished.
PyObject *decode(ixo_ctx *ctx, const char *method, int32_t length, const uint8_t *data) noexcept
{
    StoreUse decoding(StoreUse::Kind::decoding, method);
    ixo_kvgpb_decode(ctx, length, data);
    if (decoding.raise_held_interrupt()) return nullptr;
    Py_RETURN_NONE;
}

} // namespace

PyObject *process_gpbkv_data(State &s, PyObject *args) noexcept
{
    if (StoreUse::refuse("process_gpbkv_data")) return nullptr;
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    const char *data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &data, &length)) return nullptr;
    return decode(ctx, "process_gpbkv_data", intake_length(static_cast<unsigned long long>(length)),
                  reinterpret_cast<const uint8_t *>(data));
}

PyObject *process_gpbkv_data_cbuf(State &s, PyObject *args) noexcept
{
    if (StoreUse::refuse("process_gpbkv_data_cbuf")) return nullptr;
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    unsigned long long size, address;
    if (!PyArg_ParseTuple(args, "KK", &size, &address)) return nullptr;
    if (size == 0 || address == 0) Py_RETURN_NONE;
    return decode(ctx, "process_gpbkv_data_cbuf", intake_length(size),
                  reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)));
}

PyObject *new_round(State &s, PyObject *) noexcept
{
    ixo_new_round(s.ctx);
    Py_RETURN_NONE;
}

PyObject *vacuum(State &s, PyObject *) noexcept
{
    if (StoreUse::refuse("vacuum")) return nullptr;
    ixo_ctx *ctx = require_ctx(s);
    if (!ctx) return nullptr;
    ixo_vacuum_ctx result{};
    ixo_vacuum_ex(ctx, &result);
    PyObject *out = nullptr;
    if (result.deleted_count != 0 && result.mask) {
        PyObject *deleted = PyLong_FromUnsignedLong(result.deleted_count);
        PyObject *mask = PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(result.mask),
                                                       static_cast<Py_ssize_t>(result.mask_length));
        out = deleted && mask ? PyDict_New() : nullptr;
        if (out &&
            (PyDict_SetItemString(out, "deleted_count", deleted) < 0 || PyDict_SetItemString(out, "mask", mask) < 0))
            Py_CLEAR(out);
        Py_XDECREF(deleted);
        Py_XDECREF(mask);
        ixo_vacuum_ctx_free(&result);
        return out; // null with the error set when building the result failed
    }
    ixo_vacuum_ctx_free(&result);
    Py_RETURN_NONE;
}

PyObject *set_leaf_to_key_mapping(PyObject *, PyObject *args) noexcept
{
    const char *path;
    if (!PyArg_ParseTuple(args, "z", &path)) return nullptr;
    if (StoreUse::refuse("set_leaf_to_key_mapping")) return nullptr;
    L2KMap_LoadConfigFile(path);
    Py_RETURN_NONE;
}

} // namespace pyixo
