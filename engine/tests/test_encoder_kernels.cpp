// The "whisper_encoder" kernels against a scalar reference that follows the
// per-frame definitions: frame layer norms, input-major projections, the
// online softmax with its l > 1e-9 rule, the sigmoid GELU, and f16 at every
// storage point (key/value scratch, the feed-forward vector of the separate
// kernel, the hidden state).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "support/f16.hpp"

namespace qbt {
namespace {

// Library name for every kernel these tests load.
constexpr const char* kLib = "whisper_encoder";

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using support::f16_to_f32;
using support::f32_to_f16;
using H = std::vector<uint16_t>;

// Passed to each kernel as raw bytes, so the field order and the three zero padding words, which
// make a 32-byte record, must match what the kernels read. Aggregate initialisers below set the
// first four fields and leave the rest zero.
struct LayerParams {
  uint32_t d_model, d_ff, seq_len, n_heads, layer_idx, pad0, pad1, pad2;
};

// Values are uniform in [offset - scale, offset + scale] and rounded to f16. The generator is
// shared, so the order of calls decides every value a test sees.
H random_f16(size_t n, float scale, std::mt19937& rng, float offset = 0.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  H v(n);
  for (auto& x : v) x = f32_to_f16(offset + u(rng));
  return v;
}

// Widens an f16 unit to double for the reference arithmetic.
double h(uint16_t v) { return f16_to_f32(v); }

// One block's weights in the layouts the kernels read.
struct Block {
  H ln1_w, ln1_b, wq, bq, wk, wv, bv, wo, bo, ln2_w, ln2_b, w1, b1, w2, b2;
  // Matrices are stored input-major: wq[i * d + o] maps input i to output o, w1 is d by ff and w2
  // is ff by d. Norm weights are centred on 1, and the small scales keep activations well inside
  // f16 range.
  Block(uint32_t d, uint32_t ff, std::mt19937& rng)
      : ln1_w(random_f16(d, 0.2f, rng, 1.0f)), ln1_b(random_f16(d, 0.2f, rng)), wq(random_f16(d * d, 0.3f, rng)),
        bq(random_f16(d, 0.2f, rng)), wk(random_f16(d * d, 0.3f, rng)), wv(random_f16(d * d, 0.2f, rng)),
        bv(random_f16(d, 0.2f, rng)), wo(random_f16(d * d, 0.1f, rng)), bo(random_f16(d, 0.2f, rng)),
        ln2_w(random_f16(d, 0.2f, rng, 1.0f)), ln2_b(random_f16(d, 0.2f, rng)), w1(random_f16(d * ff, 0.1f, rng)),
        b1(random_f16(ff, 0.2f, rng)), w2(random_f16(ff * d, 0.05f, rng)), b2(random_f16(d, 0.2f, rng)) {}
};

// Population variance with epsilon 1e-5, computed in double.
std::vector<double> layer_norm(const std::vector<double>& x, const H& w, const H& b) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= x.size();
  for (double v : x) var += (v - mean) * (v - mean);
  var /= x.size();
  double r = 1 / std::sqrt(var + 1e-5);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * r * h(w[i]) + h(b[i]);
  return y;
}

// Frame t of a [frames][d] matrix.
std::vector<double> row(const H& m, size_t t, size_t d) {
  std::vector<double> r(d);
  for (size_t i = 0; i < d; ++i) r[i] = h(m[t * d + i]);
  return r;
}

// y[o] = bias[o] + sum_i x[i] W[i][o] (bias may be empty).
std::vector<double> project(const std::vector<double>& x, const H& w, const H& bias, size_t out) {
  std::vector<double> y(out);
  for (size_t o = 0; o < out; ++o) y[o] = bias.empty() ? 0.0 : h(bias[o]);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t o = 0; o < out; ++o) y[o] += x[i] * h(w[i * out + o]);
  return y;
}

// The scratch interleaves each frame's key and value: frame t's key starts at t * 2d and its value
// at t * 2d + d. Keys have no bias. Both are rounded to f16 as the kernel stores them.
H reference_kv(const LayerParams& p, const H& hidden, const Block& b) {
  H kv(2ull * p.seq_len * p.d_model);
  for (size_t t = 0; t < p.seq_len; ++t) {
    auto xn = layer_norm(row(hidden, t, p.d_model), b.ln1_w, b.ln1_b);
    auto k = project(xn, b.wk, {}, p.d_model), v = project(xn, b.wv, b.bv, p.d_model);
    for (size_t c = 0; c < p.d_model; ++c) {
      kv[t * 2 * p.d_model + c] = f32_to_f16(float(k[c]));
      kv[t * 2 * p.d_model + p.d_model + c] = f32_to_f16(float(v[c]));
    }
  }
  return kv;
}

// The online softmax exactly as defined, one lane pair at a time.
std::vector<double> attention(const LayerParams& p, const std::vector<double>& q, const H& kv) {
  const size_t d = p.d_model;
  std::vector<double> out(d);
  for (size_t hd = 0; hd < p.n_heads; ++hd) {
    for (size_t dim = hd * 64; dim < hd * 64 + 64; ++dim) {
      double m = -INFINITY, l = 0, a = 0;
      for (size_t u = 0; u < p.seq_len; ++u) {
        double score = 0;
        for (size_t j = hd * 64; j < hd * 64 + 64; ++j) score += q[j] * h(kv[u * 2 * d + j]);
        score *= 0.125;
        double v = h(kv[u * 2 * d + d + dim]);
        // m is the running maximum, l the sum of weights and a the weighted value sum. A new
        // maximum rescales both by exp(m - score) and enters with weight 1. On the first frame
        // exp(-inf) is 0, so l becomes 1 and a becomes v.
        if (score < m) {
          double e = std::exp(score - m);
          l += e;
          a += e * v;
        } else {
          double e = std::exp(m - score);
          l = l * e + 1;
          a = a * e + v;
          m = score;
        }
      }
      // l is at least 1 once any frame has been seen, so the fallback applies only with no frames,
      // where a is 0.
      out[dim] = l > 1e-9 ? a / l : a;
    }
  }
  return out;
}

// Sigmoid GELU: x * sigmoid(1.702 x).
double gelu_sigmoid(double x) { return x / (1 + std::exp(-1.702 * x)); }

// round_act rounds each activation to f16 as the separate feed-forward kernel stores it; the fused
// reference passes false and keeps them in double.
std::vector<double> ffn(const LayerParams& p, const std::vector<double>& xn, const Block& b, bool round_act) {
  auto act = project(xn, b.w1, b.b1, p.d_ff);
  for (auto& v : act) v = round_act ? h(f32_to_f16(float(gelu_sigmoid(v)))) : gelu_sigmoid(v);
  return project(act, b.w2, b.b2, p.d_model);
}

// Residual update: the frame plus the out-projection of attention, rounded to f16. kv is the
// kernel's own scratch, so this check does not depend on how kv_proj rounded.
H reference_attn(const LayerParams& p, const H& hidden, const Block& b, const H& kv) {
  H out = hidden;
  for (size_t t = 0; t < p.seq_len; ++t) {
    auto x = row(hidden, t, p.d_model);
    auto q = project(layer_norm(x, b.ln1_w, b.ln1_b), b.wq, b.bq, p.d_model);
    auto o = project(attention(p, q, kv), b.wo, b.bo, p.d_model);
    for (size_t c = 0; c < p.d_model; ++c) out[t * p.d_model + c] = f32_to_f16(float(x[c] + o[c]));
  }
  return out;
}

H reference_ffn(const LayerParams& p, const H& hidden, const Block& b) {
  H out = hidden;
  for (size_t t = 0; t < p.seq_len; ++t) {
    auto x = row(hidden, t, p.d_model);
    auto f = ffn(p, layer_norm(x, b.ln2_w, b.ln2_b), b, true);
    for (size_t c = 0; c < p.d_model; ++c) out[t * p.d_model + c] = f32_to_f16(float(x[c] + f[c]));
  }
  return out;
}

// Unlike running the two stages separately, the hidden state stays in double between attention and
// feed-forward, with unrounded activations, and is rounded only once at the end.
H reference_attn_ffn(const LayerParams& p, const H& hidden, const Block& b, const H& kv) {
  H out = hidden;
  for (size_t t = 0; t < p.seq_len; ++t) {
    auto x = row(hidden, t, p.d_model);
    auto q = project(layer_norm(x, b.ln1_w, b.ln1_b), b.wq, b.bq, p.d_model);
    auto o = project(attention(p, q, kv), b.wo, b.bo, p.d_model);
    for (size_t c = 0; c < p.d_model; ++c) x[c] += o[c];
    auto f = ffn(p, layer_norm(x, b.ln2_w, b.ln2_b), b, false);
    for (size_t c = 0; c < p.d_model; ++c) out[t * p.d_model + c] = f32_to_f16(float(x[c] + f[c]));
  }
  return out;
}

// Tolerance is 2e-3 absolute plus 2e-3 relative, e.g. 0.022 for a value of 10; the first element
// out of tolerance stops the check.
void expect_close(const H& got, const H& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(h(got[i]), h(want[i]), 2e-3 + 2e-3 * std::fabs(h(want[i]))) << what << " element " << i;
}

class EncoderKernels : public ::testing::TestWithParam<std::string> {};

// kv_proj, attn and ffn in their order, each against the reference from the
// same input; the fused block against its own reference.
TEST_P(EncoderKernels, BlockKernelsMatchTheReference) {
  // Each parameter names a kernel tier, selected for the duration of the test.
  qbt::fixtures::ScopedIsa isa(GetParam());
  // 64 KiB of threadgroup memory lets the fused kernel's pipeline be built; the default device
  // used in EncoderLimits refuses it.
  KernelRunner k(gpu::DeviceOptions{.threads = 4, .max_threadgroup_memory = 65536});
  std::mt19937 rng(5);
  // Each case keeps d_model equal to n_heads * 64: 2 * 64, 20 * 64 and 1 * 64.
  LayerParams cases[] = {
      {128, 512, 50, 2},   // several blocks per call, two heads
      {1280, 64, 9, 20},   // 20 heads: more heads than simdgroups
      {64, 256, 1, 1},     // one frame: attention returns its value row
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(testing::Message() << "d " << p.d_model << " heads " << p.n_heads << " seq " << p.seq_len);
    Block b(p.d_model, p.d_ff, rng);
    const H hidden = random_f16(size_t(p.seq_len) * p.d_model, 1.5f, rng);
    auto w = [&](const H& v) { return k.buffer(v); };
    auto hid = w(hidden);
    // Buffer lengths are in bytes: 4 bytes per frame and channel hold the key and value f16 units.
    auto kv = k.zeros(4ull * p.seq_len * p.d_model);
    // Five threadgroups more than frames: exact buffers prove they touch nothing.
    const gpu::Size3 grid{p.seq_len + 5, 1, 1}, tg{256, 1, 1};
    auto err = k.run_kernel(kLib, "whisper_encoder_kv_proj", grid, tg,
                            {hid, w(b.ln1_w), w(b.ln1_b), w(b.wk), w(b.wv), w(b.bv), kv, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    auto kv_got = KernelRunner::read<uint16_t>(kv);
    // The kernel's kv output is kept and fed to the later references, so each stage is compared
    // from the same input the kernel used.
    expect_close(kv_got, reference_kv(p, hidden, b), "kv_proj");

    // attn updates hid in place, so its output becomes the feed-forward stage's input.
    err = k.run_kernel(kLib, "whisper_encoder_attn", grid, tg,
                       {hid, w(b.ln1_w), w(b.ln1_b), w(b.wq), w(b.bq), w(b.wo), w(b.bo), kv, Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    auto after_attn = KernelRunner::read<uint16_t>(hid);
    expect_close(after_attn, reference_attn(p, hidden, b, kv_got), "attn");

    err = k.run_kernel(kLib, "whisper_encoder_ffn", grid, tg,
                       {hid, w(b.ln2_w), w(b.ln2_b), w(b.w1), w(b.b1), w(b.w2), w(b.b2), Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    expect_close(KernelRunner::read<uint16_t>(hid), reference_ffn(p, after_attn, b), "ffn");

    // The fused kernel starts from a fresh copy of the original hidden state.
    auto fused = w(hidden);
    err = k.run_kernel(kLib, "whisper_encoder_attn_ffn", grid, tg,
                       {fused, w(b.ln1_w), w(b.ln1_b), w(b.wq), w(b.bq), w(b.wo), w(b.bo), kv, w(b.ln2_w),
                        w(b.ln2_b), w(b.w1), w(b.b1), w(b.w2), w(b.b2), Arg::bytes(p)});
    ASSERT_FALSE(err) << *err;
    expect_close(KernelRunner::read<uint16_t>(fused), reference_attn_ffn(p, hidden, b, kv_got), "attn_ffn");
  }
}

TEST_P(EncoderKernels, InitAddsInHalfPrecisionAndFinalNormNormalises) {
  qbt::fixtures::ScopedIsa isa(GetParam());
  KernelRunner k(3u);
  std::mt19937 rng(9);
  // d_model 384, 37 frames, 6 heads; d_ff is not used by these two kernels.
  LayerParams p{384, 0, 37, 6};
  H stem = random_f16(37 * 384, 4.0f, rng), pos = random_f16(37 * 384, 1.0f, rng);
  auto hid = k.zeros(2 * stem.size());
  // 40 threadgroups for 37 frames: the extra ones must leave the buffer untouched.
  ASSERT_FALSE(k.run_kernel(kLib, "whisper_encoder_init", {40, 1, 1}, {256, 1, 1},
                            {hid, k.buffer(stem), k.buffer(pos), Arg::bytes(p)}));
  auto sum = KernelRunner::read<uint16_t>(hid);
  for (size_t i = 0; i < stem.size(); ++i)
    ASSERT_EQ(sum[i], f32_to_f16(f16_to_f32(stem[i]) + f16_to_f32(pos[i]))) << i;

  H w = random_f16(384, 0.3f, rng, 1.0f), b = random_f16(384, 0.3f, rng);
  auto out = k.zeros(2 * stem.size());
  // One threadgroup per frame, writing into a separate output buffer.
  ASSERT_FALSE(k.run_kernel(kLib, "whisper_encoder_final_ln", {37, 1, 1}, {256, 1, 1},
                            {hid, out, k.buffer(w), k.buffer(b), Arg::bytes(p)}));
  H want(sum.size());
  for (size_t t = 0; t < 37; ++t) {
    auto y = layer_norm(row(sum, t, 384), w, b);
    for (size_t c = 0; c < 384; ++c) want[t * 384 + c] = f32_to_f16(float(y[c]));
  }
  expect_close(KernelRunner::read<uint16_t>(out), want, "final_ln");
}

INSTANTIATE_TEST_SUITE_P(Tiers, EncoderKernels, ::testing::ValuesIn(qbt::fixtures::kernel_tiers()), qbt::fixtures::TierName());

TEST(EncoderAttention, EqualScoresGiveTheMeanOfTheValues) {
  KernelRunner k(2u);
  std::mt19937 rng(2);
  const uint32_t d = 128, t = 33;
  // Two heads of 64 over 33 frames.
  LayerParams p{d, 0, t, 2};
  // Every key the same: every score of a query is equal.
  H kv(2ull * t * d);
  H key = random_f16(d, 1.0f, rng), values = random_f16(size_t(t) * d, 2.0f, rng);
  for (size_t u = 0; u < t; ++u)
    for (size_t c = 0; c < d; ++c) {
      kv[u * 2 * d + c] = key[c];
      kv[u * 2 * d + d + c] = values[u * d + c];
    }
  // Zero hidden rows with norm weight 1 and bias 0 give a zero normed row, so the query is its
  // zero bias. The identity out-projection with zero bias then passes the attention through
  // unchanged.
  H identity(d * d, 0), zeros(d, 0), ones(d, f32_to_f16(1.0f));
  for (size_t i = 0; i < d; ++i) identity[i * d + i] = f32_to_f16(1.0f);
  auto hid = k.zeros(2ull * t * d);  // hidden 0: the output is the attention itself
  auto wq = random_f16(d * d, 0.2f, rng);
  ASSERT_FALSE(k.run_kernel(kLib, "whisper_encoder_attn", {t, 1, 1}, {256, 1, 1},
                            {hid, k.buffer(ones), k.buffer(zeros), k.buffer(wq), k.buffer(zeros),
                             k.buffer(identity), k.buffer(zeros), k.buffer(kv), Arg::bytes(p)}));
  auto got = KernelRunner::read<uint16_t>(hid);
  for (size_t c = 0; c < d; ++c) {
    double mean = 0;
    for (size_t u = 0; u < t; ++u) mean += h(values[u * d + c]);
    mean /= t;
    // Equal scores weight every frame equally, so each output channel is the plain mean of that
    // channel's values.
    for (size_t f = 0; f < t; ++f) ASSERT_NEAR(h(got[f * d + c]), mean, 2e-3) << f << " " << c;
  }
}

TEST(EncoderLimits, FusedBlockNeedsMoreThreadgroupMemoryAndBadShapesAreRefused) {
  KernelRunner k(2u);
  // Without extra threadgroup memory only the fused kernel's pipeline cannot be built.
  EXPECT_FALSE(k.pipeline(kLib, "whisper_encoder_attn_ffn"));
  for (const char* name : {"whisper_encoder_init", "whisper_encoder_kv_proj", "whisper_encoder_attn",
                           "whisper_encoder_ffn", "whisper_encoder_final_ln"})
    EXPECT_TRUE(k.pipeline(kLib, name)) << name;

  const uint32_t d = 128, t = 10;
  // Lengths in bytes: a d-vector, a d-by-d matrix, t hidden frames and t key/value frame pairs.
  auto vec = k.zeros(2 * d), mat = k.zeros(2 * d * d), hid = k.zeros(2 * d * t), kv = k.zeros(4 * d * t);
  auto attn = [&](LayerParams p, gpu::Buffer scratch) {
    return k.run_kernel(kLib, "whisper_encoder_attn", {t, 1, 1}, {256, 1, 1},
                        {hid, vec, vec, mat, vec, mat, vec, scratch, Arg::bytes(p)});
  };
  // Two heads of 64 match d_model 128, so this call is accepted.
  EXPECT_FALSE(attn({d, 0, t, 2}, kv));
  auto e = attn({d, 0, t, 3}, kv);  // three heads of 64 are not 128 wide
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("n_heads"), std::string::npos) << *e;
  // 21 heads * 64 = 1344 is consistent, but wider than the kernel accepts.
  EXPECT_TRUE(attn({1344, 0, t, 21}, kv));  // wider than the frame arrays
  // One key frame short: attention reads every frame's keys.
  e = attn({d, 0, t, 2}, k.zeros(4 * d * t - 2));
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("buffer index 7"), std::string::npos) << *e;
  // Fewer threadgroups than frames still need every key frame, and the
  // hidden rows of the threadgroups that run.
  e = k.run_kernel(kLib, "whisper_encoder_attn", {3, 1, 1}, {256, 1, 1},
                   {k.zeros(2 * d * 3), vec, vec, mat, vec, mat, vec, kv, Arg::bytes(LayerParams{d, 0, t, 2})});
  EXPECT_FALSE(e) << *e;
  // The widest model over the longest sequence fits the working memory.
  LayerParams widest{1280, 5120, 1500, 20};
  auto wvec = k.zeros(2 * 1280), wmat = k.zeros(2 * 1280 * 1280);
  e = k.run_kernel(kLib, "whisper_encoder_attn", {1, 1, 1}, {256, 1, 1},
                   {k.zeros(2 * 1280), wvec, wvec, wmat, wvec, wmat, wvec, k.zeros(4ull * 1280 * 1500),
                    Arg::bytes(widest)});
  EXPECT_FALSE(e) << *e;
  // d_ff 5122 is refused with a message naming d_ff.
  e = k.run_kernel(kLib, "whisper_encoder_ffn", {t, 1, 1}, {256, 1, 1},
                   {hid, vec, vec, mat, vec, mat, vec, Arg::bytes(LayerParams{d, 5122, t, 2})});
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("d_ff"), std::string::npos) << *e;
}

}  // namespace
}  // namespace qbt

namespace qbt {
namespace {

// Records with extreme values (as a corrupt host could write) are refused
// before anything runs; a grid with more than one row runs each frame once.
TEST(EncoderLimits, HostileRecordsAreRefusedAndExtraGridRowsRepeatNothing) {
  KernelRunner k(gpu::DeviceOptions{.threads = 2, .max_threadgroup_memory = 65536});
  auto small = k.zeros(4096);
  // Largest 32-bit value; the cases use it or one less in a single field.
  const uint32_t huge = 0xffffffffu;
  struct Case {
    const char* kernel;
    int bindings;
    LayerParams p;
  } cases[] = {
      {"whisper_encoder_init", 3, {huge - 1, 0, 4, 1}},
      {"whisper_encoder_final_ln", 4, {huge, 0, 4, 1}},
      {"whisper_encoder_kv_proj", 7, {huge - 1, 0, 4, 1}},
      {"whisper_encoder_attn", 8, {64, 0, huge, 1}},
      {"whisper_encoder_attn", 8, {64, 0, 4, huge}},
      {"whisper_encoder_ffn", 7, {64, huge, 4, 1}},
      {"whisper_encoder_attn_ffn", 14, {64, 256, huge, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Arg> args(c.bindings, Arg(small));
    args.push_back(Arg::bytes(c.p));
    auto e = k.run_kernel(kLib, c.kernel, {4, 1, 1}, {256, 1, 1}, args);
    // Each call must return an error rather than run.
    EXPECT_TRUE(e) << c.kernel;
  }

  std::mt19937 rng(8);
  LayerParams p{64, 128, 5, 1};
  Block b(64, 128, rng);
  H hidden = random_f16(5 * 64, 1.0f, rng);
  auto once = k.buffer(hidden), thrice = k.buffer(hidden);
  auto w = [&](const H& v) { return k.buffer(v); };
  std::vector<Arg> rest = {w(b.ln2_w), w(b.ln2_b), w(b.w1), w(b.b1), w(b.w2), w(b.b2), Arg::bytes(p)};
  std::vector<Arg> a1 = {once}, a3 = {thrice};
  a1.insert(a1.end(), rest.begin(), rest.end());
  a3.insert(a3.end(), rest.begin(), rest.end());
  ASSERT_FALSE(k.run_kernel(kLib, "whisper_encoder_ffn", {5, 1, 1}, {256, 1, 1}, a1));
  // A grid three rows tall must give the same result as one row; applying the residual update once
  // per row would add the feed-forward output three times.
  ASSERT_FALSE(k.run_kernel(kLib, "whisper_encoder_ffn", {5, 3, 1}, {256, 1, 1}, a3));
  EXPECT_EQ(KernelRunner::read<uint16_t>(thrice), KernelRunner::read<uint16_t>(once));
}

}  // namespace
}  // namespace qbt
