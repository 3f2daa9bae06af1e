#pragma once
// 48 kHz to 16 kHz: a 64-tap windowed-sinc low-pass and every third sample.
// The factor is always 3; the input's real rate is not examined.
#include <array>
#include <cstddef>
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

// How many samples resample_48k_to_16k gives for n input samples.
std::size_t resampled_count(std::size_t n);

// The same conversion for a recording that arrives in blocks, so that a long
// file need never be held whole: the samples of every `push` and of `finish`,
// taken together, equal resample_48k_to_16k over the whole recording, sample
// for sample. Between blocks it keeps at most 63 input samples.
class StreamingResampler {
 public:
  // Appends to `out` every output sample the input so far determines.
  void push(std::span<const float> input, std::vector<float>& out);
  // Ends the recording: appends what only its end decides (the averages of
  // a recording shorter than the filter), then starts afresh.
  void finish(std::vector<float>& out);

 private:
  std::vector<float> pending_;  // input from the next output's first tap on
  std::size_t seen_ = 0;        // input samples pushed since the start
};

}  // namespace qbt::audio
