// Fuzz target: the window statistics' checks and loop (pymodule/window_stats.h)
// over arbitrary buffer descriptions.
//
// The input chooses, for the ring, the row indices and each output, a format
// and item size, a number of dimensions, a shape, a stride layout (none given,
// contiguous, padded, column-major, reversed, zero) and a misaligned start;
// then the bytes of the ring's entries (specials, NaN, small ties or raw bits)
// and the row indices (mostly in range). Each buffer lies in memory of
// exactly its extent, filled with a guard byte. When prepare() refuses the
// call its message must be one line and nothing may be written; when it
// accepts, every output entry must equal the plain two-sort computation
// (window_stats_reference.h) of the row as read back through the ring's own
// description, and every byte outside the outputs' entries must keep its
// guard. Rings go up to 300 entries wide, past the width where the loop
// stops sorting by network.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "fuzz_check.h"
#include "pymodule/window_stats.h"
#include "window_stats_reference.h"

namespace {

namespace w = pyixo::window;
constexpr unsigned char kGuard = 0xA5;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The input read front to back; zeros once it runs out.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() { return size ? (--size, *data++) : 0; }
    uint64_t bits(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(byte()) << (8 * i);
        return v;
    }
};

struct Format {
    const char *text;
    std::ptrdiff_t itemsize;
};

// What a buffer may claim to hold: the right elements (float64, float32 and
// int64 first), others, and lies.
constexpr std::array<Format, 12> kFormats = {{{"d", 8},
                                              {"f", 4},
                                              {"q", 8},
                                              {"l", 8},
                                              {"<d", 8},
                                              {"=f", 4},
                                              {">d", 8},
                                              {"dd", 16},
                                              {nullptr, 1},
                                              {"i", 4},
                                              {"d", 4},
                                              {"n", 8}}};

// One buffer, in memory of exactly its extent (guard bytes where it holds
// no element).
struct Buffer {
    std::vector<unsigned char> memory;
    std::array<std::ptrdiff_t, 3> shape{}, strides{};
    w::Strided view;

    unsigned char *at(std::ptrdiff_t i0, std::ptrdiff_t i1) const
    {
        return static_cast<unsigned char *>(view.data) + i0 * strides[0] + i1 * strides[1];
    }
};

// Fills b with the description the input chooses around the wanted format
// and shape (its first two extents); the input may change the format and the
// number of dimensions.
void describe(Input &in, Buffer &b, Format wanted, int ndim, std::ptrdiff_t n0, std::ptrdiff_t n1, bool readonly)
{
    const uint8_t pick = in.byte();
    const Format format = pick < 224 ? wanted : kFormats[pick % kFormats.size()]; // mostly what fits
    b.view.format = format.text;
    b.view.itemsize = format.itemsize;
    const uint8_t twist = in.byte();
    b.view.ndim = twist % 23 == 0 ? ndim % 2 + 1 : ndim; // sometimes the other number of dimensions
    b.view.readonly = readonly || twist % 29 == 1;
    b.shape = {n0, n1, 1};
    const std::ptrdiff_t e = format.itemsize;
    const int layout = in.byte() % 6;
    switch (layout) {
    case 0:
    case 1: b.strides = {n1 * e, e, e}; break;               // contiguous (case 0 gives no strides)
    case 2: b.strides = {(2 * n1 + 1) * e, 2 * e, e}; break; // padded
    case 3: b.strides = {e, n0 * e, e}; break;               // column-major
    case 4: b.strides = {-n1 * e, e, e}; break;              // rows reversed
    default: b.strides = {0, e, e}; break;                   // every row the same memory
    }
    if (b.view.ndim == 1) b.strides[0] = layout == 4 ? -e : layout == 2 ? 2 * e : e;
    const int dims = b.view.ndim;
    std::ptrdiff_t lowest = 0, highest = 0;
    bool empty = false;
    for (int d = 0; d < dims; ++d) {
        if (b.shape[d] == 0) empty = true;
        const std::ptrdiff_t reach = (b.shape[d] - 1) * b.strides[d];
        (reach < 0 ? lowest : highest) += reach;
    }
    const std::ptrdiff_t misalign = in.byte() % 8;
    b.memory.assign(static_cast<size_t>(empty ? 1 : highest - lowest + e + misalign), kGuard);
    b.view.data = b.memory.data() + (empty ? 0 : misalign - lowest);
    b.view.shape = b.shape.data();
    b.view.strides = layout == 0 ? nullptr : b.strides.data();
}

double entry_value(Input &in, bool single)
{
    static constexpr double specials[] = {0.0, -0.0, kInf, -kInf, 1e308, -1e308, 5e-324, 1e-300, 3.0, -3.0};
    const uint8_t choice = in.byte();
    if (choice < 60) return specials[choice % std::size(specials)];
    if (choice < 90) return std::numeric_limits<double>::quiet_NaN();
    if (choice < 200) return choice % 5;
    if (single) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(in.bits(4));
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    double d;
    const uint64_t bits = in.bits(8);
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

template <typename T> T read_as(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes of a buffer's elements, to tell them from its guard bytes.
std::vector<bool> element_bytes(const Buffer &b)
{
    std::vector<bool> mask(b.memory.size(), false);
    const std::ptrdiff_t n1 = b.view.ndim == 2 ? b.shape[1] : 1;
    for (std::ptrdiff_t i = 0; i < b.shape[0]; ++i)
        for (std::ptrdiff_t j = 0; j < n1; ++j)
            for (std::ptrdiff_t k = 0; k < b.view.itemsize; ++k)
                mask[static_cast<size_t>(b.at(i, j) + k - b.memory.data())] = true;
    return mask;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    const uint8_t width_byte = in.byte();
    const std::ptrdiff_t rings = in.byte() % 12, width = width_byte < 240 ? width_byte % 70 : 250 + width_byte % 51;
    Buffer ring;
    describe(in, ring, in.byte() % 2 ? kFormats[0] : kFormats[1], 2, rings, width, true);
    const bool single = ring.view.itemsize == 4;
    const bool ring_usable = ring.view.ndim == 2;
    if (ring_usable && ring.view.itemsize >= 4) {
        for (std::ptrdiff_t i = 0; i < rings; ++i)
            for (std::ptrdiff_t j = 0; j < width; ++j) {
                const double x = entry_value(in, single);
                if (single) {
                    const float f = static_cast<float>(x > 3.4e38 ? kInf : x < -3.4e38 ? -kInf : x);
                    std::memcpy(ring.at(i, j), &f, sizeof f);
                } else {
                    std::memcpy(ring.at(i, j), &x, sizeof x);
                }
            }
    }

    const bool with_rows = in.byte() % 4 != 0;
    const std::ptrdiff_t row_count = with_rows ? in.byte() % 20 : rings;
    Buffer rows;
    if (with_rows) {
        describe(in, rows, kFormats[2], 1, row_count, 1, true);
        if (rows.view.ndim == 1 && rows.view.itemsize == 8)
            for (std::ptrdiff_t r = 0; r < row_count; ++r) {
                const uint8_t pick = in.byte();
                const int64_t index = pick < 240 ? pick % (rings ? rings : 1) : int64_t(in.bits(8));
                std::memcpy(rows.at(r, 0), &index, sizeof index);
            }
    }

    std::array<Buffer, w::column_count> outs;
    std::array<w::Strided, w::column_count> outputs;
    for (int c = 0; c < w::column_count; ++c) {
        const std::ptrdiff_t length = in.byte() % 31 == 0 ? row_count + 1 : row_count;
        describe(in, outs[c], c == w::count || c == w::distinct ? kFormats[3] : kFormats[0], 1, length, 1, false);
        outputs[c] = outs[c].view;
    }
    std::vector<std::vector<unsigned char>> before;
    for (const Buffer &o : outs) before.push_back(o.memory);

    w::Plan plan;
    const w::Failure failure = w::prepare(ring.view, with_rows ? &rows.view : nullptr, outputs, plan);
    if (failure) {
        FUZZ_CHECK(failure.message[0] != '\0' && std::strchr(failure.message, '\n') == nullptr);
        for (int c = 0; c < w::column_count; ++c) FUZZ_CHECK(outs[c].memory == before[c]);
        return 0;
    }
    w::run(plan);

    for (std::ptrdiff_t r = 0; r < row_count; ++r) {
        const int64_t index = with_rows ? read_as<int64_t>(rows.at(r, 0)) : r;
        FUZZ_CHECK(index >= 0 && index < rings);
        std::vector<double> row;
        for (std::ptrdiff_t j = 0; j < width; ++j)
            row.push_back(single ? read_as<float>(ring.at(index, j)) : read_as<double>(ring.at(index, j)));
        const window_reference::Stats want = window_reference::stats_of(row);
        const window_reference::Stats got = {
            read_as<int64_t>(outs[w::count].at(r, 0)),   read_as<double>(outs[w::median].at(r, 0)),
            read_as<double>(outs[w::mad].at(r, 0)),      read_as<double>(outs[w::low].at(r, 0)),
            read_as<double>(outs[w::high].at(r, 0)),     read_as<double>(outs[w::finest_step].at(r, 0)),
            read_as<int64_t>(outs[w::distinct].at(r, 0))};
        FUZZ_CHECK(window_reference::same(got, want));
    }
    for (const Buffer &o : outs) {
        const std::vector<bool> elements = element_bytes(o);
        for (size_t k = 0; k < o.memory.size(); ++k) FUZZ_CHECK(elements[k] || o.memory[k] == kGuard);
    }
    return 0;
}
