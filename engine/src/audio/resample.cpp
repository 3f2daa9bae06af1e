#include "audio/resample.hpp"

#include <cmath>
#include <numbers>

namespace qbt::audio {

namespace {

constexpr std::size_t factor = 3;

const std::array<float, lowpass_tap_count>& lowpass_taps() {
  static const std::array<float, lowpass_tap_count> taps = build_lowpass_taps();
  return taps;
}

// One output sample from the 64 inputs at `x`. Both resamplers sum through
// here, in the same order, so that they agree to the bit.
float filtered(const float* x) {
  const auto& taps = lowpass_taps();
  float sum = 0.0f;
  for (std::size_t p = 0; p < lowpass_tap_count; ++p) sum += x[p] * taps[p];
  return sum;
}

// A recording shorter than the filter: the mean of each group of three.
void append_group_means(std::span<const float> input, std::vector<float>& out) {
  const std::size_t n = input.size();
  for (std::size_t first = 0; first < n; first += factor) {
    const std::size_t count = std::min(factor, n - first);
    float sum = 0.0f;
    for (std::size_t j = 0; j < count; ++j) sum += input[first + j];
    out.push_back(sum / static_cast<float>(count));
  }
}

}  // namespace

std::array<float, lowpass_tap_count> build_lowpass_taps() {
  constexpr double pi = std::numbers::pi;
  std::array<float, lowpass_tap_count> taps{};
  for (std::size_t i = 0; i < lowpass_tap_count; ++i) {
    const double x = static_cast<double>(i) - 31.5;  // never 0: no special case for the sinc
    const double h = std::sin(x * 2.0 * pi / 3.0) / (x * pi);
    const double w = 0.5 * (1.0 - std::cos(2.0 * pi * static_cast<double>(i) / 63.0));
    taps[i] = static_cast<float>(w * h);
  }
  float sum = 0.0f;
  for (const float t : taps) sum += t;
  for (float& t : taps) t /= sum;
  return taps;
}

std::size_t resampled_count(std::size_t n) {
  if (n == 0) return 0;
  if (n < lowpass_tap_count) return (n + factor - 1) / factor;
  return (n - lowpass_tap_count) / factor + 1;
}

std::vector<float> resample_48k_to_16k(std::span<const float> input) {
  const std::size_t n = input.size();
  std::vector<float> out;
  out.reserve(resampled_count(n));
  if (n < lowpass_tap_count) {
    append_group_means(input, out);
    return out;
  }
  for (std::size_t k = 0; k < resampled_count(n); ++k) out.push_back(filtered(input.data() + k * factor));
  return out;
}

void StreamingResampler::push(std::span<const float> input, std::vector<float>& out) {
  seen_ += input.size();
  pending_.insert(pending_.end(), input.begin(), input.end());
  std::size_t at = 0;
  while (pending_.size() - at >= lowpass_tap_count) {
    out.push_back(filtered(pending_.data() + at));
    at += factor;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void StreamingResampler::finish(std::vector<float>& out) {
  // Nothing has been filtered yet exactly when the recording is this short.
  if (seen_ < lowpass_tap_count) append_group_means(pending_, out);
  pending_.clear();
  seen_ = 0;
}

}  // namespace qbt::audio
