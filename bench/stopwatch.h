// Wall-clock timing for the benchmarks. Machines are shared and noisy, so a
// figure is the minimum over several repetitions, and figures that are
// compared are measured in the same run.
#ifndef IXO_BENCH_STOPWATCH_H
#define IXO_BENCH_STOPWATCH_H

#include <algorithm>
#include <chrono>
#include <limits>

// Seconds that fn() takes.
template <typename Fn> double seconds_of(Fn &&fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The smallest of the times given to it.
class MinimumTime {
  public:
    void add(double seconds) { best_ = std::min(best_, seconds); }
    double seconds() const { return best_; }

  private:
    double best_ = std::numeric_limits<double>::infinity();
};

#endif
