// The "whisper_conv_stem" kernels against a scalar reference: width-3
// convolutions with zero extension, the tanh GELU without clamp, f16 stores,
// stride 2 in the second layer; the fused kernel equal to the two-step path.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "support/f16.hpp"

namespace qbt {
namespace {

// The kernel library name passed to every run_kernel and pipeline call.
constexpr const char* kLib = "whisper_conv_stem";

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using support::f16_to_f32;
using support::f32_to_f16;

// The kernels receive this record as raw bytes through Arg::bytes.
struct StemParams {
  uint32_t d_model, n_mels, t_mel, t_enc;
};

// Computed in double with no clamp on the tanh argument.
double gelu_tanh(double x) { return 0.5 * x * (1 + std::tanh(0.797884583 * (x + 0.0447149985 * x * x * x))); }

// Uniform values in [-scale, scale], each rounded to f16.
std::vector<uint16_t> random_f16(size_t n, float scale, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_f16(u(rng));
  return v;
}

// Tolerance is 1e-3 plus 2e-3 of the expected magnitude; for 1.0 that is 0.003. The first bad
// element stops the check.
void expect_close_f16(const std::vector<uint16_t>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(f16_to_f32(got[i]), want[i], 1e-3 + 2e-3 * std::fabs(want[i])) << what << " element " << i;
}

// [t_mel][d] first layer from band-major mel and input-major weights.
std::vector<double> reference_l1(const StemParams& p, const std::vector<float>& mel, const std::vector<uint16_t>& w,
                                 const std::vector<uint16_t>& b) {
  // Zero extension: x returns 0 for t outside [0, t_mel). Output t reads inputs t-1, t and t+1,
  // with weight (m*3+k)*d_model + c.
  std::vector<double> out(static_cast<size_t>(p.t_mel) * p.d_model);
  auto x = [&](uint32_t m, long t) { return t < 0 || t >= long(p.t_mel) ? 0.0 : double(mel[m * p.t_mel + t]); };
  for (long t = 0; t < long(p.t_mel); ++t)
    for (uint32_t c = 0; c < p.d_model; ++c) {
      double a = f16_to_f32(b[c]);
      for (uint32_t m = 0; m < p.n_mels; ++m)
        for (int k = 0; k < 3; ++k) a += x(m, t - 1 + k) * f16_to_f32(w[(m * 3 + k) * p.d_model + c]);
      out[t * p.d_model + c] = gelu_tanh(a);
    }
  return out;
}

// Takes the kernel's own f16 first-layer output, so the two layers' checks do not compound
// rounding. Stride 2: output t reads 2t-1..2t+1. For t_mel 7 and t = 3 that is 5, 6 and 7, and 7
// reads as 0.
std::vector<double> reference_l2(const StemParams& p, const std::vector<uint16_t>& y, const std::vector<uint16_t>& w,
                                 const std::vector<uint16_t>& b) {
  std::vector<double> out(static_cast<size_t>(p.t_enc) * p.d_model);
  // Row tau of the first-layer output, or 0 outside [0, t_mel).
  auto in = [&](long tau, uint32_t i) {
    return tau < 0 || tau >= long(p.t_mel) ? 0.0 : double(f16_to_f32(y[tau * p.d_model + i]));
  };
  for (long t = 0; t < long(p.t_enc); ++t)
    for (uint32_t c = 0; c < p.d_model; ++c) {
      double a = f16_to_f32(b[c]);
      for (uint32_t i = 0; i < p.d_model; ++i)
        for (int k = 0; k < 3; ++k) a += in(2 * t - 1 + k, i) * f16_to_f32(w[(i * 3 + k) * p.d_model + c]);
      out[t * p.d_model + c] = gelu_tanh(a);
    }
  return out;
}

class ConvStem : public ::testing::TestWithParam<std::string> {};

TEST_P(ConvStem, BothLayersAndTheFusedKernelMatchTheReference) {
  qbt::fixtures::ScopedIsa isa(GetParam());
  KernelRunner k(4u);
  // With no bands the sum over mels is empty, so every first-layer value is the GELU of its bias.
  StemParams cases[] = {
      {64, 80, 3000, 1500},  // the normal 3000 -> 1500 frames: the last output reads 2997..2999
      {96, 3, 7, 4},         // odd t_mel: the last output's third tap lies past the input
      {32, 0, 5, 3},         // no bands: every first-layer value is g(bias)
  };
  std::mt19937 rng(11);
  for (const auto& p : cases) {
    SCOPED_TRACE(testing::Message() << "d " << p.d_model << " mels " << p.n_mels << " t_mel " << p.t_mel);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(p.n_mels) * p.t_mel);
    for (auto& v : mel) v = nd(rng);
    auto w1 = random_f16(3ull * p.n_mels * p.d_model, 0.1f, rng);
    auto b1 = random_f16(p.d_model, 0.5f, rng);
    auto w2 = random_f16(3ull * p.d_model * p.d_model, 0.1f, rng);
    auto b2 = random_f16(p.d_model, 0.5f, rng);
    auto mel_b = k.buffer(mel);
    auto w1_b = k.buffer(w1), b1_b = k.buffer(b1), w2_b = k.buffer(w2), b2_b = k.buffer(b2);
    // Two bytes per f16 element.
    auto l1 = k.zeros(2ull * p.t_mel * p.d_model);
    auto l2 = k.zeros(2ull * p.t_enc * p.d_model);
    auto fused = k.zeros(2ull * p.t_enc * p.d_model);

    // Extra threadgroups past t_mel / t_enc must do nothing (the outputs are exact).
    ASSERT_FALSE(k.run_kernel(kLib, "whisper_conv_stem_l1", {p.t_mel + 3, 1, 1}, {256, 1, 1},
                       {mel_b, w1_b, b1_b, l1, Arg::bytes(p)}));
    auto y = KernelRunner::read<uint16_t>(l1);
    expect_close_f16(y, reference_l1(p, mel, w1, b1), "l1");
    // Checks the first row bit for bit rather than within tolerance.
    if (p.n_mels == 0) {
      for (uint32_t c = 0; c < p.d_model; ++c)
        EXPECT_EQ(y[c], f32_to_f16(static_cast<float>(gelu_tanh(f16_to_f32(b1[c])))));
    }

    ASSERT_FALSE(k.run_kernel(kLib, "whisper_conv_stem_l2", {p.t_enc + 2, 1, 1}, {256, 1, 1},
                       {l1, w2_b, b2_b, l2, Arg::bytes(p)}));
    auto z = KernelRunner::read<uint16_t>(l2);
    expect_close_f16(z, reference_l2(p, y, w2, b2), "l2");

    ASSERT_FALSE(k.run_kernel(kLib, "fused_conv_stem", {p.t_enc, 1, 1}, {256, 1, 1},
                       {mel_b, w1_b, b1_b, w2_b, b2_b, fused, Arg::bytes(p)}));
    // The fused kernel must match the two-step path bit for bit, not merely within tolerance.
    EXPECT_EQ(KernelRunner::read<uint16_t>(fused), z);
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, ConvStem, ::testing::ValuesIn(qbt::fixtures::kernel_tiers()), qbt::fixtures::TierName());

TEST(ConvStemLimits, ShortBuffersAndWideModelsAreRefused) {
  // Buffers sized exactly for p: 4-byte mel values, w1 with 3·80 = 240 rows, w2 with 3·64 = 192
  // rows.
  KernelRunner k(2u);
  StemParams p{64, 80, 100, 50};
  auto mel = k.zeros(4ull * 80 * 100);
  auto w1 = k.zeros(2ull * 240 * 64), b = k.zeros(2 * 64), w2 = k.zeros(2ull * 192 * 64);
  auto l1 = k.zeros(2ull * 100 * 64), out = k.zeros(2ull * 50 * 64);
  EXPECT_FALSE(k.run_kernel(kLib, "whisper_conv_stem_l1", {100, 1, 1}, {256, 1, 1}, {mel, w1, b, l1, Arg::bytes(p)}));
  // One f16 short. The refusal names buffer index 1.
  auto short_w = k.zeros(2ull * 240 * 64 - 2);
  auto err = k.run_kernel(kLib, "whisper_conv_stem_l1", {100, 1, 1}, {256, 1, 1}, {mel, short_w, b, l1, Arg::bytes(p)});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("buffer index 1"), std::string::npos) << *err;
  // 51 output frames would write one row past the stem output.
  StemParams more = p;
  more.t_enc = 51;
  // Output holds 50 rows of 64 f16 values; 51 frames need 51·64·2 bytes.
  EXPECT_TRUE(k.run_kernel(kLib, "whisper_conv_stem_l2", {51, 1, 1}, {256, 1, 1}, {l1, w2, b, out, Arg::bytes(more)}));
  // A 1344-wide model does not fit the fused kernel's threadgroup array.
  StemParams wide{1344, 80, 100, 50};
  err = k.run_kernel(kLib, "fused_conv_stem", {50, 1, 1}, {256, 1, 1}, {mel, w1, b, w2, b, out, Arg::bytes(wide)});
  ASSERT_TRUE(err);
  // The refusal message contains "1280".
  EXPECT_NE(err->find("1280"), std::string::npos) << *err;
  // After the refusal, the pipeline can still be obtained.
  EXPECT_TRUE(k.pipeline(kLib, "fused_conv_stem"));
  // Extreme records: refused, never run.
  for (StemParams bad : {StemParams{0xffffffffu, 80, 100, 50}, StemParams{64, 0xffffffffu, 100, 50},
                         StemParams{64, 80, 0xffffffffu, 50}})
    EXPECT_TRUE(k.run_kernel(kLib, "whisper_conv_stem_l1", {100, 1, 1}, {256, 1, 1}, {mel, w1, b, l1, Arg::bytes(bad)}));
}

}  // namespace
}  // namespace qbt
