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

} // namespace

PyObject *process_gpbkv_data(PyObject *, PyObject *args) noexcept
{
    if (refuse_while_decoding()) return nullptr;
    ixo_ctx *ctx = require_ctx();
    if (!ctx) return nullptr;
    const char *data;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#", &data, &length)) return nullptr;
    DecodingScope decoding;
    ixo_kvgpb_decode(ctx, intake_length(static_cast<unsigned long long>(length)),
                     reinterpret_cast<const uint8_t *>(data));
    Py_RETURN_NONE;
}

PyObject *process_gpbkv_data_cbuf(PyObject *, PyObject *args) noexcept
{
    if (refuse_while_decoding()) return nullptr;
    ixo_ctx *ctx = require_ctx();
    if (!ctx) return nullptr;
    unsigned long long size, address;
    if (!PyArg_ParseTuple(args, "KK", &size, &address)) return nullptr;
    if (size != 0 && address != 0) {
        DecodingScope decoding;
        ixo_kvgpb_decode(ctx, intake_length(size), reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)));
    }
    Py_RETURN_NONE;
}

PyObject *new_round(PyObject *, PyObject *) noexcept
{
    ixo_new_round(g.ctx);
    Py_RETURN_NONE;
}

PyObject *vacuum(PyObject *, PyObject *) noexcept
{
    if (refuse_while_decoding()) return nullptr;
    ixo_ctx *ctx = require_ctx();
    if (!ctx) return nullptr;
    ixo_vacuum_ctx result{};
    ixo_vacuum_ex(ctx, &result);
    PyObject *out = nullptr;
    if (result.deleted_count != 0 && result.mask) {
        PyObject *deleted = PyLong_FromUnsignedLong(result.deleted_count);
        PyObject *mask = PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(result.mask),
                                                       static_cast<Py_ssize_t>(result.mask_length));
        out = deleted && mask ? PyDict_New() : nullptr;
        if (out && (PyDict_SetItemString(out, "deleted_count", deleted) < 0 ||
                    PyDict_SetItemString(out, "mask", mask) < 0))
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
    if (refuse_while_decoding()) return nullptr;
    L2KMap_LoadConfigFile(path);
    Py_RETURN_NONE;
}

} // namespace pyixo
