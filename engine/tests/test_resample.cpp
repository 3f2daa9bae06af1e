/*
 * Tests the 48 kHz to 16 kHz resampler. With 64 input samples or more, it evaluates a 64-tap
 * low-pass filter at every third position; with fewer, it takes plain averages of groups of three.
 * The whole-buffer function, the tap builder, resampled_count and the block-wise
 * StreamingResampler are checked against each other, down to the bit.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <vector>

using qbt::audio::build_lowpass_taps;
using qbt::audio::resample_48k_to_16k;

TEST(Resample, OutputCounts) {
  // At 64 samples or more the count is (n - 64) / 3 + 1, floored, so 67 gives 2 and 48,000 gives
  // 15,979; below 64 it is n / 3 rounded up, so 62 gives 21.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {62, 21}, {63, 21},
      {64, 1}, {66, 1}, {67, 2}, {48'000, 15'979}, {480'000, 159'979},
  };
  for (const auto& [n, expected] : cases) {
    const std::vector<float> in(n, 0.25f);
    EXPECT_EQ(resample_48k_to_16k(in).size(), expected) << n;
  }
}

TEST(Resample, TapsAreTheNormalisedHannWindowedSinc) {
  const auto taps = build_lowpass_taps();
  EXPECT_EQ(taps[0], 0.0f);
  EXPECT_EQ(taps[63], 0.0f);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(taps[i], taps[63 - i]) << i;
  EXPECT_NEAR(taps[31], 0.55099f, 1e-5);
  EXPECT_NEAR(taps[28], 0.0764f, 1e-4);
  EXPECT_NEAR(taps[29], -0.109f, 1e-3);
  for (std::size_t i = 3; i < 63; i += 3) EXPECT_NEAR(taps[i], 0.0f, 1e-7) << i;
  // The taps sum to 1, which is why a constant passes through unchanged.
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
}

TEST(Resample, LongInputIsTheFilteredEveryThirdSample) {
  const auto taps = build_lowpass_taps();
  std::vector<float> in(70);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * i;
  const auto out = resample_48k_to_16k(in);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    double expected = 0;
    // Output k is the dot product of the taps with in[3k .. 3k + 63], and 70 samples give (70 -
    // 64) / 3 + 1 = 3 outputs.
    for (std::size_t p = 0; p < 64; ++p) expected += double(in[3 * k + p]) * taps[p];
    EXPECT_NEAR(out[k], expected, 1e-5) << k;
  }
}

TEST(Resample, ConstantPassesUnchanged) {
  for (const std::size_t n : {64u, 100u, 48'000u}) {
    const std::vector<float> in(n, -0.75f);
    for (const float v : resample_48k_to_16k(in)) ASSERT_NEAR(v, -0.75f, 1e-6) << n;
  }
}

TEST(Resample, ShortInputIsAveragedInGroupsOfThree) {
  EXPECT_EQ(resample_48k_to_16k(std::vector<float>{0.5f}), std::vector<float>{0.5f});
  // 1, 2, 3 average to 2, and the short last group 4, 6 is averaged over its own two values,
  // giving 5.
  EXPECT_EQ(resample_48k_to_16k(std::vector<float>{1, 2, 3, 4, 6}), (std::vector<float>{2, 5}));
  std::vector<float> in(63);
  std::iota(in.begin(), in.end(), 0.0f);
  const auto out = resample_48k_to_16k(in);
  ASSERT_EQ(out.size(), 21u);
  // Group k of 0..62 is 3k, 3k+1, 3k+2, so its mean is 3k + 1.
  for (std::size_t k = 0; k < 21; ++k) EXPECT_FLOAT_EQ(out[k], 3.0f * k + 1.0f);
}

TEST(Resample, TwelveKilohertzFoldsToFourRatherThanVanishing) {
  // A 12 kHz sine repeats every four input samples, and taking every third keeps a period of four;
  // the filter passes it, so the output's RMS stays that of a unit sine, the square root of 0.5.
  std::vector<float> in(4800);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::sin(2.0 * std::numbers::pi * 12000.0 * double(i) / 48000.0 + 0.3);
  const auto out = resample_48k_to_16k(in);
  double energy = 0;
  for (const float v : out) energy += double(v) * v;
  EXPECT_NEAR(std::sqrt(energy / out.size()), std::sqrt(0.5), 0.02);
  // 4 kHz at 16 kHz repeats every four samples.
  for (std::size_t k = 0; k + 4 < out.size(); ++k) ASSERT_NEAR(out[k + 4], out[k], 1e-4) << k;
}

// A recording read from a file arrives in blocks of any size; the filter over
// the blocks must give what it gives over the whole, to the bit, whatever
// the recording's length relative to the filter and the blocks.
TEST(Resample, InBlocksEqualsTheWholeSampleForSample) {
  // The lengths straddle the 64-sample switch between averaging and filtering, and the blocks run
  // from one sample to more than any input.
  const std::size_t lengths[] = {0, 1, 2, 5, 63, 64, 65, 66, 67, 130, 4099, 48'005};
  const std::size_t blocks[] = {1, 2, 3, 7, 63, 64, 65, 4096, 1'000'000};
  qbt::audio::StreamingResampler stream;  // reused: finish starts it afresh
  for (const std::size_t n : lengths) {
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.013f * float(i) * float(i % 17)) * 0.8f;
    const auto whole = resample_48k_to_16k(in);
    EXPECT_EQ(whole.size(), qbt::audio::resampled_count(n)) << n;
    for (const std::size_t block : blocks) {
      std::vector<float> out;
      for (std::size_t at = 0; at < n; at += block)
        stream.push(std::span<const float>(in).subspan(at, std::min(block, n - at)), out);
      stream.finish(out);
      ASSERT_EQ(out.size(), whole.size()) << n << " in blocks of " << block;
      // memcmp demands equal bits, not closeness; empty outputs are compared by size alone.
      EXPECT_TRUE(whole.empty() || std::memcmp(out.data(), whole.data(), whole.size() * sizeof(float)) == 0)
          << n << " in blocks of " << block;
    }
  }
}
