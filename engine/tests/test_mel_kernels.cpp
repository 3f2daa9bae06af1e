// The "mel_preprocess" kernels against a plain double-precision reference of
// what they must compute: reflected frames, periodic Hann window, a direct
// 400-point transform, the filterbank, log10(e + 1e-10), then the clamp to 8
// below the maximum and the rescale.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include "fixtures/kernel_runner.hpp"

namespace qbt {
namespace {

constexpr const char* kLib = "mel_preprocess";

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;

struct MelParams {
  uint32_t n_samples, n_frames, n_mels, n_fft, hop_length, window_size;
  float dither, preemph_coeff;
};
struct MelNormParams {
  uint32_t n_frames, n_mels;
};

std::vector<float> filterbank(int n_mels) {
  std::ifstream in(std::string(QBT_SHARED_DATA) + (n_mels == 128 ? "/mel_128_f32le.bin" : "/mel_80_f32le.bin"),
                   std::ios::binary);
  std::vector<float> fb(n_mels * 201);
  in.read(reinterpret_cast<char*>(fb.data()), fb.size() * 4);
  EXPECT_TRUE(in.good());
  return fb;
}

double sample_at(const std::vector<float>& x, long s) {
  long n = static_cast<long>(x.size());
  if (s < 0) return -s < n ? x[-s] : 0.0;
  if (s >= n) return 2 * n - 2 - s >= 0 ? x[2 * n - 2 - s] : 0.0;
  return x[s];
}

// [n_mels][n_frames] before normalisation.
std::vector<double> reference_mel(const std::vector<float>& x, const std::vector<float>& fb, int n_mels,
                                  int n_frames) {
  std::vector<double> out(static_cast<size_t>(n_mels) * n_frames);
  for (int f = 0; f < n_frames; ++f) {
    double w[400], power[201];
    for (int i = 0; i < 400; ++i)
      w[i] = sample_at(x, f * 160L - 200 + i) * 0.5 * (1 - std::cos(2 * M_PI * i / 400));
    for (int k = 0; k < 201; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < 400; ++n) {
        re += w[n] * std::cos(2 * M_PI * k * n / 400);
        im -= w[n] * std::sin(2 * M_PI * k * n / 400);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < n_mels; ++m) {
      double e = 0;
      for (int k = 0; k < 201; ++k) e += power[k] * fb[m * 201 + k];
      out[static_cast<size_t>(m) * n_frames + f] = std::log10(e + 1e-10);
    }
  }
  return out;
}

class MelKernels : public ::testing::TestWithParam<std::string> {};

// Noise, a tone and an impulse near each end: every frame has energy in
// every band, and the reflected samples at both ends are distinct values.
std::vector<float> test_audio(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = noise(rng) + 0.3f * std::sin(0.05f * static_cast<float>(i));
  return x;
}

TEST_P(MelKernels, ComputeMatchesTheDirectTransform) {
  qbt::fixtures::ScopedIsa isa(GetParam());
  KernelRunner k(4u);
  struct Case {
    size_t n_samples;
    int n_frames, n_mels;
  } cases[] = {
      {16000, 101, 80},  // the last frame's window passes the end: reflection there
      {8000, 53, 128},   // more frames than samples reach: reflections of reflections become zeros
      {150, 3, 80},      // shorter than one window: both reflections in one frame, zeros past them
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.n_samples);
    auto x = test_audio(c.n_samples, 7);
    auto fb = filterbank(c.n_mels);
    auto out = k.zeros(sizeof(float) * c.n_mels * c.n_frames);
    MelParams p{static_cast<uint32_t>(c.n_samples), static_cast<uint32_t>(c.n_frames),
                static_cast<uint32_t>(c.n_mels), 400, 160, 400, 0, 0};
    // Threadgroups beyond n_frames must write nothing: the buffer is exact.
    auto err = k.run_kernel(kLib, "mel_compute", {static_cast<uint32_t>(c.n_frames + 5), 1, 1}, {256, 1, 1},
                     {k.buffer(x), k.buffer(fb), out, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    auto got = KernelRunner::read<float>(out);
    auto want = reference_mel(x, fb, c.n_mels, c.n_frames);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-4) << "cell " << i;
  }
}

TEST_P(MelKernels, SilenceGivesMinusTenThenMinusOneAndAHalf) {
  qbt::fixtures::ScopedIsa isa(GetParam());
  KernelRunner k(3u);
  const int n_frames = 3000, n_mels = 80;
  auto audio = k.zeros(480000 * 4);
  auto out = k.zeros(sizeof(float) * n_mels * n_frames);
  MelParams p{480000, n_frames, n_mels, 400, 160, 400, 0, 0};
  ASSERT_FALSE(k.run_kernel(kLib, "mel_compute", {n_frames, 1, 1}, {256, 1, 1},
                     {audio, k.buffer(filterbank(n_mels)), out, Arg::bytes(p)}));
  auto mel = KernelRunner::read<float>(out);
  for (float v : mel) ASSERT_NEAR(v, -10.0f, 1e-5f);
  MelNormParams np{n_frames, n_mels};
  ASSERT_FALSE(k.run_kernel(kLib, "mel_normalize", {1, 1, 1}, {n_mels, 1, 1}, {out, Arg::bytes(np)}));
  for (float v : KernelRunner::read<float>(out)) ASSERT_NEAR(v, -1.5f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Tiers, MelKernels, ::testing::ValuesIn(qbt::fixtures::kernel_tiers()), qbt::fixtures::TierName());

TEST(MelNormalize, ClampsToEightBelowTheGlobalMaximum) {
  KernelRunner k(2u);
  const int n_frames = 37, n_mels = 80;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-12.0f, 1.0f);
  std::vector<float> mel(n_mels * n_frames);
  for (auto& v : mel) v = u(rng);
  mel[17 * n_frames + 36] = 2.5f;             // the global maximum, in the last frame
  mel[3 * n_frames + 0] = 2.5f - 9.0f;         // 9 below it
  auto buf = k.buffer(mel);
  MelNormParams np{n_frames, n_mels};
  // 128 threads: bands 80 and above do not exist and change nothing.
  ASSERT_FALSE(k.run_kernel(kLib, "mel_normalize", {1, 1, 1}, {128, 1, 1}, {buf, Arg::bytes(np)}));
  auto got = KernelRunner::read<float>(buf);
  for (size_t i = 0; i < mel.size(); ++i)
    ASSERT_FLOAT_EQ(got[i], (std::max(mel[i], 2.5f - 8.0f) + 4.0f) * 0.25f) << i;
  EXPECT_FLOAT_EQ(got[3 * n_frames], (2.5f - 8.0f + 4.0f) * 0.25f);

  // Fewer threads than bands, too many bands, a short buffer: refused.
  EXPECT_TRUE(k.run_kernel(kLib, "mel_normalize", {1, 1, 1}, {64, 1, 1}, {buf, Arg::bytes(np)}));
  MelNormParams wide{n_frames, 129};
  EXPECT_TRUE(k.run_kernel(kLib, "mel_normalize", {1, 1, 1}, {256, 1, 1}, {buf, Arg::bytes(wide)}));
  MelNormParams longer{n_frames + 1, n_mels};
  auto err = k.run_kernel(kLib, "mel_normalize", {1, 1, 1}, {128, 1, 1}, {buf, Arg::bytes(longer)});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("buffer index 0"), std::string::npos) << *err;
  EXPECT_EQ(KernelRunner::read<float>(buf), got);  // nothing touched
}

TEST(MelCompute, RefusesShortBuffersAndMissingParams) {
  KernelRunner k(2u);
  auto fb = k.buffer(filterbank(80));
  auto audio = k.zeros(1000 * 4);
  auto out = k.zeros(80 * 10 * 4);
  MelParams p{1001, 10, 80, 400, 160, 400, 0, 0};  // one sample more than the buffer holds
  auto err = k.run_kernel(kLib, "mel_compute", {10, 1, 1}, {256, 1, 1}, {audio, fb, out, Arg::bytes(p)});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("needs 4004 bytes at buffer index 0"), std::string::npos) << *err;
  p.n_samples = 1000;
  p.n_frames = 11;
  EXPECT_TRUE(k.run_kernel(kLib, "mel_compute", {11, 1, 1}, {256, 1, 1}, {audio, fb, out, Arg::bytes(p)}));
  EXPECT_TRUE(k.run_kernel(kLib, "mel_compute", {10, 1, 1}, {256, 1, 1}, {audio, fb, out}));
  // Ten threadgroups of an eleven-frame spectrogram write frames 0-9 of each
  // band, which reach one element past band 79's end.
  p.n_frames = 10;
  EXPECT_FALSE(k.run_kernel(kLib, "mel_compute", {10, 1, 1}, {256, 1, 1}, {audio, fb, out, Arg::bytes(p)}));
  // Extreme records: refused, never run.
  for (MelParams bad : {MelParams{0xffffffffu, 10, 80, 400, 160, 400, 0, 0},
                        MelParams{1000, 0xffffffffu, 80, 400, 160, 400, 0, 0},
                        MelParams{1000, 10, 0xffffffffu, 400, 160, 400, 0, 0}})
    EXPECT_TRUE(k.run_kernel(kLib, "mel_compute", {10, 1, 1}, {256, 1, 1}, {audio, fb, out, Arg::bytes(bad)}));
  // Huge hops and windows only move frames into the reflected or zero region.
  MelParams far{1000, 10, 80, 400, 0xffffffffu, 0xffffffffu, 0, 0};
  EXPECT_FALSE(k.run_kernel(kLib, "mel_compute", {10, 1, 1}, {256, 1, 1}, {audio, fb, out, Arg::bytes(far)}));
}

TEST(Preemphasis, SubtractsTheScaledPreviousOriginalSample) {
  KernelRunner k(2u);
  std::vector<float> x = {1.0f, 2.0f, 4.0f, -1.0f, 0.5f};
  struct Case {
    uint32_t n;
    float c;
    std::vector<float> want;
  } cases[] = {
      {5, 0.5f, {1.0f, 1.5f, 3.0f, -3.0f, 1.0f}},
      {3, 0.5f, {1.0f, 1.5f, 3.0f, -1.0f, 0.5f}},  // only the first n samples
      {5, 0.0f, x},                                  // coefficient 0: unchanged
      {1, 0.9f, x},                                  // one sample: unchanged
  };
  for (auto& c : cases) {
    auto buf = k.buffer(x);
    ASSERT_FALSE(k.run_kernel(kLib, "preemphasis_inplace", {1, 1, 1}, {32, 1, 1},
                       {buf, Arg::bytes(c.n), Arg::bytes(c.c)}));
    EXPECT_EQ(KernelRunner::read<float>(buf), c.want) << c.n << " " << c.c;
  }
  auto buf = k.buffer(x);
  uint32_t too_many = 6;
  float c = 0.5f;
  EXPECT_TRUE(k.run_kernel(kLib, "preemphasis_inplace", {1, 1, 1}, {1, 1, 1},
                    {buf, Arg::bytes(too_many), Arg::bytes(c)}));
}

}  // namespace
}  // namespace qbt
