// Timing of contenders that take turns, shared by the benchmark programs.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace mxbench {

// Seconds that one call of f takes.
inline double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Median times of `reps` runs of each function, after one run of each that warms caches and is
// not counted. The runs are interleaved (a, b, c, a, b, c, ...) so that a disturbance from
// elsewhere on the machine falls on every contender alike rather than on one of them.
inline std::vector<double> Medians(const std::vector<std::function<void()>>& fs, int reps) {
  for (const auto& f : fs) f();
  std::vector<std::vector<double>> t(fs.size());
  for (int i = 0; i < reps; i++)
    for (size_t k = 0; k < fs.size(); k++) t[k].push_back(Seconds(fs[k]));
  std::vector<double> m;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    m.push_back(v[v.size() / 2]);
  }
  return m;
}

}  // namespace mxbench
