// The library "whisper_tiled_gemm" on the compute device: every GEMM member
// against a scalar reference product with the shared epilogue, on shapes that
// reach the M, N and K edges; the members' preconditions refused by their
// extent checks; layernorm_f16 against a two-pass reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "gpu/embedded.hpp"
#include "weights/f16.hpp"
#include "weights/q4.hpp"

namespace qbt {
namespace {

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using weights::f16_to_f32;
using weights::f32_to_f16;

constexpr const char* kLib = "whisper_tiled_gemm";

struct Params {
  uint32_t M, N, K, lda, ldb, ldc, apply_gelu, apply_bias, apply_residual, _pad0;
};

enum class Kind { Plain, Q4, LayerNorm };

struct Member {
  const char* name;
  uint32_t tile_h, tile_w;
  Kind kind;
};

const Member kMembers[] = {
    {"tiled_gemm_f16", 64, 64, Kind::Plain},           {"tiled_gemm_f16_bk16", 64, 64, Kind::Plain},
    {"tiled_gemm_coop_f16", 64, 64, Kind::Plain},      {"tiled_gemm_big_f16", 64, 64, Kind::Plain},
    {"tiled_gemm_direct_f16", 64, 64, Kind::Plain},    {"tiled_gemm_hybrid_f16", 32, 32, Kind::Plain},
    {"tiled_gemm_doublebuf_f16", 32, 32, Kind::Plain}, {"tiled_gemm_q4_bk16", 64, 64, Kind::Q4},
    {"encoder_gemm_reduced_occ", 64, 64, Kind::Plain}, {"fused_ln_gemm_f16", 32, 32, Kind::LayerNorm},
};

std::vector<uint16_t> random_f16(size_t n, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_f16(u(rng));
  return v;
}

double gelu_clamped(double v) {
  const double t = std::min(0.797884583 * (v + 0.0447149985 * v * v * v), 10.0);
  return 0.5 * v * (1.0 + std::tanh(t));
}

// One product with its inputs, expected values and the kernel's output.
struct Gemm {
  Params p{};
  std::vector<uint16_t> a, b, bias, c0, ln_scale, ln_bias;
  std::vector<uint8_t> q4_codes, q4_scales;
  bool residual_is_c = true;

  Gemm(const Member& m, uint32_t M, uint32_t N, uint32_t K, bool flags, uint32_t seed) {
    p = {M, N, K, K, K, N, flags, flags, flags, 0};
    a = random_f16(size_t(M) * K + 8, 1.0f, seed);
    b = random_f16(size_t(N) * K + 8, 1.0f / std::sqrt(float(std::max(K, 1u))), seed + 1);
    bias = random_f16(N, 1.0f, seed + 2);
    c0 = random_f16(size_t(M) * N, 1.0f, seed + 3);  // the old C: the in-place residual
    if (m.kind == Kind::Q4) {
      auto packed = weights::quantize_q4(
          std::span(reinterpret_cast<const uint8_t*>(b.data()), size_t(N) * K * 2), N, K);
      EXPECT_TRUE(packed.has_value());
      q4_codes = packed->codes;
      q4_scales = packed->scales;
    }
    if (m.kind == Kind::LayerNorm) {
      ln_scale = random_f16(K, 1.0f, seed + 4);
      ln_bias = random_f16(K, 0.5f, seed + 5);
    }
  }

  // Bᵀ[n][k] as the kernel sees it (dequantised for the 4-bit member).
  double b_at(const Member& m, uint32_t n, uint32_t k) const {
    if (m.kind != Kind::Q4) return f16_to_f32(b[size_t(n) * p.ldb + k]);
    const uint8_t byte = q4_codes[size_t(n) * (p.K / 2) + k / 2];
    const int code = (k & 1) ? byte >> 4 : byte & 0xf;
    const uint16_t s = uint16_t(q4_scales[2 * (size_t(n) * (p.K / 32) + k / 32)] |
                                q4_scales[2 * (size_t(n) * (p.K / 32) + k / 32) + 1] << 8);
    return f16_to_f32(f32_to_f16(float(code - 8) * f16_to_f32(s)));
  }

  // Row m of A as the product sees it (layer-normalised in one pass for the
  // fused member, rounded to f16 as its staging would).
  std::vector<double> a_row(const Member& m, uint32_t row) const {
    std::vector<double> x(p.K);
    for (uint32_t k = 0; k < p.K; ++k) x[k] = f16_to_f32(a[size_t(row) * p.lda + k]);
    if (m.kind != Kind::LayerNorm) return x;
    double sum = 0, sq = 0;
    for (double v : x) sum += v, sq += v * v;
    const double mean = sum / p.K, inv = 1.0 / std::sqrt(sq / p.K + 1e-5 - mean * mean);
    for (uint32_t k = 0; k < p.K; ++k)
      x[k] = f16_to_f32(f32_to_f16(float((x[k] - mean) * inv * f16_to_f32(ln_scale[k]) + f16_to_f32(ln_bias[k]))));
    return x;
  }

  double expected(const Member& m, const std::vector<double>& arow, uint32_t row, uint32_t n) const {
    double v = 0;
    for (uint32_t k = 0; k < p.K; ++k) v += arow[k] * b_at(m, n, k);
    if (p.apply_bias) v += f16_to_f32(bias[n]);
    if (p.apply_gelu) v = gelu_clamped(v);
    if (p.apply_residual) v += f16_to_f32(c0[size_t(row) * p.ldc + n]);
    return v;
  }

  std::optional<std::string> run(KernelRunner& r, const Member& m, std::vector<uint16_t>& out) {
    auto pipe = r.pipeline(kLib, m.name);
    if (!pipe) return std::string("no pipeline ") + m.name;
    gpu::Buffer c = r.buffer(c0);
    std::vector<Arg> args{r.buffer(a),
                          m.kind == Kind::Q4 ? r.buffer(q4_codes) : r.buffer(b),
                          c,
                          r.buffer(bias),
                          residual_is_c ? c : r.buffer(c0),
                          Arg::bytes(p)};
    if (m.kind == Kind::Q4) args.emplace_back(r.buffer(q4_scales));
    if (m.kind == Kind::LayerNorm) {
      args.emplace_back(r.buffer(ln_scale));
      args.emplace_back(r.buffer(ln_bias));
    }
    const gpu::Size3 grid{(p.N + m.tile_w - 1) / m.tile_w, (p.M + m.tile_h - 1) / m.tile_h, 1};
    auto err = r.run(*pipe, args, grid);
    out = KernelRunner::read<uint16_t>(c);
    return err;
  }

  // Compares rows [r0, r1), every col_step-th column and the last, with the reference.
  void check(const Member& m, const std::vector<uint16_t>& out, uint32_t r0, uint32_t r1,
             uint32_t col_step = 1) const {
    int reported = 0;
    for (uint32_t row = r0; row < r1; ++row) {
      const auto arow = a_row(m, row);
      for (uint32_t n = 0; n < p.N; n = (n + col_step < p.N || n + 1 == p.N) ? n + col_step : p.N - 1) {
        const double want = expected(m, arow, row, n);
        const double got = f16_to_f32(out[size_t(row) * p.ldc + n]);
        if (std::fabs(got - want) > 2e-3 * std::max(1.0, std::fabs(want)) && reported++ < 5)
          ADD_FAILURE() << m.name << " C[" << row << "][" << n << "] = " << got << ", expected " << want;
      }
    }
  }
};

// Shapes for each member at its edges: M and N not multiples of the tile, K
// not a multiple of the K step where the member stages A (a direct operand
// needs K, and for direct Bᵀ N, to fit its step, so those get the nearest
// shape they accept).
struct Shape {
  uint32_t M, N, K;
};
Shape edge_shape(const Member& m) {
  const std::string name = m.name;
  if (name == "tiled_gemm_direct_f16") return {67, 128, 72};
  if (name == "tiled_gemm_big_f16" || name == "tiled_gemm_hybrid_f16" || name == "tiled_gemm_doublebuf_f16")
    return {67, 100, 96};
  if (m.kind == Kind::Q4) return {67, 100, 96};
  return {67, 100, 70};
}

TEST(GemmKernels, LibraryHoldsTheCatalogueInOrder) {
  auto device = gpu::Device::system_default();
  ASSERT_TRUE(device);
  auto bytes = gpu::embedded_library(kLib);
  ASSERT_TRUE(bytes);
  auto lib = gpu::load_metallib(*device, *bytes, kLib);
  ASSERT_TRUE(lib) << lib.error();
  const std::vector<std::string> want{"tiled_gemm_f16",        "layernorm_f16",         "tiled_gemm_f16_bk16",
                                      "tiled_gemm_direct_f16", "fused_ln_gemm_f16",     "tiled_gemm_hybrid_f16",
                                      "tiled_gemm_big_f16",    "tiled_gemm_coop_f16",   "tiled_gemm_doublebuf_f16",
                                      "tiled_gemm_q4_bk16",    "encoder_gemm_reduced_occ"};
  EXPECT_EQ(lib->function_names(), want);
  for (const std::string& name : want) {
    auto pipe = device->new_compute_pipeline_state(*lib->new_function(name));
    EXPECT_TRUE(pipe) << name;
  }
}

TEST(GemmKernels, EveryMemberMatchesTheReferenceAtTheEdges) {
  KernelRunner r;
  for (const Member& m : kMembers) {
    for (bool flags : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (flags ? " with bias, GELU and in-place residual" : " plain"));
      const Shape s = edge_shape(m);
      Gemm g(m, s.M, s.N, s.K, flags, 11);
      std::vector<uint16_t> out;
      auto err = g.run(r, m, out);
      ASSERT_FALSE(err) << *err;
      g.check(m, out, 0, s.M);
    }
  }
}

TEST(GemmKernels, EncoderProjectionShapeKeepsTheLastRows) {
  // M = 1500 is not a multiple of 64: rows 1496..1499 are the last tile's
  // partial rows (and, for direct A, read from the shifted fragment).
  KernelRunner r;
  for (const char* name : {"tiled_gemm_big_f16", "tiled_gemm_hybrid_f16", "tiled_gemm_f16"}) {
    SCOPED_TRACE(name);
    const Member& m = *std::find_if(std::begin(kMembers), std::end(kMembers),
                                    [&](const Member& x) { return std::string(x.name) == name; });
    Gemm g(m, 1500, 1280, 1280, true, 5);
    std::vector<uint16_t> out;
    auto err = g.run(r, m, out);
    ASSERT_FALSE(err) << *err;
    g.check(m, out, 1488, 1500);
    g.check(m, out, 0, 1488, 29);  // every tile
  }
}

TEST(GemmKernels, KBeyondTheWorkingMemoryIsTakenInChunks) {
  // At these K a band of packed A no longer fits a worker's working memory:
  // each tile packs its own, in one K chunk (with four tile rows in a band)
  // or in several, the last one partial.
  KernelRunner r;
  struct Case {
    const char* name;
    uint32_t M, K;
  };
  for (const Case& c : {Case{"tiled_gemm_f16", 200, 40000}, Case{"tiled_gemm_f16", 9, 70001},
                        Case{"tiled_gemm_hybrid_f16", 9, 70016}}) {
    SCOPED_TRACE(std::string(c.name) + " K=" + std::to_string(c.K));
    const Member& m = *std::find_if(std::begin(kMembers), std::end(kMembers),
                                    [&](const Member& x) { return std::string(x.name) == c.name; });
    Gemm g(m, c.M, 24, c.K, true, 8);
    std::vector<uint16_t> out;
    auto err = g.run(r, m, out);
    ASSERT_FALSE(err) << *err;
    g.check(m, out, 0, c.M, c.M > 9 ? 7 : 1);
  }
}

TEST(GemmKernels, StridesWiderThanTheRowsAreHonoured) {
  KernelRunner r;
  const Member& m = kMembers[0];
  Gemm g(m, 70, 90, 40, true, 3);
  // Same data seen through wider strides: lda 48, ldb 44, ldc 96.
  Params p{70, 90, 40, 48, 44, 96, 1, 1, 1, 0};
  std::vector<uint16_t> a(70 * 48), b(90 * 44), c(70 * 96, f32_to_f16(7.0f));
  for (uint32_t i = 0; i < 70; ++i)
    for (uint32_t k = 0; k < 40; ++k) a[i * 48 + k] = g.a[i * 40 + k];
  for (uint32_t n = 0; n < 90; ++n)
    for (uint32_t k = 0; k < 40; ++k) b[n * 44 + k] = g.b[n * 40 + k];
  for (uint32_t i = 0; i < 70; ++i)
    for (uint32_t n = 0; n < 90; ++n) c[i * 96 + n] = g.c0[i * 90 + n];
  auto pipe = r.pipeline(kLib, m.name);
  ASSERT_TRUE(pipe);
  gpu::Buffer cb = r.buffer(c);
  auto err = r.run(*pipe, {r.buffer(a), r.buffer(b), cb, r.buffer(g.bias), cb, Arg::bytes(p)}, {2, 2, 1});
  ASSERT_FALSE(err) << *err;
  auto out = KernelRunner::read<uint16_t>(cb);
  std::vector<uint16_t> packed(70 * 90);
  for (uint32_t i = 0; i < 70; ++i)
    for (uint32_t n = 0; n < 96; ++n) {
      if (n < 90) packed[i * 90 + n] = out[i * 96 + n];
      else EXPECT_EQ(out[i * 96 + n], f32_to_f16(7.0f)) << "column " << n << " is past N";
    }
  g.check(m, packed, 0, 70);
}

TEST(GemmKernels, KZeroGivesTheEpilogueOfZeroWithGeluClampedAtTen) {
  // With K = 0 the product is 0 and the epilogue still runs. A GELU input of
  // 20 takes tanh(10) (the clamp), which in f16 is exactly 20.
  KernelRunner r;
  const float inputs[] = {20.0f, -20.0f, 3.0f, 0.5f, -1.5f, 0.0f, 9.0f, -4.0f};
  for (const Member& m : kMembers) {
    if (m.kind != Kind::Plain || std::string(m.name) == "tiled_gemm_direct_f16") continue;  // K = 0 fits
    SCOPED_TRACE(m.name);
    const uint32_t M = 9, N = 8;
    std::vector<uint16_t> bias(N), c(M * N, f32_to_f16(1.0f)), a(8), b(8);
    for (uint32_t n = 0; n < N; ++n) bias[n] = f32_to_f16(inputs[n]);
    auto pipe = r.pipeline(kLib, m.name);
    ASSERT_TRUE(pipe);
    for (uint32_t flags : {0u, 1u}) {
      gpu::Buffer cb = r.buffer(c);
      Params p{M, N, 0, 0, 0, N, flags, flags, 0, 0};
      auto err = r.run(*pipe, {r.buffer(a), r.buffer(b), cb, r.buffer(bias), cb, Arg::bytes(p)}, {1, 1, 1});
      ASSERT_FALSE(err) << *err;
      auto out = KernelRunner::read<uint16_t>(cb);
      for (uint32_t i = 0; i < M; ++i)
        for (uint32_t n = 0; n < N; ++n) {
          const float want = flags ? float(gelu_clamped(inputs[n])) : 0.0f;
          EXPECT_NEAR(f16_to_f32(out[i * N + n]), want, 2e-3 * std::max(1.0f, std::fabs(want)));
        }
      if (flags) {
        EXPECT_EQ(out[0], f32_to_f16(20.0f));
      }
    }
  }
}

TEST(GemmKernels, PreconditionsOfDirectReadsFailTheCommandBuffer) {
  KernelRunner r;
  struct Bad {
    const char* kernel;
    uint32_t M, N, K;
  } cases[] = {
      {"tiled_gemm_big_f16", 67, 64, 40},       // direct A: K not a multiple of 32
      {"tiled_gemm_hybrid_f16", 4, 64, 32},     // direct A: M below 8
      {"tiled_gemm_doublebuf_f16", 7, 32, 64},  // direct A: M below 8
      {"tiled_gemm_direct_f16", 64, 100, 64},   // direct Bᵀ: N not a multiple of 64
      {"tiled_gemm_direct_f16", 64, 64, 12},    // direct A and Bᵀ: K not a multiple of 8
      {"tiled_gemm_q4_bk16", 64, 64, 48},       // 4-bit groups: K not a multiple of 32
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N) +
                 " K=" + std::to_string(c.K));
    auto pipe = r.pipeline(kLib, c.kernel);
    ASSERT_TRUE(pipe);
    std::vector<uint16_t> big(size_t(c.M + 64) * (c.N + 64) * 2, f32_to_f16(1.0f));
    gpu::Buffer out = r.buffer(big);
    Params p{c.M, c.N, c.K, c.K, c.K, c.N, 0, 0, 0, 0};
    std::vector<Arg> args{r.buffer(big), r.buffer(big), out, r.buffer(big), out, Arg::bytes(p), r.buffer(big)};
    auto err = r.run(*pipe, args, {(c.N + 31) / 32, (c.M + 31) / 32, 1});
    EXPECT_TRUE(err);
    EXPECT_EQ(KernelRunner::read<uint16_t>(out), big) << "a refused dispatch wrote";
  }
  // A C buffer one element short of M × N fails before anything runs.
  auto pipe = r.pipeline(kLib, "tiled_gemm_f16");
  ASSERT_TRUE(pipe);
  std::vector<uint16_t> a(64 * 32), c(64 * 64 - 1);
  Params p{64, 64, 32, 32, 32, 64, 0, 0, 0, 0};
  gpu::Buffer cb = r.buffer(c);
  EXPECT_TRUE(r.run(*pipe, {r.buffer(a), r.buffer(a), cb, cb, cb, Arg::bytes(p)}, {1, 1, 1}));
  // So does a parameter record that is too short.
  EXPECT_TRUE(r.run(*pipe, {r.buffer(a), r.buffer(a), cb, cb, cb, Arg::bytes(uint32_t{64})}, {1, 1, 1}));
}

TEST(GemmKernels, InstructionSetTiersAgree) {
  // The tier is chosen once per loaded library; each runner loads afresh.
  for (const char* isa : {"portable", "avx2"}) {
    SCOPED_TRACE(isa);
    setenv("QBT_ISA", isa, 1);
    KernelRunner r(3);
    for (const Member& m : kMembers) {
      SCOPED_TRACE(m.name);
      const Shape s = edge_shape(m);
      Gemm g(m, s.M, s.N, s.K, true, 17);
      std::vector<uint16_t> out;
      auto err = g.run(r, m, out);
      ASSERT_FALSE(err) << *err;
      g.check(m, out, 0, s.M);
    }
  }
  unsetenv("QBT_ISA");
}

// ---- layernorm_f16 ----------------------------------------------------------

TEST(GemmKernels, LayerNormMatchesTwoPassReferenceAndStopsAtSeqLen) {
  KernelRunner r;
  auto pipe = r.pipeline(kLib, "layernorm_f16");
  ASSERT_TRUE(pipe);
  const uint32_t rows = 5, d = 1280, seq_len = 4;
  auto x = random_f16(rows * d, 3.0f, 1);
  for (uint32_t i = 0; i < d; ++i) x[i] = f32_to_f16(100.0f + f16_to_f32(x[i]));  // a large mean
  auto scale = random_f16(d, 1.0f, 2), bias = random_f16(d, 1.0f, 3);
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "separate output");
    gpu::Buffer in = r.buffer(x);
    gpu::Buffer out = in_place ? in : r.zeros(rows * d * 2);
    struct {
      uint32_t seq_len, d_model;
    } p{seq_len, d};
    auto err = r.run(*pipe, {in, out, r.buffer(scale), r.buffer(bias), Arg::bytes(p)}, {rows, 1, 1});
    ASSERT_FALSE(err) << *err;
    auto y = KernelRunner::read<uint16_t>(out);
    for (uint32_t row = 0; row < seq_len; ++row) {
      double mean = 0, var = 0;
      for (uint32_t i = 0; i < d; ++i) mean += f16_to_f32(x[row * d + i]);
      mean /= d;
      for (uint32_t i = 0; i < d; ++i) var += std::pow(f16_to_f32(x[row * d + i]) - mean, 2);
      const double inv = 1.0 / std::sqrt(var / d + 1e-5);
      for (uint32_t i = 0; i < d; ++i) {
        const double want = (f16_to_f32(x[row * d + i]) - mean) * inv * f16_to_f32(scale[i]) + f16_to_f32(bias[i]);
        ASSERT_NEAR(f16_to_f32(y[row * d + i]), want, 2e-3 * std::max(1.0, std::fabs(want))) << row << "," << i;
      }
    }
    for (uint32_t i = 0; i < d; ++i)
      ASSERT_EQ(y[seq_len * d + i], in_place ? x[seq_len * d + i] : 0) << "row at seq_len was written";
  }
}

}  // namespace
}  // namespace qbt
