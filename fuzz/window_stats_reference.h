// The window statistics computed the slow, plain way, step for step as the
// numpy version does: the whole row sorted with NaN last, the middle taken at
// the count of non-NaN entries, the deviations of every entry sorted again.
// The fuzz target and the C++ tests hold pymodule/window_stats.cpp to it.
#ifndef IXO_FUZZ_WINDOW_STATS_REFERENCE_H
#define IXO_FUZZ_WINDOW_STATS_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace window_reference {

struct Stats {
    std::int64_t count;
    double median, mad, low, high, finest_step;
    std::int64_t distinct;
};

inline bool nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The middle of the first count entries of a sorted row (NaN when count is 0).
inline double middle(const std::vector<double> &ordered, std::int64_t count)
{
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return (ordered[(count - 1) / 2] + ordered[count / 2]) / 2;
}

inline Stats stats_of(const std::vector<double> &row)
{
    Stats s{};
    std::vector<double> ordered = row;
    std::sort(ordered.begin(), ordered.end(), nan_last);
    s.count = std::count_if(row.begin(), row.end(), [](double x) { return !std::isnan(x); });
    s.median = middle(ordered, s.count);
    std::vector<double> deviations;
    for (double x : row) deviations.push_back(std::fabs(x - s.median));
    std::sort(deviations.begin(), deviations.end(), nan_last);
    s.mad = middle(deviations, s.count);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.low = s.count ? ordered.front() : nan;
    s.high = s.count ? ordered[s.count - 1] : nan;
    s.finest_step = std::numeric_limits<double>::infinity();
    s.distinct = s.count ? 1 : 0;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const double gap = ordered[i] - ordered[i - 1]; // NaN beside a NaN or between equal infinities
        if (gap > 0) {
            s.finest_step = std::min(s.finest_step, gap);
            ++s.distinct;
        }
    }
    return s;
}

// Equal as results: both NaN, or equal values (a zero of either sign).
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline bool same(const Stats &a, const Stats &b)
{
    return a.count == b.count && same(a.median, b.median) && same(a.mad, b.mad) && same(a.low, b.low) &&
           same(a.high, b.high) && same(a.finest_step, b.finest_step) && a.distinct == b.distinct;
}

} // namespace window_reference

#endif
