// Robust statistics of many features' recent windows, one ring row each: the
// native loop behind ixotools.detect.window_stats, callable without Python.
//
// Each ring row holds a feature's recent signals, NaN where the ring is not
// yet filled. For each asked row the statistics of its non-NaN entries are
// written: count, median, median absolute deviation (MAD), low, high, the
// finest step between distinct entries and the number of distinct entries.
// One sort per row gives them all: the MAD is read from the sorted entries
// without a second sort, since their deviations from the median form two
// sorted runs going out from it, merged only as far as the middle.
//
// The results equal numpy's sort-based statistics (np.sort of the rows, the
// deviations sorted again, NaN last) bit for bit, with two stated exceptions:
//   - a float32 ring is read into float64, exactly, and its statistics are
//     those of the widened values (computed in float64, not float32);
//   - where the result is a zero taken from the entries (low, high, a median
//     of zeros), its sign may differ from numpy's, whose order of -0.0 and
//     0.0 in a sort is unspecified too; the values compare equal.
//
// Contract. Buffers are described as the buffer protocol does (Strided);
// prepare() checks every description and every row index before anything is
// read and returns a Plan, or a Failure saying in one line what did not fit.
// run() then needs no check, allocates nothing and touches no Python object,
// so the caller may release the interpreter lock around it. The memory a
// description points to must be as large as it claims: that is the
// exporter's promise, which no check here can verify. Not thread-safe for one
// Plan; separate Plans run in parallel.
#ifndef PYIXO_WINDOW_STATS_H
#define PYIXO_WINDOW_STATS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pyixo::window {

// One buffer as the buffer protocol describes it (a Py_buffer's fields).
struct Strided {
    void *data = nullptr;
    const char *format = nullptr; // struct-module syntax; null means "B"
    std::ptrdiff_t itemsize = 0;
    int ndim = 0;
    const std::ptrdiff_t *shape = nullptr;
    const std::ptrdiff_t *strides = nullptr; // null: C-contiguous
    bool readonly = true;
};

// The output columns, in the order the module takes them.
enum Column : int { count, median, mad, low, high, finest_step, distinct, column_count };
extern const std::array<const char *, column_count> column_names;

// What went wrong, in one line (the module raises TypeError or ValueError).
struct Failure {
    enum Kind { none, type, value, memory } kind = none;
    char message[200] = {};
    explicit operator bool() const noexcept { return kind != none; }
};

// The rows sorted together by the sorting network, one per lane, and the
// widest window sorted that way (wider ones are sorted row by row).
constexpr std::ptrdiff_t kLanes = 8;
constexpr std::ptrdiff_t network_width = 256;

// A checked call: what run() reads and writes, in bytes and byte strides.
struct Plan {
    const std::byte *rings = nullptr;
    bool single = false; // float32 entries, else float64
    std::ptrdiff_t ring_count = 0, width = 0, ring_stride = 0, entry_stride = 0;
    const std::byte *rows = nullptr; // int64 ring indices; null: every ring in order
    std::ptrdiff_t row_count = 0, row_stride = 0;
    std::array<std::byte *, column_count> out{};
    std::array<std::ptrdiff_t, column_count> out_stride{};
    std::vector<double> scratch; // two rows' worth: entries, and deviations when the median is not finite
    std::vector<double> slots;   // the network's slots of kLanes, a power of two (empty: rows sorted one by one)
    std::vector<std::array<std::uint16_t, 2>> network; // its compare-exchanges
};

// rings: 2-D, float64 ('d') or float32 ('f'); rows: 1-D signed 64-bit
// integers, each in [0, rings), or null for every ring; outputs: writable,
// 1-D, as long as rows, count and distinct int64, the others float64.
Failure prepare(const Strided &rings, const Strided *rows, const std::array<Strided, column_count> &outputs,
                Plan &plan) noexcept;

void run(Plan &plan) noexcept;

} // namespace pyixo::window

#endif
