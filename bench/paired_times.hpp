#pragma once
// Batches of ours timed beside batches of a baseline in the same run, and the
// counters that compare them: mean times per call, best times, and the ratio
// of the sums, of the bests and the median of each pair's ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace korv::bench {

class PairedTimes {
 public:
  // One pair of batch times, in milliseconds.
  void add(double ours_ms, double base_ms) {
    ours_sum_ += ours_ms;
    base_sum_ += base_ms;
    ours_best_ = std::min(ours_best_, ours_ms);
    base_best_ = std::min(base_best_, base_ms);
    if (base_ms > 0) ratios_.push_back(ours_ms / base_ms);
  }

  // Counters "{ours}_us", "{base}_us", "{ours}_best_us", "{base}_best_us"
  // (per call, for batches of `calls` calls), "ratio", "ratio_best" and
  // "ratio_median".
  void report(benchmark::State& state, int calls, const std::string& ours, const std::string& base) {
    const double per_call = 1000.0 / calls;  // ms per batch -> us per call
    const double n = static_cast<double>(state.iterations());
    state.counters[ours + "_us"] = ours_sum_ / n * per_call;
    state.counters[base + "_us"] = base_sum_ / n * per_call;
    state.counters["ratio"] = ours_sum_ / base_sum_;
    state.counters[ours + "_best_us"] = ours_best_ * per_call;
    state.counters[base + "_best_us"] = base_best_ * per_call;
    state.counters["ratio_best"] = ours_best_ / base_best_;
    if (!ratios_.empty()) {
      const auto middle = ratios_.begin() + static_cast<std::ptrdiff_t>(ratios_.size() / 2);
      std::nth_element(ratios_.begin(), middle, ratios_.end());
      state.counters["ratio_median"] = *middle;
    }
  }

 private:
  double ours_sum_ = 0, base_sum_ = 0, ours_best_ = 1e300, base_best_ = 1e300;
  std::vector<double> ratios_;
};

}  // namespace korv::bench
