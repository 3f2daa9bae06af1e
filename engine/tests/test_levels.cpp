// Where a long recording is cut: the quietest 100 ms of a window's last
// 10 to 5 seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/levels.hpp"

namespace {

// 480000 samples; since 352000 is called 22 s below, that is 16000 samples a second, a 30 s
// window, with 100 ms being 1600 samples.
constexpr size_t kWindow = 480000;

// Loud noise-like samples with quieter stretches laid over it: {start, length, level}.
struct Stretch {
  size_t start, length;
  float level;
};

std::vector<float> window_with(std::initializer_list<Stretch> stretches) {
  std::vector<float> w(kWindow);
  // The index-squared pattern gives loud, noise-like samples with no long quiet run, so only the
  // laid-over stretches can be the quietest.
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f * std::sin(0.37f * static_cast<float>(i * i % 10007));
  for (const auto& s : stretches)
    for (size_t i = s.start; i < s.start + s.length; ++i) w[i] *= s.level;
  return w;
}

TEST(QuietCut, EndsTheWindowInTheQuietestStretchOfItsLastTenToFiveSeconds) {
  struct Case {
    const char* what;
    std::vector<float> window;
    size_t cut;
  };
  // The search covers samples 320000 to 400000, and the cut is the middle of the quietest
  // 1600-sample block, preferring the later block on a tie: a pause at 352000 gives 352800, and a
  // 4000-sample pause ending at 356000 gives its last block, 354400 to 356000, with middle 355200.
  const Case cases[] = {
      {"a pause at 22 s", window_with({{352000, 1600, 0.0f}}), 352800},
      {"a pause longer than 100 ms: its latest 100 ms", window_with({{352000, 4000, 0.0f}}), 355200},
      {"pauses outside the last 10 to 5 s do not count; a softer part inside does",
       window_with({{240000, 1600, 0.0f}, {440000, 1600, 0.0f}, {370000, 1600, 0.1f}}), 370800},
      {"of two equal pauses the later", window_with({{330000, 1600, 0.0f}, {390000, 1600, 0.0f}}), 390800},
      {"a pause on the search's first and last sample",
       window_with({{320000, 1600, 0.01f}, {398400, 1600, 0.0f}}), 399200},
      {"silence throughout: as late as the search goes", std::vector<float>(kWindow), 399200},
  };
  for (const auto& c : cases) EXPECT_EQ(qbt::audio::quiet_cut(c.window), c.cut) << c.what;
}

TEST(QuietCut, RootMeanSquare) {
  // An empty span gives 0 rather than a division by zero.
  EXPECT_EQ(qbt::audio::rms({}), 0.0f);
  const std::vector<float> square = {0.5f, -0.5f, 0.5f, -0.5f};
  EXPECT_FLOAT_EQ(qbt::audio::rms(square), 0.5f);
}

TEST(QuietCut, AWindowHoldsSoundWhenAny100msReachesTheThreshold) {
  const auto with = [](size_t n, std::initializer_list<std::pair<size_t, float>> samples) {
    std::vector<float> w(n);
    for (const auto& [at, value] : samples) w[at] = value;
    return w;
  };
  // A tone of `amplitude` from `start` for `length` samples amid silence.
  const auto tone = [](size_t n, size_t start, size_t length, float amplitude) {
    std::vector<float> w(n);
    for (size_t i = start; i < start + length; ++i) w[i] = amplitude * std::sin(0.1727f * static_cast<float>(i));
    return w;
  };
  struct Case {
    const char* what;
    std::vector<float> window;
    bool sound;
  };
  const Case cases[] = {
      {"silence", std::vector<float>(kWindow), false},
      {"nothing", {}, false},
      {"a tone just under the threshold throughout", tone(kWindow, 0, kWindow, 0.0013f), false},
      {"3 s of a quiet sentence (RMS 0.0014) in 30 s of silence", tone(kWindow, 320000, 48000, 0.002f), true},
      {"100 ms of it, astride two aligned blocks", tone(kWindow, 800, 1600, 0.002f), true},
      {"40 ms of it: no 100 ms reaches the threshold", tone(kWindow, 800, 640, 0.002f), false},
      {"at the very end", tone(kWindow, kWindow - 1600, 1600, 0.002f), true},
      {"a window shorter than 100 ms is its own stretch", tone(800, 0, 800, 0.002f), true},
      {"a NaN", with(kWindow, {{200000, NAN}}), true},
      {"an infinity", with(kWindow, {{0, -INFINITY}}), true},
  };
  // A single NaN or infinite sample is enough to count as sound.
  for (const auto& c : cases) EXPECT_EQ(qbt::audio::holds_sound(c.window), c.sound) << c.what;
}

}  // namespace
