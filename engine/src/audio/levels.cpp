#include "audio/levels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qbt::audio {
namespace {

constexpr std::size_t kStretch = 1'600;         // 100 ms at 16 kHz
constexpr std::size_t kSearchFrom = 160'000;    // 10 s before the window's end
constexpr std::size_t kSearchUntil = 80'000;    // 5 s before it

}  // namespace

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum_squares = 0;
  for (const float s : samples) sum_squares += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples.size())));
}

bool holds_sound(std::span<const float> samples) {
  const std::size_t stretch = std::min(kStretch, samples.size());
  if (stretch == 0) return false;
  const double threshold =
      static_cast<double>(kNearSilentRms) * static_cast<double>(kNearSilentRms) * static_cast<double>(stretch);
  // Energy of the latest `stretch` samples, slid along one sample at a time.
  double energy = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double s = samples[i];
    if (!std::isfinite(s)) return true;
    energy += s * s;
    if (i >= stretch) energy -= static_cast<double>(samples[i - stretch]) * samples[i - stretch];
    if (i + 1 >= stretch && energy >= threshold) return true;
  }
  return false;
}

std::size_t quiet_cut(std::span<const float> window) {
  const std::size_t n = window.size();
  if (n < kSearchFrom) return n;
  const std::size_t from = n - kSearchFrom, until = n - kSearchUntil;
  // Energy of every stretch that starts in [from, until - kStretch], from
  // running sums over the searched part.
  std::vector<double> sums(until - from + 1);
  for (std::size_t i = from; i < until; ++i)
    sums[i - from + 1] = sums[i - from] + static_cast<double>(window[i]) * window[i];
  std::size_t best = from;
  double least = INFINITY;
  for (std::size_t start = from; start + kStretch <= until; ++start) {
    const double energy = sums[start + kStretch - from] - sums[start - from];
    if (energy <= least) {
      least = energy;
      best = start;
    }
  }
  return best + kStretch / 2;
}

}  // namespace qbt::audio
