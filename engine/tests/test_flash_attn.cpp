// The library "whisper_flash_attn" on the compute device: every member
// against a scalar softmax attention, the padded-key and equal-score cases,
// the split-key pair with several splits (an empty one included) and with
// none, and the members' preconditions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "gpu/embedded.hpp"
#include "weights/f16.hpp"

namespace qbt {
namespace {

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using weights::f16_to_f32;
using weights::f32_to_f16;

constexpr const char* kLib = "whisper_flash_attn";
// Every output element starts as this f16 bit pattern, so any element a kernel leaves unwritten
// still equals it bit for bit, which is how check finds writes past seq_len.
const uint16_t kSentinel = f32_to_f16(-7.0f);

// Handed to the kernels as raw bytes through Arg::bytes, so the field order and size here are
// exactly the record the kernel receives.
struct FlashAttnParams {
  uint32_t d_model, n_heads, d_k, seq_len;
};
// k_split is the number of key splits and becomes the z extent of the partial dispatch; n_q_tiles
// counts 16-row query tiles, e.g. (200 + 15) / 16 = 13.
struct SplitKParams {
  uint32_t d_model, n_heads, d_k, seq_len, k_split, n_q_tiles;
};

struct Member {
  const char* name;
  // Sets the grid's x extent in run_member: ceil(seq_len / queries), e.g. seq_len 33 with 16
  // queries gives 3 threadgroups.
  uint32_t queries;  // per threadgroup
  bool tiled;        // scale 1/√d_k, d_k columns per head; else 0.125 and 64
  double tol;        // f16 P and, for the v2 members, an f16 output tile
};

// Order matters: the precondition test takes kMembers[3] (tiled_flash_attn_f16) and kMembers[5]
// (tiled_flash_attn_v2_f16) by index.
const Member kMembers[] = {
    {"warp_flash_attn_multiq_f16", 16, false, 2e-3}, {"warp_flash_attn_f16", 8, false, 2e-3},
    {"warp_flash_attn_v2_f16", 4, false, 2e-3},      {"tiled_flash_attn_f16", 16, true, 3e-3},
    {"tiled_flash_attn_v3_f16", 16, true, 3e-3},     {"tiled_flash_attn_v2_f16", 16, true, 1e-2},
    {"flash_attn_tiled_v2_exp", 16, true, 1e-2},
};

struct Qkv {
  uint32_t rows, d_model;
  std::vector<uint16_t> q, k, v;

  // One mt19937 stream fills q, then k, then v, so a seed fixes all three; q and k are drawn from
  // [-2.5, 2.5] and v from [-1, 1], each rounded to f16.
  Qkv(uint32_t rows_, uint32_t d_model_, uint32_t seed) : rows(rows_), d_model(d_model_) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto* m : {&q, &k, &v}) {
      m->resize(size_t(rows) * d_model);
      for (auto& x : *m) x = f32_to_f16(u(rng) * (m == &v ? 1.0f : 2.5f));
    }
  }

  // softmax(scale · q · Kᵀ) · V over keys < seq_len for one query and head.
  std::vector<double> reference(uint32_t seq_len, uint32_t query, uint32_t col0, uint32_t width, double scale) const {
    std::vector<double> s(seq_len);
    // Scores are shifted by their maximum before exp, so the largest weight is exp(0) = 1 and none
    // overflows; e.g. scores 1 and 1 + ln 2 become 0.5 and 1, l = 1.5, weights 1/3 and 2/3.
    double mx = -INFINITY;
    for (uint32_t j = 0; j < seq_len; ++j) {
      double dot = 0;
      for (uint32_t d = 0; d < width; ++d)
        dot += double(f16_to_f32(q[size_t(query) * d_model + col0 + d])) * f16_to_f32(k[size_t(j) * d_model + col0 + d]);
      s[j] = dot * scale;
      mx = std::max(mx, s[j]);
    }
    double l = 0;
    // Replaces each score by its exponential and adds it to l in the same pass, so s holds
    // unnormalised weights afterwards.
    for (double& x : s) l += (x = std::exp(x - mx));
    std::vector<double> o(width, 0.0);
    for (uint32_t j = 0; j < seq_len; ++j)
      for (uint32_t d = 0; d < width; ++d) o[d] += s[j] * f16_to_f32(v[size_t(j) * d_model + col0 + d]);
    for (double& x : o) x /= l;
    return o;
  }
};

// Runs one non-split member over every head; O starts as the sentinel.
std::vector<uint16_t> run_member(KernelRunner& r, const Member& m, const Qkv& x, uint32_t seq_len, uint32_t d_k,
                                 std::optional<std::string>* err = nullptr) {
  auto pipe = r.pipeline(kLib, m.name);
  EXPECT_TRUE(pipe) << m.name;
  // Tiled members cut d_model into d_k-wide heads, the others into 64-wide ones: d_model 128 with
  // d_k 64 gives 2 heads, d_model 96 with d_k 32 gives 3.
  const uint32_t heads = x.d_model / (m.tiled ? d_k : 64);
  gpu::Buffer o = r.buffer(std::vector<uint16_t>(size_t(x.rows) * x.d_model, kSentinel));
  FlashAttnParams p{x.d_model, heads, d_k, seq_len};
  // Buffers bind as Q, K, V, O, params; one threadgroup row per head on the y axis.
  auto e = r.run(*pipe, {r.buffer(x.q), r.buffer(x.k), r.buffer(x.v), o, Arg::bytes(p)},
                 {(seq_len + m.queries - 1) / m.queries, heads, 1});
  // With err given, the error is handed back unchecked so a caller can expect a refusal; without
  // it any error fails the test.
  if (err) *err = e;
  else EXPECT_FALSE(e) << *e;
  return KernelRunner::read<uint16_t>(o);
}

// Checks the given query rows of every head and that rows ≥ seq_len are untouched.
void check(const Qkv& x, const std::vector<uint16_t>& o, uint32_t seq_len, uint32_t width, double tol,
           const std::vector<uint32_t>& queries) {
  // 1/√width serves both kinds of member: at width 64 it equals the fixed 0.125 the non-tiled
  // members use.
  const double scale = 1.0 / std::sqrt(double(width));
  // Caps reports at five per call, shared by value mismatches and by writes past seq_len.
  int reported = 0;
  // Steps one head at a time; a trailing part narrower than width is not checked, e.g. d_model 96,
  // width 32 checks columns 0, 32 and 64.
  for (uint32_t col0 = 0; col0 + width <= x.d_model; col0 += width)
    for (uint32_t q : queries) {
      const auto want = x.reference(seq_len, q, col0, width, scale);
      for (uint32_t d = 0; d < width; ++d) {
        const double got = f16_to_f32(o[size_t(q) * x.d_model + col0 + d]);
        if (std::fabs(got - want[d]) > tol && reported++ < 5)
          ADD_FAILURE() << "O[" << q << "][" << col0 + d << "] = " << got << ", expected " << want[d];
      }
    }
  for (size_t i = size_t(seq_len) * x.d_model; i < o.size(); ++i)
    if (o[i] != kSentinel && reported++ < 5) ADD_FAILURE() << "row " << i / x.d_model << " past seq_len was written";
}

// Every max(1, seq_len / 24)-th query plus the last five, duplicates allowed: seq_len 1504 steps
// by 62 (0..1488, 25 rows) and adds 1499..1503; seq_len 40 takes all rows.
std::vector<uint32_t> sample(uint32_t seq_len) {
  std::vector<uint32_t> q;
  for (uint32_t i = 0; i < seq_len; i += std::max(1u, seq_len / 24)) q.push_back(i);
  // Starts at 0 when seq_len ≤ 5, so short lengths give every row once more.
  for (uint32_t i = seq_len > 5 ? seq_len - 5 : 0; i < seq_len; ++i) q.push_back(i);
  return q;
}

TEST(FlashAttn, LibraryHoldsTheCatalogueInOrder) {
  auto device = gpu::Device::system_default();
  ASSERT_TRUE(device);
  auto bytes = gpu::embedded_library(kLib);
  ASSERT_TRUE(bytes);
  auto lib = gpu::load_metallib(*device, *bytes, kLib);
  ASSERT_TRUE(lib) << lib.error();
  const std::vector<std::string> want{
      "tiled_flash_attn_f16",           "tiled_flash_attn_v3_f16",    "tiled_flash_attn_v2_f16",
      "split_k_flash_attn_partial_f16", "split_k_flash_attn_combine_f16", "warp_flash_attn_f16",
      "warp_flash_attn_v2_f16",         "warp_flash_attn_multiq_f16", "flash_attn_tiled_v2_exp"};
  EXPECT_EQ(lib->function_names(), want);
  for (const std::string& name : want) {
    auto pipe = device->new_compute_pipeline_state(*lib->new_function(name));
    EXPECT_TRUE(pipe) << name;
  }
}

TEST(FlashAttn, EveryMemberMatchesSoftmaxAttention) {
  KernelRunner r;
  for (uint32_t seq_len : {33u, 64u, 1504u}) {
    // Two heads of 64; 19 rows past seq_len that must stay untouched.
    Qkv x(seq_len + 19, 128, seq_len);
    // Rows 1500..1503 lie inside seq_len, so the reference still counts their keys, each scoring 0
    // against any query, and their zero values.
    if (seq_len == 1504)  // the encoder's padding: four all-zero rows at the end
      for (auto* m : {&x.q, &x.k, &x.v})
        std::fill(m->begin() + size_t(1500) * 128, m->begin() + size_t(1504) * 128, 0);
    for (const Member& m : kMembers) {
      SCOPED_TRACE(std::string(m.name) + " seq_len " + std::to_string(seq_len));
      // d_k 64 makes tiled and non-tiled members alike use 64-wide heads, so one reference width
      // fits all.
      check(x, run_member(r, m, x, seq_len, 64), seq_len, 64, m.tol, sample(seq_len));
    }
  }
}

TEST(FlashAttn, AllEqualScoresAverageTheValues) {
  KernelRunner r;
  Qkv x(70, 64, 9);
  // Copies key row 0 over every other row, so each query scores all keys equally and softmax
  // weights each of the 65 keys 1/65: the output is the plain mean of V.
  for (uint32_t j = 1; j < 70; ++j) std::copy_n(x.k.begin(), 64, x.k.begin() + j * 64);
  const uint32_t seq_len = 65;  // three key blocks, the last with one key
  std::vector<double> mean(64, 0.0);
  for (uint32_t j = 0; j < seq_len; ++j)
    for (uint32_t d = 0; d < 64; ++d) mean[d] += f16_to_f32(x.v[j * 64 + d]) / seq_len;
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.name);
    auto o = run_member(r, m, x, seq_len, 64);
    // Query 64 is the last row inside seq_len; the 2e-3 bound here is tighter than the v2 members'
    // own tolerance.
    for (uint32_t q : {0u, 31u, 64u})
      for (uint32_t d = 0; d < 64; ++d) ASSERT_NEAR(f16_to_f32(o[q * 64 + d]), mean[d], 2e-3) << q << "," << d;
  }
}

TEST(FlashAttn, TiledMembersUseNarrowerHeads) {
  // d_k = 32: scale 1/√32, heads at 32 h, 32 output columns each.
  KernelRunner r;
  // d_model 96 gives three 32-wide heads; non-tiled members are skipped because they take 64
  // columns per head.
  Qkv x(50, 96, 4);
  for (const Member& m : kMembers) {
    if (!m.tiled) continue;
    SCOPED_TRACE(m.name);
    check(x, run_member(r, m, x, 40, 32), 40, 32, m.tol, sample(40));
  }
}

// ---- split-key pair ---------------------------------------------------------

TEST(FlashAttn, SplitKeyPartialsCombineToTheWholeAttention) {
  KernelRunner r;
  auto partial = r.pipeline(kLib, "split_k_flash_attn_partial_f16");
  auto combine = r.pipeline(kLib, "split_k_flash_attn_combine_f16");
  ASSERT_TRUE(partial && combine);
  const uint32_t seq_len = 200, heads = 2, d_model = 128, tiles = (seq_len + 15) / 16;
  Qkv x(seq_len + 8, d_model, 21);
  // 7 key blocks: 5 splits take 2, 2, 2, 1 and 0 of them.
  for (uint32_t k_split : {1u, 2u, 5u, 0u}) {
    SCOPED_TRACE("k_split " + std::to_string(k_split));
    // Slots for at least one split even when k_split is 0: with 5 splits, 5 × 13 × 2 × 16 = 2080
    // slots of 64 floats in po.
    const size_t slots = size_t(std::max(k_split, 1u)) * tiles * heads * 16;
    // Stale contents that no split may leave for the combine step to read.
    gpu::Buffer po = r.buffer(std::vector<float>(slots * 64, 1e4f));
    gpu::Buffer pm = r.buffer(std::vector<float>(slots, 50.0f));
    gpu::Buffer pl = r.buffer(std::vector<float>(slots, 3.0f));
    gpu::Buffer o = r.buffer(std::vector<uint16_t>(size_t(x.rows) * d_model, kSentinel));
    SplitKParams p{d_model, heads, 64, seq_len, k_split, tiles};
    // With k_split 0 the partial pass is skipped and combine reads only the stale buffers.
    if (k_split > 0) {
      auto err = r.run(*partial, {r.buffer(x.q), r.buffer(x.k), r.buffer(x.v), po, pm, pl, Arg::bytes(p)},
                       {tiles, heads, k_split});
      ASSERT_FALSE(err) << *err;
    }
    auto err = r.run(*combine, {po, pm, pl, o, Arg::bytes(p)}, {tiles, heads, 1});
    ASSERT_FALSE(err) << *err;
    auto out = KernelRunner::read<uint16_t>(o);
    if (k_split == 0) {
      // With no splits the first seq_len rows must come out exactly zero despite the stale 1e4, 50
      // and 3 values.
      for (size_t i = 0; i < size_t(seq_len) * d_model; ++i) ASSERT_EQ(f16_to_f32(out[i]), 0.0f) << i;
      continue;
    }
    check(x, out, seq_len, 64, 3e-3, sample(seq_len));
  }
}

// ---- preconditions ------------------------------------------------------------

TEST(FlashAttn, DispatchesOutsideTheLimitsFail) {
  KernelRunner r;
  Qkv x(40, 256, 2);
  std::optional<std::string> err;
  const Member& tiled = kMembers[3];
  // d_k 128 on d_model 256 gives two heads; the dispatch must fail and O must stay all sentinel.
  auto o = run_member(r, tiled, x, 40, 128, &err);  // d_k above 64
  EXPECT_TRUE(err);
  EXPECT_EQ(o, std::vector<uint16_t>(o.size(), kSentinel));
  const Member& v2 = kMembers[5];  // Q read from device memory needs seq_len ≥ 8
  run_member(r, v2, x, 5, 64, &err);
  EXPECT_TRUE(err);
  // K and V one row short of seq_len.
  auto pipe = r.pipeline(kLib, "warp_flash_attn_multiq_f16");
  ASSERT_TRUE(pipe);
  // seq_len 41 against 40-row buffers; the grid is ceil(41 / 16) = 3 by 256 / 64 = 4 heads, and a
  // second copy of Q serves as the output.
  FlashAttnParams p{256, 4, 64, 41};
  EXPECT_TRUE(r.run(*pipe, {r.buffer(x.q), r.buffer(x.k), r.buffer(x.v), r.buffer(x.q), Arg::bytes(p)}, {3, 4, 1}));
}

TEST(FlashAttn, InstructionSetTiersAgree) {
  for (const char* isa : {"portable", "avx2"}) {
    SCOPED_TRACE(isa);
    // Set before the runner is built so the runner it configures sees this tier.
    setenv("QBT_ISA", isa, 1);
    KernelRunner r(3);
    Qkv x(80, 128, 5);
    for (const Member& m : kMembers) {
      SCOPED_TRACE(m.name);
      check(x, run_member(r, m, x, 71, 64), 71, 64, m.tol, sample(71));
    }
  }
  // Cleared so the variable does not carry into later tests in the same process.
  unsetenv("QBT_ISA");
}

}  // namespace
}  // namespace qbt
