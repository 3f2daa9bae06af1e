#pragma once
// 48 kHz to 16 kHz: a 64-tap windowed-sinc low-pass and every third sample.
// The factor is always 3; the input's real rate is not examined.
#include <array>
#include <span>
#include <vector>

namespace qbt::audio {

inline constexpr std::size_t lowpass_tap_count = 64;

// Computes the taps; normalised so that a constant passes unchanged.
std::array<float, lowpass_tap_count> build_lowpass_taps();

// Inputs of 64 samples or more are filtered without padding, so the output
// has (n - 64) / 3 + 1 samples; shorter inputs are averaged in groups of
// three (the last group may be shorter).
std::vector<float> resample_48k_to_16k(std::span<const float> input);

}  // namespace qbt::audio
