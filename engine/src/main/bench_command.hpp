#pragma once
// Pieces of `quibbit bench` that its tests check on their own.
#include <string>
#include <vector>

namespace qbt::cli {

// 30 s at 16 kHz of a 440 Hz sine of amplitude 0.5, computed in single
// precision so that every build and machine times the very same input.
std::vector<float> bench_input();

struct TimingStats {
  double min = 0.0;
  double mean = 0.0;
  double p95 = 0.0;  // element min(n - 1, floor(0.95 n)) of the sorted list
};
// Needs at least one timing.
TimingStats timing_stats(std::vector<double> timings);

// The 200 ms encoder budget: a pass line for standard output or a warning
// line for standard error.
struct GateLine {
  bool warning = false;
  std::string text;
};
GateLine gate_line(double p95);

}  // namespace qbt::cli
