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

std::vector<float> resample_48k_to_16k(std::span<const float> input) {
  const std::size_t n = input.size();
  if (n == 0) return {};

  if (n < lowpass_tap_count) {
    std::vector<float> out((n + factor - 1) / factor);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::size_t first = k * factor;
      const std::size_t count = std::min(factor, n - first);
      float sum = 0.0f;
      for (std::size_t j = 0; j < count; ++j) sum += input[first + j];
      out[k] = sum / static_cast<float>(count);
    }
    return out;
  }

  const auto& taps = lowpass_taps();
  std::vector<float> out((n - lowpass_tap_count) / factor + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float* x = input.data() + k * factor;
    float sum = 0.0f;
    for (std::size_t p = 0; p < lowpass_tap_count; ++p) sum += x[p] * taps[p];
    out[k] = sum;
  }
  return out;
}

}  // namespace qbt::audio
