// Numeric methods beside the engine's interface: the window statistics of
// ixotools.detect.window_stats over numpy buffers (window_stats.h holds the
// loop and its checks; this file only lends it Python's buffers).
//
// The caller owns the output arrays and reuses them across rounds, so a round
// allocates nothing per feature. The loop runs with the interpreter lock
// released: the buffers stay exported (numpy refuses to resize them) until
// they are released after it.
#include "module_state.h"

#include <type_traits>

#include "window_stats.h"

namespace pyixo {

namespace {

static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>, "a Py_buffer's shape is read as ptrdiff_t");

// One exported buffer, released when it goes.
class HeldBuffer {
  public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer()
    {
        if (held_) PyBuffer_Release(&view_);
    }

    // False (TypeError or the exporter's error set) when obj lends no strided buffer.
    bool take(PyObject *obj, const char *name) noexcept
    {
        if (!PyObject_CheckBuffer(obj)) {
            PyErr_Format(PyExc_TypeError, "window_stats_into: %s must be a buffer (a numpy array), not %.80s", name,
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        // Read-only is asked for even of the outputs: their flag is checked
        // with the rest, so that every mismatch reads alike.
        held_ = PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) == 0;
        return held_;
    }

    window::Strided described() const noexcept
    {
        return {view_.buf, view_.format, view_.itemsize, view_.ndim, view_.shape, view_.strides, view_.readonly != 0};
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

} // namespace

PyObject *window_stats_into(PyObject *, PyObject *args) noexcept
{
    PyObject *rings_obj, *rows_obj;
    std::array<PyObject *, window::column_count> out_objs{};
    if (!PyArg_ParseTuple(args, "OOOOOOOOO:window_stats_into", &rings_obj, &rows_obj, &out_objs[0], &out_objs[1],
                          &out_objs[2], &out_objs[3], &out_objs[4], &out_objs[5], &out_objs[6]))
        return nullptr;
    HeldBuffer rings, rows;
    std::array<HeldBuffer, window::column_count> outs;
    if (!rings.take(rings_obj, "rings")) return nullptr;
    const bool every_ring = rows_obj == Py_None;
    if (!every_ring && !rows.take(rows_obj, "rows")) return nullptr;
    std::array<window::Strided, window::column_count> outputs;
    for (int c = 0; c < window::column_count; ++c) {
        if (!outs[c].take(out_objs[c], window::column_names[c])) return nullptr;
        outputs[c] = outs[c].described();
    }
    const window::Strided row_view = every_ring ? window::Strided{} : rows.described();

    window::Plan plan;
    if (const window::Failure f = window::prepare(rings.described(), every_ring ? nullptr : &row_view, outputs, plan)) {
        PyObject *kind = f.kind == window::Failure::type     ? PyExc_TypeError
                         : f.kind == window::Failure::memory ? PyExc_MemoryError
                                                             : PyExc_ValueError;
        PyErr_Format(kind, "window_stats_into: %s", f.message);
        return nullptr;
    }
    PyThreadState *released = PyEval_SaveThread();
    window::run(plan);
    PyEval_RestoreThread(released);
    Py_RETURN_NONE;
}

} // namespace pyixo
