// Timing two pieces of work side by side, for ratios measured in one run.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tarnwick::bench {

inline double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Medians of `subject` and `baseline`, run alternately after one warm-up each.
inline std::pair<double, double> side_by_side(int repeats, const std::function<void()>& subject,
                                              const std::function<void()>& baseline) {
  subject();
  baseline();
  std::vector<double> a, b;
  for (int i = 0; i < repeats; ++i) {
    a.push_back(seconds_of(subject));
    b.push_back(seconds_of(baseline));
  }
  return {median(a), median(b)};
}

}  // namespace tarnwick::bench
