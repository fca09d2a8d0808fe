// The window statistics' checks and loop (window_stats.h states the contract).
//
// Entries are read and results written through memcpy at byte offsets, so any
// stride the buffer protocol can describe (negative, zero, unaligned) is read
// without undefined behaviour; for the usual contiguous ring the compiler
// makes plain loads of them.
#include "window_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace pyixo::window {

const std::array<const char *, column_count> column_names = {"count", "median",      "mad",     "low",
                                                             "high",  "finest_step", "distinct"};

namespace {

enum class Element { unknown, f64, f32, i64 };

const char *element_name(Element e) noexcept
{
    switch (e) {
    case Element::f64: return "float64";
    case Element::f32: return "float32";
    case Element::i64: return "int64";
    case Element::unknown: break;
    }
    return "unknown";
}

// The element a struct-module format and item size describe: one native or
// little-endian code (this host's order), with the size it must have.
Element element_of(const char *format, std::ptrdiff_t itemsize) noexcept
{
    const char *f = format ? format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little)) ++f;
    if (f[0] == '\0' || f[1] != '\0') return Element::unknown;
    if (f[0] == 'd' && itemsize == 8) return Element::f64;
    if (f[0] == 'f' && itemsize == 4) return Element::f32;
    if ((f[0] == 'q' || f[0] == 'l' || f[0] == 'n') && itemsize == 8) return Element::i64;
    return Element::unknown;
}

__attribute__((format(printf, 2, 3))) Failure fail(Failure::Kind kind, const char *format, ...) noexcept
{
    Failure failure;
    failure.kind = kind;
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure.message, sizeof failure.message, format, args);
    va_end(args);
    return failure;
}

Failure check_element(const char *name, const Strided &b, Element want, Element also = Element::unknown) noexcept
{
    const Element e = element_of(b.format, b.itemsize);
    if (e == want || (also != Element::unknown && e == also)) return {};
    const char *format = b.format ? b.format : "B";
    if (also != Element::unknown)
        return fail(Failure::type, "%s must hold %s or %s, not format '%.16s' of %td bytes", name, element_name(want),
                    element_name(also), format, b.itemsize);
    return fail(Failure::type, "%s must hold %s, not format '%.16s' of %td bytes", name, element_name(want), format,
                b.itemsize);
}

// The shape and byte strides of a buffer of ndim dimensions (strides
// computed when the buffer is C-contiguous and gives none).
Failure check_layout(const char *name, const Strided &b, int ndim, std::ptrdiff_t *shape,
                     std::ptrdiff_t *strides) noexcept
{
    if (b.ndim != ndim)
        return fail(Failure::value, "%s must have %d dimension%s, not %d", name, ndim, ndim == 1 ? "" : "s", b.ndim);
    if (!b.shape) return fail(Failure::value, "%s gives no shape", name);
    std::ptrdiff_t step = b.itemsize;
    for (int d = ndim - 1; d >= 0; --d) {
        shape[d] = b.shape[d];
        if (shape[d] < 0) return fail(Failure::value, "%s has a negative extent %td", name, shape[d]);
        strides[d] = b.strides ? b.strides[d] : step;
        if (!b.strides && __builtin_mul_overflow(step, shape[d], &step))
            return fail(Failure::value, "%s is larger than memory", name);
    }
    if (!b.data && shape[0] != 0 && (ndim == 1 || shape[1] != 0)) return fail(Failure::value, "%s has no data", name);
    return {};
}

template <typename T> T load(const std::byte *p) noexcept
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T> void store(std::byte *p, T value) noexcept { std::memcpy(p, &value, sizeof value); }

struct Stats {
    std::int64_t count = 0;
    double median = std::numeric_limits<double>::quiet_NaN();
    double mad = std::numeric_limits<double>::quiet_NaN();
    double low = std::numeric_limits<double>::quiet_NaN();
    double high = std::numeric_limits<double>::quiet_NaN();
    double finest_step = std::numeric_limits<double>::infinity();
    std::int64_t distinct = 0;
};

// The middle of the sorted deviations |v - m| of sorted v around a finite m:
// below the first entry not less than m they grow going left, from it on
// going right, and never NaN; so a merge of the two runs reaches the middle
// in c / 2 + 1 steps.
double merged_mad(const double *v, std::ptrdiff_t c, double m) noexcept
{
    std::ptrdiff_t right = std::lower_bound(v, v + c, m) - v;
    std::ptrdiff_t left = right - 1;
    const std::ptrdiff_t below_middle = (c - 1) / 2, middle = c / 2;
    double below = 0, at = 0;
    for (std::ptrdiff_t k = 0; k <= middle; ++k) {
        const bool from_left = right >= c || (left >= 0 && std::fabs(v[left] - m) < std::fabs(v[right] - m));
        at = std::fabs((from_left ? v[left--] : v[right++]) - m);
        if (k == below_middle) below = at;
    }
    return (below + at) / 2;
}

// The same by sorting the deviations, NaN last, for a median that is
// infinite or NaN (where an infinite entry's deviation is NaN).
double sorted_mad(const double *v, std::ptrdiff_t c, double m, double *deviations) noexcept
{
    for (std::ptrdiff_t i = 0; i < c; ++i) deviations[i] = std::fabs(v[i] - m);
    std::sort(deviations, deviations + c,
              [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    return (deviations[(c - 1) / 2] + deviations[c / 2]) / 2;
}

// The statistics of c non-NaN entries, sorted in place.
Stats row_stats(double *v, std::ptrdiff_t c, double *deviations) noexcept
{
    Stats s;
    s.count = c;
    if (c == 0) return s;
    std::sort(v, v + c);
    s.low = v[0];
    s.high = v[c - 1];
    s.median = (v[(c - 1) / 2] + v[c / 2]) / 2;
    s.distinct = 1;
    for (std::ptrdiff_t i = 1; i < c; ++i) {
        const double gap = v[i] - v[i - 1]; // NaN between equal infinities: not a step
        if (gap > 0) {
            ++s.distinct;
            s.finest_step = std::min(s.finest_step, gap);
        }
    }
    s.mad = std::isfinite(s.median) ? merged_mad(v, c, s.median) : sorted_mad(v, c, s.median, deviations);
    return s;
}

template <typename Entry> void run_rows(Plan &p) noexcept
{
    double *entries = p.scratch.data();
    double *deviations = entries + p.width;
    for (std::ptrdiff_t r = 0; r < p.row_count; ++r) {
        const std::ptrdiff_t ring = p.rows ? load<std::int64_t>(p.rows + r * p.row_stride) : r;
        const std::byte *entry = p.rings + ring * p.ring_stride;
        std::ptrdiff_t c = 0;
        for (std::ptrdiff_t j = 0; j < p.width; ++j, entry += p.entry_stride) {
            const double x = load<Entry>(entry);
            if (!std::isnan(x)) entries[c++] = x;
        }
        const Stats s = row_stats(entries, c, deviations);
        store(p.out[count] + r * p.out_stride[count], s.count);
        store(p.out[median] + r * p.out_stride[median], s.median);
        store(p.out[mad] + r * p.out_stride[mad], s.mad);
        store(p.out[low] + r * p.out_stride[low], s.low);
        store(p.out[high] + r * p.out_stride[high], s.high);
        store(p.out[finest_step] + r * p.out_stride[finest_step], s.finest_step);
        store(p.out[distinct] + r * p.out_stride[distinct], s.distinct);
    }
}

} // namespace

Failure prepare(const Strided &rings, const Strided *rows, const std::array<Strided, column_count> &outputs,
                Plan &plan) noexcept
{
    if (Failure f = check_element("rings", rings, Element::f64, Element::f32)) return f;
    std::ptrdiff_t shape[2], strides[2];
    if (Failure f = check_layout("rings", rings, 2, shape, strides)) return f;
    plan.rings = static_cast<const std::byte *>(rings.data);
    plan.single = element_of(rings.format, rings.itemsize) == Element::f32;
    plan.ring_count = shape[0];
    plan.width = shape[1];
    plan.ring_stride = strides[0];
    plan.entry_stride = strides[1];

    plan.rows = nullptr;
    plan.row_count = plan.ring_count;
    plan.row_stride = 0;
    if (rows) {
        if (Failure f = check_element("rows", *rows, Element::i64)) return f;
        if (Failure f = check_layout("rows", *rows, 1, shape, strides)) return f;
        plan.rows = static_cast<const std::byte *>(rows->data);
        plan.row_count = shape[0];
        plan.row_stride = strides[0];
        for (std::ptrdiff_t r = 0; r < plan.row_count; ++r) {
            const std::int64_t ring = load<std::int64_t>(plan.rows + r * plan.row_stride);
            if (ring < 0 || ring >= plan.ring_count)
                return fail(Failure::value, "rows[%td] = %lld is outside the %td rings", r,
                            static_cast<long long>(ring), plan.ring_count);
        }
    }

    for (int c = 0; c < column_count; ++c) {
        const Strided &o = outputs[c];
        const bool integral = c == count || c == distinct;
        if (Failure f = check_element(column_names[c], o, integral ? Element::i64 : Element::f64)) return f;
        if (Failure f = check_layout(column_names[c], o, 1, shape, strides)) return f;
        if (o.readonly) return fail(Failure::value, "%s is read-only", column_names[c]);
        if (shape[0] != plan.row_count)
            return fail(Failure::value, "%s holds %td entries, not one per row (%td)", column_names[c], shape[0],
                        plan.row_count);
        plan.out[c] = static_cast<std::byte *>(o.data);
        plan.out_stride[c] = strides[0];
    }

    // Two rows' worth (entries, deviations); a width no memory holds twice
    // (a zero stride can claim any) is refused like a failed allocation.
    try {
        if (static_cast<std::size_t>(plan.width) > plan.scratch.max_size() / 2) throw std::bad_alloc();
        plan.scratch.assign(2 * static_cast<std::size_t>(plan.width), 0.0);
    } catch (...) {
        return fail(Failure::memory, "no memory for a window of %td entries", plan.width);
    }
    return {};
}

void run(Plan &plan) noexcept
{
    if (plan.single)
        run_rows<float>(plan);
    else
        run_rows<double>(plan);
}

} // namespace pyixo::window
