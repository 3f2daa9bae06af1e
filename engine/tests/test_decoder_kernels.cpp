// The ten decoder kernel libraries on the compute device, each against plain
// scalar reference code: the matrix-vector family with its row split, the
// layer norms, the step kernels (embedding, cache write, both attentions, the
// final norm, the vocabulary projection), the argmax with its tie rule, and
// the three cross-KV projections into the head-major cache. Numeric kernels
// run under every instruction-set tier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "support/decoder_params.hpp"
#include "weights/f16.hpp"

namespace qbt {
namespace {

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using namespace qbt::shaders;
using weights::f16_to_f32;
using weights::f32_to_f16;

// Negative infinity marks masked or excluded entries in the attention and argmax references, and
// it is the starting maximum for both.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The values are uniform in [-scale, scale) and rounded to half precision. The fixed seed makes
// every run draw the same data, so a failure can be reproduced.
std::vector<uint16_t> random_f16(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_f16(u(rng));
  return v;
}

// This is the single-precision twin of random_f16, with the same seeding rule.
std::vector<float> random_f32(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// The sum is accumulated in double from the widened half weights, so the reference is more precise
// than the kernels it checks.
double dot(const uint16_t* w, const float* x, size_t k) {
  double a = 0;
  for (size_t i = 0; i < k; ++i) a += double(f16_to_f32(w[i])) * x[i];
  return a;
}

// This is the tanh form of GELU. At 0 it returns exactly 0, and for large negative inputs the tanh
// saturates to -1, so the result goes to 0.
double gelu_tanh(double a) { return 0.5 * a * (1.0 + std::tanh(0.797884583 * (a + 0.0447149985 * a * a * a))); }

// The reference uses the population variance (divided by n, not n-1) and adds 1e-5 inside the
// square root. Scale and bias are read as half values per element.
std::vector<float> layer_norm(const std::vector<float>& x, const uint16_t* scale, const uint16_t* bias) {
  const size_t n = x.size();
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= n;
  for (float v : x) var += (v - mean) * (v - mean);
  var /= n;
  const double r = 1.0 / std::sqrt(var + 1e-5);
  std::vector<float> out(n);
  // The result is centred and scaled in double, then shifted and rounded to float once at the end.
  for (size_t i = 0; i < n; ++i) out[i] = float((x[i] - mean) * r * f16_to_f32(scale[i]) + f16_to_f32(bias[i]));
  return out;
}

// The error limit is absolute when |want| is below 1 and relative above it. Writing the check as
// !(<=) makes a NaN fail. Only the first want.size() elements are compared, so trailing extra
// output is ignored here. At most five failures are printed per call.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  // ASSERT_GE returns only from this helper, so the calling test keeps running after a size
  // mismatch.
  ASSERT_GE(got.size(), want.size());
  int reported = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.0, std::fabs(want[i]))) && reported++ < 5)
      ADD_FAILURE() << what << "[" << i << "] = " << got[i] << ", expected " << want[i];
}

// ---- numeric kernels, under every tier ------------------------------------------

class DecoderKernels : public ::testing::TestWithParam<std::string> {
 protected:
  // isa_ is declared ahead of r_, so it is constructed before the runner and destroyed after it.
  // Each instance runs under the tier named by its parameter.
  qbt::fixtures::ScopedIsa isa_{GetParam()};
  KernelRunner r_;
};

// The suite is instantiated once per tier that kernel_tiers() returns, and each instance is named
// by TierName.
INSTANTIATE_TEST_SUITE_P(Tiers, DecoderKernels, ::testing::ValuesIn(qbt::fixtures::kernel_tiers()), qbt::fixtures::TierName());

// M is the number of output rows, K the input width, and groups the number of threadgroups
// dispatched.
struct GemvCase {
  uint32_t M, K, groups;
  bool bias, gelu;
};

TEST_P(DecoderKernels, GemvSplitsRowsOverAnyThreadgroupCount) {
  // M below the threadgroup count (8 rows, 10 groups: groups 8 and 9 idle),
  // 1280 rows over 40 groups (32 each), the 5120-wide staged input, and rows
  // that leave the last group short.
  const GemvCase cases[] = {
      {8, 64, 10, true, false}, {1280, 96, 40, true, true}, {300, 5120, 20, true, false},
      {37, 130, 3, false, true}, {129, 2, 7, false, false},
  };
  for (const GemvCase& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " groups " + std::to_string(c.groups));
    // Scaling the weights by 1/√K keeps each dot product near unit size whatever K is. Seeds come
    // from the shape, so each case gets different but repeatable data.
    auto w = random_f16(size_t(c.M) * c.K, 1.0f / std::sqrt(float(c.K)), c.M + c.K);
    auto x = random_f32(c.K, 1.0f, c.K);
    auto bias = random_f16(c.M, 0.5f, c.M);
    // The output is prefilled with 99 so that any row the kernel skips shows up as a mismatch.
    gpu::Buffer out = r_.buffer(std::vector<float>(c.M, 99.0f));
    DecoderGemvParams p{c.M, c.K, c.bias, c.gelu};
    // The bindings are, in order: weights, input, output, bias, then the parameter block. Each
    // threadgroup has 256 threads.
    auto err = r_.run_kernel("decoder_gemv", "decoder_gemv", {c.groups, 1, 1}, {256, 1, 1},
                             {r_.buffer(w), r_.buffer(x), out, r_.buffer(bias), Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    std::vector<double> want(c.M);
    // Bias is added before GELU, matching the order the kernel is expected to use.
    for (uint32_t m = 0; m < c.M; ++m) {
      double a = dot(&w[size_t(m) * c.K], x.data(), c.K);
      if (c.bias) a += f16_to_f32(bias[m]);
      want[m] = c.gelu ? gelu_tanh(a) : a;
    }
    expect_close(KernelRunner::read<float>(out), want, 1e-4, "out");
  }
}

TEST_P(DecoderKernels, GemvGeluOfZeroIsZeroAndOfLargeNegativeVanishes) {
  // K = 2 with x = (1, 0): each output is its bias plus the first weight.
  const std::vector<float> pre = {0.0f, -60.0f, -200.0f, 3.0f};
  // All weights are zero, so each output is exactly its bias value passed through GELU.
  std::vector<uint16_t> w(8, 0), bias(4);
  for (int m = 0; m < 4; ++m) bias[m] = f32_to_f16(pre[m]);
  // The buffer is 16 bytes, which holds the four float outputs.
  gpu::Buffer out = r_.zeros(16);
  // Fields are positional: M = 4, K = 2, bias on, GELU on.
  DecoderGemvParams p{4, 2, 1, 1};
  auto err = r_.run_kernel("decoder_gemv", "decoder_gemv", {10, 1, 1}, {256, 1, 1},
                           {r_.buffer(w), r_.buffer(std::vector<float>{1.0f, 0.0f}), out, r_.buffer(bias),
                            Arg::bytes(p)});
  ASSERT_FALSE(err) << *err;
  auto got = KernelRunner::read<float>(out);
  // GELU of exactly 0 must come out exactly 0, not merely close to it.
  EXPECT_EQ(got[0], 0.0f);
  // A pre-activation of -60 must leave at most a denormal-sized residue.
  EXPECT_NEAR(got[1], 0.0f, 1e-30);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_NEAR(got[3], gelu_tanh(3.0), 1e-5);
}

// The kernel reads the old output as a residual and adds the projection to it.
TEST_P(DecoderKernels, GemvResidualAddsInPlaceToTheOutput) {
  const uint32_t M = 200, K = 384;
  auto w = random_f16(size_t(M) * K, 0.05f, 3);
  auto x = random_f32(K, 1.0f, 4);
  auto bias = random_f16(M, 0.5f, 5);
  auto old = random_f32(M, 2.0f, 6);
  for (bool apply_bias : {true, false}) {
    // The buffer is rebuilt from old on every pass, so the second pass does not accumulate onto
    // the first pass's result.
    gpu::Buffer hidden = r_.buffer(old);
    // apply_gelu is set but only decoder_gemv reads it.
    DecoderGemvParams p{M, K, apply_bias, 1};
    // hidden is bound twice, as the output and as the residual source in the fifth slot. The test
    // expects the sum to be written over it.
    auto err = r_.run_kernel("decoder_gemv", "decoder_gemv_residual", {20, 1, 1}, {256, 1, 1},
                             {r_.buffer(w), r_.buffer(x), hidden, r_.buffer(bias), hidden, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    std::vector<double> want(M);
    for (uint32_t m = 0; m < M; ++m)
      want[m] = old[m] + dot(&w[size_t(m) * K], x.data(), K) + (apply_bias ? f16_to_f32(bias[m]) : 0.0);
    // The tolerance is tighter than the plain GEMV test's 1e-4 because the weights are small
    // (0.05) and there is no GELU.
    expect_close(KernelRunner::read<float>(hidden), want, 1e-5, "hidden");
  }
}

TEST_P(DecoderKernels, LayerNormAndFusedLayerNormGemv) {
  const uint32_t K = 1280, M = 333;
  auto x = random_f32(K, 3.0f, 7);
  // Shifting every value by 1.5 makes a kernel that skips subtracting the mean fail.
  for (auto& v : x) v += 1.5f;  // a mean far from 0
  auto scale = random_f16(K, 1.0f, 8), lbias = random_f16(K, 0.5f, 9);
  auto ln = layer_norm(x, scale.data(), lbias.data());

  // The K floats take K*4 bytes.
  gpu::Buffer normed = r_.zeros(K * 4);
  // A single 256-thread group normalises all 1280 elements.
  auto err = r_.run_kernel("decoder_gemv", "decoder_layernorm", {1, 1, 1}, {256, 1, 1},
                           {r_.buffer(x), normed, r_.buffer(scale), r_.buffer(lbias), Arg::bytes(K)});
  ASSERT_FALSE(err) << *err;
  expect_close(KernelRunner::read<float>(normed), std::vector<double>(ln.begin(), ln.end()), 1e-4, "layernorm");

  auto w = random_f16(size_t(M) * K, 0.03f, 10);
  auto bias = random_f16(M, 0.5f, 11);
  for (uint32_t gelu : {0u, 1u}) {
    gpu::Buffer out = r_.zeros(M * 4);
    // The third field turns the bias on, which matches the reference always adding bias[m].
    DecoderLnGemvParams p{M, K, 1, gelu};
    // The fused kernel takes the raw x and normalises it itself. The reference feeds the
    // host-normalised ln into the dot product.
    err = r_.run_kernel("decoder_ln_gemv", "decoder_ln_gemv", {40, 1, 1}, {256, 1, 1},
                        {r_.buffer(x), r_.buffer(scale), r_.buffer(lbias), r_.buffer(w), out, r_.buffer(bias),
                         Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    std::vector<double> want(M);
    for (uint32_t m = 0; m < M; ++m) {
      const double a = dot(&w[size_t(m) * K], ln.data(), K) + f16_to_f32(bias[m]);
      want[m] = gelu ? gelu_tanh(a) : a;
    }
    // The tolerance is looser than for the plain GEMV because errors from the norm and the
    // projection stack up.
    expect_close(KernelRunner::read<float>(out), want, 2e-4, "ln_gemv");
  }
}

TEST_P(DecoderKernels, QkvGemvReadsThreeWeightsAtElementOffsets) {
  const uint32_t D = 192;
  // Offsets count elements. For D = 192: wq = 100, bq = 36964, wk = 37162 (a 6-element gap after
  // bq), wv = 74026, bv = 110890. The key projection has no bias offset, so k is never biased.
  const uint32_t wq = 100, bq = wq + D * D, wk = bq + D + 6, wv = wk + D * D, bv = wv + D * D;
  // Fifty spare elements follow the value bias, so a read slightly past bv + D still lands inside
  // the buffer.
  auto packed = random_f16(bv + D + 50, 0.07f, 12);
  auto x = random_f32(D, 1.0f, 13);
  for (uint32_t biases : {0u, 1u}) {
    gpu::Buffer q = r_.zeros(D * 4), k = r_.zeros(D * 4), v = r_.zeros(D * 4);
    // Both bias flags follow the loop variable. The last three fields are left at 0.
    DecoderQkvBatchParams p{D, D, biases, biases, wq, bq, wk, wv, bv, 0, 0, 0};
    auto err = r_.run_kernel("decoder_qkv_gemv", "decoder_qkv_gemv", {20, 1, 1}, {256, 1, 1},
                             {r_.buffer(packed), r_.buffer(x), q, k, v, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    std::vector<double> wq_ref(D), wk_ref(D), wv_ref(D);
    for (uint32_t m = 0; m < D; ++m) {
      wq_ref[m] = dot(&packed[wq + m * D], x.data(), D) + (biases ? f16_to_f32(packed[bq + m]) : 0.0);
      wk_ref[m] = dot(&packed[wk + m * D], x.data(), D);
      wv_ref[m] = dot(&packed[wv + m * D], x.data(), D) + (biases ? f16_to_f32(packed[bv + m]) : 0.0);
    }
    expect_close(KernelRunner::read<float>(q), wq_ref, 1e-5, "q");
    expect_close(KernelRunner::read<float>(k), wk_ref, 1e-5, "k");
    expect_close(KernelRunner::read<float>(v), wv_ref, 1e-5, "v");
  }
}

// Reference softmax attention of one head: scores scaled by 1/√d_k, weights
// e / (Σe + 1e-10).
std::vector<double> attend(const std::vector<float>& q, size_t n, size_t dk, const auto& key, const auto& value) {
  // s holds the scores, then the exponentials. out accumulates the weighted values of one head.
  std::vector<double> s(n), out(dk, 0.0);
  double m = -kInf, sum = 0;
  for (size_t u = 0; u < n; ++u) {
    double a = 0;
    for (size_t j = 0; j < dk; ++j) a += double(q[j]) * key(u, j);
    s[u] = a / std::sqrt(double(dk));
    m = std::max(m, s[u]);
  }
  // Subtracting the maximum score before exp keeps the largest term at 1, so the sum cannot
  // overflow.
  for (auto& v : s) sum += (v = std::exp(v - m));
  for (size_t u = 0; u < n; ++u)
    for (size_t j = 0; j < dk; ++j) out[j] += s[u] / (sum + 1e-10) * value(u, j);
  return out;
}

TEST_P(DecoderKernels, SelfAttentionHeadsOverTheCachedPositions) {
  // The float cache holds the keys of all L layers followed by their values. The key of layer l at
  // position u starts at (l*T + u)*D. Head h occupies columns h*dk to h*dk+63.
  const uint32_t D = 256, H = 4, dk = 64, L = 3, T = 228, layer = 2;
  auto cache = random_f32(size_t(2) * L * T * D, 1.0f, 14);
  auto q = random_f32(D, 1.0f, 15);
  // Position 227 is T-1, the last slot the cache holds.
  for (uint32_t pos : {0u, 1u, 57u, 227u}) {
    SCOPED_TRACE("pos " + std::to_string(pos));
    gpu::Buffer out = r_.zeros(D * 4);
    // Field order is D, H, dk, pos, layer, T, L, then 0.
    DecoderSAHeadsParams p{D, H, dk, pos, layer, T, L, 0};
    // The grid has one threadgroup per head.
    auto err = r_.run_kernel("decoder_sa_heads", "decoder_sa_heads", {H, 1, 1}, {256, 1, 1},
                             {r_.buffer(q), r_.buffer(cache), out, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    auto got = KernelRunner::read<float>(out);
    for (uint32_t h = 0; h < H; ++h) {
      auto key = [&](size_t u, size_t j) { return cache[(size_t(layer) * T + u) * D + h * dk + j]; };
      // Values start L layers after the keys, at ((L + layer)*T + u)*D.
      auto value = [&](size_t u, size_t j) { return cache[((size_t(L) + layer) * T + u) * D + h * dk + j]; };
      std::vector<float> qh(q.begin() + h * dk, q.begin() + (h + 1) * dk);
      // Positions 0 through pos are attended, so pos + 1 keys in all.
      auto want = attend(qh, pos + 1, dk, key, value);
      std::vector<float> got_h(got.begin() + h * dk, got.begin() + (h + 1) * dk);
      expect_close(got_h, want, 1e-5, "out");
      if (pos == 0) {  // one key: p = 1 / (1 + 1e-10), the output is that position's value
        for (uint32_t j = 0; j < dk; ++j) EXPECT_FLOAT_EQ(got_h[j], float(value(0, j)));
      }
    }
  }
}

TEST_P(DecoderKernels, CrossAttentionHeadsOverEveryEncoderFrame) {
  const uint32_t H = 3, dk = 64, D = H * dk, t_enc = 1500, layer = 1;
  // The half cache is head-major, with a t_enc×dk block per head. Each layer holds H key blocks
  // followed by H value blocks.
  auto cache = random_f16(size_t(2) * 2 * H * t_enc * dk, 1.0f, 16);
  auto q = random_f32(D, 0.5f, 17);
  gpu::Buffer out = r_.zeros(D * 4);
  DecoderCAHeadsParams p{D, H, dk, t_enc, layer, 2, 0, 0};
  auto err = r_.run_kernel("decoder_ca_heads", "decoder_ca_heads", {H, 1, 1}, {256, 1, 1},
                           {r_.buffer(q), r_.buffer(cache), out, Arg::bytes(p)});
  ASSERT_FALSE(err) << *err;
  auto got = KernelRunner::read<float>(out);
  for (uint32_t h = 0; h < H; ++h) {
    // For layer 1 and head 2 with H = 3, the key block is 2*1*3 + 2 = block 8 and the value block
    // is 8 + 3 = block 11. Each block is t_enc*dk elements.
    const size_t kb = (size_t(2) * layer * H + h) * t_enc * dk, vb = (size_t(2) * layer * H + H + h) * t_enc * dk;
    auto key = [&](size_t u, size_t j) { return f16_to_f32(cache[kb + u * dk + j]); };
    auto value = [&](size_t u, size_t j) { return f16_to_f32(cache[vb + u * dk + j]); };
    std::vector<float> qh(q.begin() + h * dk, q.begin() + (h + 1) * dk);
    std::vector<float> got_h(got.begin() + h * dk, got.begin() + (h + 1) * dk);
    // The tolerance is 1e-4 because the keys and values are half precision and each head sums over
    // 1500 frames.
    expect_close(got_h, attend(qh, t_enc, dk, key, value), 1e-4, "out");
  }
}

TEST_P(DecoderKernels, VocabularyProjectionCoversEveryRow) {
  // 51865 rows: 203 threadgroups, the last one 153 rows short.
  const uint32_t D = 64, V = 51865;
  auto emb = random_f16(size_t(V) * D, 0.2f, 18);
  auto hidden = random_f32(D, 1.0f, 19);
  // Seven extra floats set to 5 follow the V logits so that a write past the vocabulary can be
  // detected.
  gpu::Buffer logits = r_.buffer(std::vector<float>(V + 7, 5.0f));
  DecoderVocabParams p{D, V, 0, 0};
  // The grid is ceil(V / 256) threadgroups of 256 threads. The final group has only 153 rows, 103
  // fewer than a full group.
  auto err = r_.run_kernel("decoder_vocab_proj", "decoder_vocab_proj", {(V + 255) / 256, 1, 1}, {256, 1, 1},
                           {r_.buffer(emb), r_.buffer(hidden), logits, Arg::bytes(p)});
  ASSERT_FALSE(err) << *err;
  std::vector<double> want(V);
  for (uint32_t v = 0; v < V; ++v) want[v] = dot(&emb[size_t(v) * D], hidden.data(), D);
  auto got = KernelRunner::read<float>(logits);
  expect_close(got, want, 1e-5, "logits");
  // expect_close ignores the tail, so it is checked here separately.
  for (uint32_t v = V; v < V + 7; ++v) EXPECT_EQ(got[v], 5.0f) << "past the vocabulary";
}

// The cross-KV projections: E (t_enc x D) times each weight's transpose,
// plus the bias, stored head-major with 64-wide heads.
struct CrossKv {
  uint32_t t_enc, D;
  std::vector<uint16_t> e, w, bias;
  // The weights are scaled by 1/√d so each projected value stays near unit size.
  CrossKv(uint32_t t, uint32_t d) : t_enc(t), D(d) {
    e = random_f16(size_t(t) * d, 1.0f, t + d);
    w = random_f16(size_t(d) * d, 1.0f / std::sqrt(float(d)), d);
    bias = random_f16(d, 0.5f, d + 1);
  }
  // Output column o is the dot product of frame row s of e with row o of w. This is what makes w
  // appear transposed.
  double expected(uint32_t s, uint32_t o, bool with_bias) const {
    double a = 0;
    for (uint32_t k = 0; k < D; ++k) a += double(f16_to_f32(e[size_t(s) * D + k])) * f16_to_f32(w[size_t(o) * D + k]);
    return a + (with_bias ? f16_to_f32(bias[o]) : 0.0);
  }
  // Checks frames `frames` of the block at element `base` of `cache`.
  void check(const std::vector<uint16_t>& cache, size_t base, bool with_bias, const std::vector<uint32_t>& frames,
             const char* what) const {
    int reported = 0;
    for (uint32_t s : frames)
      for (uint32_t o = 0; o < D; ++o) {
        const double want = expected(s, o, with_bias);
        // Column o goes to head o/64, at row s of that head's t_enc×64 block. For example, o = 64
        // and s = 1 land at base + (1500 + 1)*64.
        const double got = f16_to_f32(cache[base + (size_t(o / 64) * t_enc + s) * 64 + o % 64]);
        // The tolerance is 2e-3 because the cache stores half values, which cannot hold the double
        // reference exactly.
        if (std::fabs(got - want) > 2e-3 * std::max(1.0, std::fabs(want)) && reported++ < 5)
          ADD_FAILURE() << what << " frame " << s << " column " << o << ": " << got << ", expected " << want;
      }
  }
};

// Frames 63 and 64 sit on either side of a 64-frame tile edge. Frames 1495–1499 lie in the last,
// partial tile, which covers frames 1472–1499 of 1500.
const std::vector<uint32_t> kCheckedFrames = {0, 1, 63, 64, 700, 1495, 1496, 1497, 1498, 1499};

TEST_P(DecoderKernels, CrossKvVariantsFillTheHeadMajorCache) {
  // Two layers' worth of blocks; each variant fills layer 1's key block
  // (no bias) and value block (bias). Column 64 lands at the start of head 1.
  const uint32_t T = 1500, D = 192;
  CrossKv x(T, D);
  // For T = 1500 and D = 192, each block is 288000 elements.
  const size_t block = size_t(T) * D;  // elements per key or value block
  // Layer 0's key and value blocks come first, so layer 1's key block starts at element 2*block
  // and its value block at 3*block.
  const size_t layer1_k = 2 * block, layer1_v = 3 * block;
  gpu::Buffer e = r_.buffer(x.e), w = r_.buffer(x.w), bias = r_.buffer(x.bias);
  gpu::Buffer tiny = r_.zeros(2);  // a bias binding too short to be read

  {
    SCOPED_TRACE("cross_kv_tiled_gemm");
    // The buffer is four blocks of half values, two bytes each.
    gpu::Buffer cache = r_.zeros(4 * block * 2);
    // Each threadgroup covers 64 columns by 64 frames, giving a 3×24 grid for D = 192 and T =
    // 1500.
    const gpu::Size3 grid{(D + 63) / 64, (T + 63) / 64, 1};
    for (bool value : {false, true}) {
      CrossKvTiledParams p{T, D, D, D, D, D, value, D / 64, 64, T};
      // The cache is bound at a byte offset, which is twice the element offset.
      auto err = r_.run_kernel("decoder_gemv", "cross_kv_tiled_gemm", grid, {128, 1, 1},
                               {e, w, Arg(cache, (value ? layer1_v : layer1_k) * 2), value ? bias : tiny,
                                Arg::bytes(p)});
      ASSERT_FALSE(err) << *err;
    }
    auto got = KernelRunner::read<uint16_t>(cache);
    x.check(got, layer1_k, false, kCheckedFrames, "key");
    x.check(got, layer1_v, true, kCheckedFrames, "value");
    // Everything before layer 1's key block must still be zero, meaning layer 0's blocks were not
    // written.
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + layer1_k, [](uint16_t v) { return v == 0; }));
  }
  {
    SCOPED_TRACE("cross_kv_proj");
    gpu::Buffer cache = r_.zeros(4 * block * 2);
    for (bool value : {false, true}) {
      // The third field is the bias flag.
      CrossKvParams p{T, D, value, 0};
      // There is one threadgroup per frame. Weights come before e here, the reverse of the tiled
      // kernel's binding order.
      auto err = r_.run_kernel("decoder_gemv", "cross_kv_proj", {T, 1, 1}, {256, 1, 1},
                               {w, e, Arg(cache, (value ? layer1_v : layer1_k) * 2), value ? bias : tiny,
                                Arg::bytes(p)});
      ASSERT_FALSE(err) << *err;
    }
    auto got = KernelRunner::read<uint16_t>(cache);
    x.check(got, layer1_k, false, kCheckedFrames, "key");
    x.check(got, layer1_v, true, kCheckedFrames, "value");
  }
  {
    SCOPED_TRACE("cross_kv_proj_mega");
    // Weights and bias inside one buffer at byte offsets, as in the packed
    // weights; the table names both projections of layer 1.
    const uint32_t w_off = 64, b_off = w_off + D * D * 2;
    // The buffer holds 32 padding elements, then 36864 weights, then 192 bias values.
    std::vector<uint16_t> packed(w_off / 2 + D * D + D);
    std::copy(x.w.begin(), x.w.end(), packed.begin() + w_off / 2);
    std::copy(x.bias.begin(), x.bias.end(), packed.begin() + b_off / 2);
    // Each row gives the weight offset, bias offset, cache byte offset, bias flag and D. The key
    // row's bias flag is 0, so its bias offset of 0 is never used.
    const std::vector<ProjectionParams> table = {
        {w_off, 0, uint32_t(layer1_k * 2), 0, D, 0},
        {w_off, b_off, uint32_t(layer1_v * 2), 1, D, 0},
    };
    gpu::Buffer cache = r_.zeros(4 * block * 2), pk = r_.buffer(packed);
    // The third field, 2, matches the number of table rows.
    MegaCrossKvParams p{T, D, 2, 0};
    // Grid x covers the 1500 frames, and grid y selects one table row per slice.
    auto err = r_.run_kernel("decoder_gemv", "cross_kv_proj_mega", {T, 2, 1}, {256, 1, 1},
                             {pk, e, cache, pk, Arg::bytes(p), r_.buffer(table)});
    ASSERT_FALSE(err) << *err;
    auto got = KernelRunner::read<uint16_t>(cache);
    x.check(got, layer1_k, false, kCheckedFrames, "key");
    x.check(got, layer1_v, true, kCheckedFrames, "value");
  }
}

// ---- step kernels without tier code ------------------------------------------------

TEST(DecoderStepKernels, EmbedAddsTokenAndPositionRowsAndSkipsIdsBeyondTheVocabulary) {
  KernelRunner r;
  // The offsets count bytes. pos_off = 128 + 30*40*2 + 6 = 2534, which leaves a 6-byte gap after
  // the token table.
  const uint32_t D = 40, V = 30, P = 16, tok_off = 128, pos_off = tok_off + V * D * 2 + 6;
  auto packed = random_f16(pos_off / 2 + P * D, 1.0f, 20);
  gpu::Buffer pk = r.buffer(packed);
  // The test expects any token id at or beyond V (30) to leave hidden holding these values
  // unchanged.
  const std::vector<float> before(D, -3.25f);
  for (uint32_t token : {0u, 7u, 29u, 30u, 50258u}) {
    SCOPED_TRACE("token " + std::to_string(token));
    gpu::Buffer hidden = r.buffer(before);
    // The fields are token, position 5, D, V and the two byte offsets.
    DecoderEmbedParams p{token, 5, D, V, tok_off, pos_off, 0, 0};
    auto err = r.run_kernel("decoder_embed", "decoder_embed", {1, 1, 1}, {256, 1, 1}, {pk, hidden, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    auto got = KernelRunner::read<float>(hidden);
    for (uint32_t i = 0; i < D; ++i) {
      // For a valid token, the result replaces hidden rather than adding to it. The test expects
      // exact equality with the float sum of the two half rows.
      const float want = token >= V ? before[i]
                                    : f16_to_f32(packed[tok_off / 2 + token * D + i]) +
                                          f16_to_f32(packed[pos_off / 2 + 5 * D + i]);
      EXPECT_EQ(got[i], want) << "element " << i;
    }
  }
}

TEST(DecoderStepKernels, KvWritePutsKeyAndValueRowsInTheirLayerAndPosition) {
  KernelRunner r;
  // L is the number of layers and T the number of cached positions per layer.
  const uint32_t D = 24, L = 3, T = 10;
  auto k = random_f32(D, 1.0f, 21), v = random_f32(D, 1.0f, 22);
  gpu::Buffer cache = r.zeros(size_t(2) * L * T * D * 4);
  // The fields are D, position 4, layer 1, T and L.
  DecoderKvWriteParams p{D, 4, 1, T, L, 0, 0, 0};
  auto err = r.run_kernel("decoder_kv_write", "decoder_kv_write", {1, 1, 1}, {256, 1, 1},
                          {r.buffer(k), r.buffer(v), cache, Arg::bytes(p)});
  ASSERT_FALSE(err) << *err;
  auto got = KernelRunner::read<float>(cache);
  // With D = 24, L = 3 and T = 10, the key row starts at (10 + 4)*24 = 336 and the value row at
  // (40 + 4)*24 = 1056.
  const size_t key_at = (1 * T + 4) * D, value_at = ((L + 1) * T + 4) * D;
  // Every element outside the two rows must still be zero.
  for (size_t i = 0; i < got.size(); ++i) {
    if (i >= key_at && i < key_at + D) EXPECT_EQ(got[i], k[i - key_at]);
    else if (i >= value_at && i < value_at + D) EXPECT_EQ(got[i], v[i - value_at]);
    else EXPECT_EQ(got[i], 0.0f) << "element " << i;
  }
}

TEST(DecoderStepKernels, FinalLayerNormNormalisesHiddenInPlace) {
  KernelRunner r;
  // The offsets count bytes. The bias starts at 1000 + 1280*2 = 3560, right after the scale.
  const uint32_t D = 1280, w_off = 1000, b_off = w_off + D * 2;
  auto packed = random_f16(b_off / 2 + D, 1.0f, 23);
  auto hidden = random_f32(D, 4.0f, 24);
  gpu::Buffer h = r.buffer(hidden);
  DecoderFinalLNParams p{D, w_off, b_off, 0};
  // One threadgroup normalises the whole row in place in the first binding.
  auto err = r.run_kernel("decoder_final_ln", "decoder_final_ln", {1, 1, 1}, {256, 1, 1},
                          {h, r.buffer(packed), Arg::bytes(p)});
  ASSERT_FALSE(err) << *err;
  auto want = layer_norm(hidden, &packed[w_off / 2], &packed[b_off / 2]);
  expect_close(KernelRunner::read<float>(h), std::vector<double>(want.begin(), want.end()), 1e-4, "hidden");
}

// The GPU's reduction, written out literally: 256 slots, then the tree.
uint32_t argmax_reference(const std::vector<float>& logits, uint32_t prev, uint32_t ts_begin) {
  float best[256];
  uint32_t idx[256];
  // Slot t scans ids t, t+256, and so on. It takes a candidate only if it is strictly greater, so
  // on a tie within the slot the smaller id wins. A NaN never compares greater, so it is never
  // taken.
  for (uint32_t t = 0; t < 256; ++t) {
    best[t] = -kInf, idx[t] = 0;
    for (uint32_t v = t; v < logits.size(); v += 256) {
      // Ids at or above ts_begin and the previous token are treated as -∞, so they cannot win.
      float c = v < ts_begin ? logits[v] : -kInf;
      if (v == prev) c = -kInf;
      if (c > best[t]) best[t] = c, idx[t] = v;
    }
  }
  // Slot t absorbs slot t + stride only if that slot is strictly greater. On equal values the
  // lower slot wins, even when it holds the larger id.
  for (uint32_t stride = 128; stride >= 1; stride /= 2)
    for (uint32_t t = 0; t < stride; ++t)
      if (best[t + stride] > best[t]) best[t] = best[t + stride], idx[t] = idx[t + stride];
  // If no candidate beat -∞, idx[0] is still 0.
  return idx[0];
}

uint32_t run_argmax(KernelRunner& r, const std::vector<float>& logits, uint32_t prev, uint32_t ts_begin) {
  // The result buffer starts nonzero, so the cases expecting 0 pass only if the kernel actually
  // writes the result.
  gpu::Buffer result = r.buffer(std::vector<uint32_t>{0xdeadbeef});
  DecoderArgmaxParams p{uint32_t(logits.size()), prev, ts_begin, 0};
  auto err = r.run_kernel("decoder_argmax", "decoder_argmax", {1, 1, 1}, {256, 1, 1},
                          {r.buffer(logits), result, Arg::bytes(p)});
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros need a function returning void.
  EXPECT_FALSE(err) << *err;
  return KernelRunner::read<uint32_t>(result)[0];
}

TEST(DecoderStepKernels, ArgmaxTieRuleAndExclusions) {
  KernelRunner r;
  // All ids from 50364 up to V-1 are excluded as timestamps.
  const uint32_t V = 51865, ts = 50364;
  std::vector<float> flat(V, 0.0f);
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, float>> set;
    uint32_t prev, want;
  };
  const Case cases[] = {
      // Slot 44 (300 mod 256) is below slot 50.
      {"maximum at 300, equal at 50", {{300, 5.0f}, {50, 5.0f}}, 0, 300},
      {"same slot: the smaller id", {{300, 5.0f}, {44, 5.0f}}, 0, 44},
      {"the fed token is never chosen", {{300, 5.0f}, {301, 4.0f}}, 300, 301},
      {"timestamps are never chosen", {{50364, 9.0f}, {51000, 9.0f}, {7, 1.0f}}, 0, 7},
      {"a NaN never wins", {{10, std::nanf("")}, {11, 2.0f}}, 0, 11},
      {"the last id below the timestamps", {{ts - 1, 1.0f}}, 0, ts - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto logits = flat;
    for (auto [id, v] : c.set) logits[id] = v;
    const uint32_t got = run_argmax(r, logits, c.prev, ts);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got, argmax_reference(logits, c.prev, ts));
  }
  // Everything −∞ (or excluded) gives 0.
  EXPECT_EQ(run_argmax(r, std::vector<float>(V, -kInf), 5, ts), 0u);
  std::vector<float> one(V, -kInf);
  one[123] = 1.0f;
  // The only finite logit belongs to the previous token, so every candidate is -∞ and the result
  // is 0.
  EXPECT_EQ(run_argmax(r, one, 123, ts), 0u);
  // ts_begin = 100 excludes id 123, so again nothing beats -∞.
  EXPECT_EQ(run_argmax(r, one, 0, 100), 0u);
}

TEST(DecoderStepKernels, ArgmaxAgreesWithTheReductionOnManyTies) {
  // Logits from a handful of values: every maximum is tied many times.
  KernelRunner r;
  std::mt19937 rng(25);
  // These widths cover a vocabulary of 255, which leaves one slot empty, and a vocabulary of 1,
  // which leaves all slots but slot 0 empty.
  for (uint32_t V : {51865u, 51866u, 300u, 255u, 1u}) {
    for (int round = 0; round < 5; ++round) {
      // Logits take 4 to 8 distinct levels, so the maximum is shared by many ids spread over many
      // slots.
      std::uniform_int_distribution<int> level(0, 3 + round);
      std::vector<float> logits(V);
      for (auto& x : logits) x = float(level(rng));
      // prev can equal V, which excludes no id. Vocabularies of 1000 or less get ts = V, so no id
      // is excluded as a timestamp.
      const uint32_t prev = rng() % (V + 1), ts = V > 1000 ? V - 1000 : V;
      EXPECT_EQ(run_argmax(r, logits, prev, ts), argmax_reference(logits, prev, ts)) << "V " << V;
    }
  }
}

// ---- refusals: dispatches outside a kernel's limits fail, touching nothing ----------

TEST(DecoderStepKernels, DispatchesOutsideTheLimitsFail) {
  KernelRunner r;
  // The 64 MiB buffer is large enough that, in most cases, only the parameter values are out of
  // range.
  gpu::Buffer big = r.zeros(size_t(64) << 20);
  struct Refusal {
    const char *library, *kernel;
    std::vector<Arg> args;
    gpu::Size3 grid;
    uint32_t threads;
  };
  // Each case is expected to return an error. The widths 5122 and 1282 are just past the 5120 and
  // 1280 used in the passing tests. t_enc = 1501 is one past 1500, and dk = 128 is twice the 64
  // used above.
  const std::vector<Refusal> cases = {
      {"decoder_gemv", "decoder_gemv", {big, big, big, big, Arg::bytes(DecoderGemvParams{4, 7, 0, 0})}, {10, 1, 1}, 256},
      {"decoder_gemv", "decoder_gemv", {big, big, big, big, Arg::bytes(DecoderGemvParams{4, 5122, 0, 0})}, {10, 1, 1}, 256},
      {"decoder_ln_gemv", "decoder_ln_gemv",
       {big, big, big, big, big, big, Arg::bytes(DecoderLnGemvParams{4, 1282, 1, 0})}, {10, 1, 1}, 256},
      {"decoder_qkv_gemv", "decoder_qkv_gemv",
       {big, big, big, big, big, Arg::bytes(DecoderQkvBatchParams{4, 1282, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
       {10, 1, 1}, 256},
      {"decoder_sa_heads", "decoder_sa_heads", {big, big, big, Arg::bytes(DecoderSAHeadsParams{64, 1, 64, 448, 0, 500, 1, 0})},
       {1, 1, 1}, 256},
      {"decoder_ca_heads", "decoder_ca_heads", {big, big, big, Arg::bytes(DecoderCAHeadsParams{64, 1, 64, 1501, 0, 1, 0, 0})},
       {1, 1, 1}, 256},
      {"decoder_ca_heads", "decoder_ca_heads", {big, big, big, Arg::bytes(DecoderCAHeadsParams{128, 1, 128, 10, 0, 1, 0, 0})},
       {1, 1, 1}, 256},
      {"decoder_vocab_proj", "decoder_vocab_proj", {big, big, big, Arg::bytes(DecoderVocabParams{1282, 10, 0, 0})},
       {1, 1, 1}, 256},
      {"decoder_final_ln", "decoder_final_ln", {big, big, Arg::bytes(DecoderFinalLNParams{1282, 0, 0, 0})}, {1, 1, 1}, 256},
      {"decoder_gemv", "cross_kv_tiled_gemm",
       {big, big, big, big, Arg::bytes(CrossKvTiledParams{1500, 64, 48, 48, 48, 64, 0, 1, 64, 1500})}, {1, 24, 1}, 128},
      {"decoder_gemv", "cross_kv_proj", {big, big, big, big, Arg::bytes(CrossKvParams{10, 1282, 0, 0})}, {10, 1, 1}, 256},
      // Short buffers: a GEMV whose weight would pass the buffer's end.
      {"decoder_gemv", "decoder_gemv",
       {r.zeros(100), big, big, big, Arg::bytes(DecoderGemvParams{8, 8, 0, 0})}, {10, 1, 1}, 256},
      {"decoder_embed", "decoder_embed", {r.zeros(100), big, Arg::bytes(DecoderEmbedParams{2, 0, 32, 10, 0, 0, 0, 0})},
       {1, 1, 1}, 256},
      {"decoder_argmax", "decoder_argmax", {r.zeros(100), big, Arg::bytes(DecoderArgmaxParams{26, 0, 26, 0})},
       {1, 1, 1}, 256},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.kernel);
    auto err = r.run_kernel(c.library, c.kernel, c.grid, {c.threads, 1, 1}, c.args);
    // Only the presence of an error is checked, not its text.
    EXPECT_TRUE(err.has_value());
  }
}

}  // namespace
}  // namespace qbt
