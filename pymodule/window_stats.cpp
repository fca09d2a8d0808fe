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
// in c / 2 + 1 steps. The steps are written without branches (their
// direction is a coin toss on noisy data): an exhausted run reads as an
// infinite deviation, and ties go right, so that a run is never read past
// its end, and where both heads are infinite either gives the same value.
double merged_mad(const double *v, std::ptrdiff_t c, double m) noexcept
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::ptrdiff_t right = std::lower_bound(v, v + c, m) - v;
    std::ptrdiff_t left = right - 1;
    const std::ptrdiff_t below_middle = (c - 1) / 2, middle = c / 2;
    double below = 0, at = 0;
    for (std::ptrdiff_t k = 0; k <= middle; ++k) {
        const double to_left = left >= 0 ? std::fabs(v[left >= 0 ? left : 0] - m) : inf;
        const double to_right = right < c ? std::fabs(v[right < c ? right : c - 1] - m) : inf;
        const bool from_left = to_left < to_right;
        at = from_left ? to_left : to_right;
        left -= from_left;
        right += !from_left;
        below = k == below_middle ? at : below;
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

// The statistics of c sorted non-NaN entries.
Stats sorted_row_stats(const double *v, std::ptrdiff_t c, double *deviations) noexcept
{
    Stats s;
    s.count = c;
    if (c == 0) return s;
    s.low = v[0];
    s.high = v[c - 1];
    s.median = (v[(c - 1) / 2] + v[c / 2]) / 2;
    s.distinct = 1;
    for (std::ptrdiff_t i = 1; i < c; ++i) {
        const double gap = v[i] - v[i - 1]; // NaN between equal infinities: not a step
        const bool step = gap > 0;
        s.distinct += step;
        s.finest_step = std::min(s.finest_step, step ? gap : s.finest_step);
    }
    s.mad = std::isfinite(s.median) ? merged_mad(v, c, s.median) : sorted_mad(v, c, s.median, deviations);
    return s;
}

void store_stats(Plan &p, std::ptrdiff_t r, const Stats &s) noexcept
{
    store(p.out[count] + r * p.out_stride[count], s.count);
    store(p.out[median] + r * p.out_stride[median], s.median);
    store(p.out[mad] + r * p.out_stride[mad], s.mad);
    store(p.out[low] + r * p.out_stride[low], s.low);
    store(p.out[high] + r * p.out_stride[high], s.high);
    store(p.out[finest_step] + r * p.out_stride[finest_step], s.finest_step);
    store(p.out[distinct] + r * p.out_stride[distinct], s.distinct);
}

// Calls put(c, x) for each non-NaN entry x of row r, c counting them from 0,
// and returns their number.
template <typename Entry, typename Put> std::ptrdiff_t gather(const Plan &p, std::ptrdiff_t r, Put put) noexcept
{
    const std::ptrdiff_t ring = p.rows ? load<std::int64_t>(p.rows + r * p.row_stride) : r;
    const std::byte *entry = p.rings + ring * p.ring_stride;
    std::ptrdiff_t c = 0;
    for (std::ptrdiff_t j = 0; j < p.width; ++j, entry += p.entry_stride) {
        const double x = load<Entry>(entry);
        if (!std::isnan(x)) put(c++, x);
    }
    return c;
}

// Wide rings: each row sorted on its own.
template <typename Entry> void run_sorting_each_row(Plan &p) noexcept
{
    double *entries = p.scratch.data();
    double *deviations = entries + p.width;
    for (std::ptrdiff_t r = 0; r < p.row_count; ++r) {
        const std::ptrdiff_t c = gather<Entry>(p, r, [entries](std::ptrdiff_t i, double x) { entries[i] = x; });
        std::sort(entries, entries + c);
        store_stats(p, r, sorted_row_stats(entries, c, deviations));
    }
}

using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// The compare-exchanges, on the widest vectors the processor has (chosen
// once, when the library is loaded); slots are read and written unaligned.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
sort_lanes(double *slots, const std::array<std::uint16_t, 2> *begin, const std::array<std::uint16_t, 2> *end) noexcept
{
    for (const std::array<std::uint16_t, 2> *e = begin; e != end; ++e) {
        double *a = slots + (*e)[0] * kLanes, *b = slots + (*e)[1] * kLanes;
        Lanes x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        const Lanes lo = x < y ? x : y, hi = x < y ? y : x;
        std::memcpy(a, &lo, sizeof lo);
        std::memcpy(b, &hi, sizeof hi);
    }
}

// Windows up to network_width: kLanes rows sorted at once, one row per lane
// of a vector, by a sorting network (fixed compare-exchanges, no branch to
// mispredict). Slots past a row's entries hold +inf, so its first c sorted
// slots are its entries sorted.
template <typename Entry> void run_sorting_by_network(Plan &p) noexcept
{
    double *slots = p.slots.data();
    double *entries = p.scratch.data();
    double *deviations = entries + p.width;
    const std::ptrdiff_t slot_count = static_cast<std::ptrdiff_t>(p.slots.size()) / kLanes;
    std::ptrdiff_t counts[kLanes];
    for (std::ptrdiff_t first = 0; first < p.row_count; first += kLanes) {
        const std::ptrdiff_t lanes = std::min<std::ptrdiff_t>(kLanes, p.row_count - first);
        for (std::ptrdiff_t l = 0; l < kLanes; ++l) {
            counts[l] = l < lanes ? gather<Entry>(p, first + l,
                                                  [slots, l](std::ptrdiff_t i, double x) { slots[i * kLanes + l] = x; })
                                  : 0;
            for (std::ptrdiff_t i = counts[l]; i < slot_count; ++i)
                slots[i * kLanes + l] = std::numeric_limits<double>::infinity();
        }
        sort_lanes(slots, p.network.data(), p.network.data() + p.network.size());
        for (std::ptrdiff_t l = 0; l < lanes; ++l) {
            for (std::ptrdiff_t i = 0; i < counts[l]; ++i) entries[i] = slots[i * kLanes + l];
            store_stats(p, first + l, sorted_row_stats(entries, counts[l], deviations));
        }
    }
}

// Batcher's odd-even merge sort of n (a power of two) slots, as its list of
// compare-exchanges.
std::vector<std::array<std::uint16_t, 2>> odd_even_merge_network(std::ptrdiff_t n)
{
    std::vector<std::array<std::uint16_t, 2>> network;
    for (std::ptrdiff_t p = 1; p < n; p <<= 1)
        for (std::ptrdiff_t k = p; k >= 1; k >>= 1)
            for (std::ptrdiff_t j = k % p; j + k < n; j += 2 * k)
                for (std::ptrdiff_t i = 0; i < std::min(k, n - j - k); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        network.push_back({static_cast<std::uint16_t>(i + j), static_cast<std::uint16_t>(i + j + k)});
    return network;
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
        plan.slots.clear();
        plan.network.clear();
        if (plan.width <= network_width && plan.row_count > 0) {
            std::ptrdiff_t n = 1;
            while (n < plan.width) n <<= 1;
            plan.slots.resize(static_cast<std::size_t>(n * kLanes));
            plan.network = odd_even_merge_network(n);
        }
    } catch (...) {
        return fail(Failure::memory, "no memory for a window of %td entries", plan.width);
    }
    return {};
}

void run(Plan &plan) noexcept
{
    const bool by_network = !plan.slots.empty();
    if (plan.single)
        by_network ? run_sorting_by_network<float>(plan) : run_sorting_each_row<float>(plan);
    else
        by_network ? run_sorting_by_network<double>(plan) : run_sorting_each_row<double>(plan);
}

} // namespace pyixo::window
