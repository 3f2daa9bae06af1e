// The GPU decoder: its layout arithmetic (checked for the large model without
// allocating it), construction with its lines and refusals, and greedy
// decoding. Tokens are compared with the CPU decoder on random models and
// encoder outputs, and checked exactly on "programmed" models whose next
// token is fixed by the position, which pin down the prompt, language
// detection, the repetition stops and the 220-token limit.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "decode/gpu_decoder.hpp"
#include "decode/native_decoder.hpp"
#include "decode/whisper_tokenizer.hpp"
#include "fixtures/model_store.hpp"
#include "gpu/device.hpp"
#include "weights/f16.hpp"

// Its table replaces the default kernel blobs in MissingKernelLibraryIsAnError, where
// 'decoder_embed' is reported as not embedded.
extern "C" const qbt_embedded_blob* qbt_test_kernel_blobs(size_t* count);

namespace qbt::decode {
namespace {

using ::testing::HasSubstr;
using weights::f32_to_f16;

// ---- layout and tables, no allocation ----------------------------------------------

TEST(GpuDecoderLayout, LargeModelArithmetic) {
  // D 1280, F 5120, V 51866, L 32, H 20.
  auto layout = packed_layout(1280, 5120, 51866, 32);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->token_emb_off, 0u);
  // The positional table follows the token table: 2 bytes × 51866 × 1280 = 132,776,960.
  EXPECT_EQ(layout->pos_emb_off, 2ull * 51866 * 1280);
  EXPECT_EQ(layout->layer_stride, 52'472'320u);
  // 132,776,960 plus 448 positions × 1280 × 2 bytes (1,146,880) gives 133,923,840.
  EXPECT_EQ(layout->layers_start, 133'923'840u);
  // layers_start + 32 × 52,472,320 = 1,813,038,080, plus 4 × 1280 bytes for the final layer norm's
  // weight and bias.
  EXPECT_EQ(layout->total_bytes, 1'813'043'200u);
  EXPECT_EQ(layout->final_ln_b_off, layout->final_ln_w_off + 2560);
  // The blocks tile a layer exactly: self-attention, cross-attention, FFN.
  EXPECT_EQ(layout->cross_attn_off, 8ull * 1280 * 1280 + 10 * 1280);
  EXPECT_EQ(layout->ffn_off, 2 * layout->cross_attn_off);
  // Two D×F matrices, three D-long vectors and one F-long vector: 26,232,320 bytes, which with two
  // attention blocks makes the stride 52,472,320.
  EXPECT_EQ(layout->ffn_off + 4ull * 1280 * 5120 + 6 * 1280 + 2 * 5120, layout->layer_stride);

  const auto sizes = decoder_buffer_sizes(*layout, 1280, 5120, 51866, 32);
  // Equals L · D · 1824, the length the construction test checks on the built decoder.
  EXPECT_EQ(sizes.self_kv_cache, 74'711'040u);
  // 6000 · L · D bytes; the cross-KV table places each layer's K at l · 6000 · D and its V 3000 ·
  // D later.
  EXPECT_EQ(sizes.cross_kv_cache, 245'760'000u);
  // Megabytes are bytes / 2^20 rounded down: 1,813,043,200 → 1729.06 → 1729, and the 2034.67 total
  // → 2034.
  EXPECT_EQ(weights_line(sizes), "[decoder] weights: 1729 MB, cross_kv: 234 MB, self_kv: 71 MB, total: 2034 MB");
  EXPECT_EQ(residency_line(sizes, true), "[decoder] ResidencySet: 13 buffers, 2034 MB");
  EXPECT_EQ(residency_line(sizes, false), "[decoder] ResidencySet: 12 buffers, 2034 MB");
}

TEST(GpuDecoderLayout, OverflowingDimensionsHaveNoLayout) {
  // 8 · D · D is 2^83 for D = 2^40, and 4 · D · F is 2^73 for F = 2^62: both exceed 64 bits.
  EXPECT_FALSE(packed_layout(uint64_t(1) << 40, 2, 51865, 4));
  EXPECT_FALSE(packed_layout(1280, uint64_t(1) << 62, 51865, 4));
}

TEST(GpuDecoderLayout, CrossKvTableAddressesEachLayersKeyAndValueBlocks) {
  const uint64_t D = 384, L = 4;
  auto layout = *packed_layout(D, 1536, 51865, L);
  const auto table = build_cross_kv_table(layout, D, L);
  // Two entries per layer, K at 2l and V at 2l + 1.
  ASSERT_EQ(table.size(), 2 * L);
  const AttentionBlock a = attention_block(D);
  for (uint64_t l = 0; l < L; ++l) {
    const uint64_t base = layout.layers_start + layout.cross_attn_off + l * layout.layer_stride;
    const auto& k = table[2 * l];
    const auto& v = table[2 * l + 1];
    EXPECT_EQ(k.weight_offset, base + 2 * D * D + 6 * D);
    EXPECT_EQ(k.weight_offset, base + a.wk);
    EXPECT_EQ(k.has_bias, 0u);
    EXPECT_EQ(k.output_offset, l * 6000 * D);
    EXPECT_EQ(v.weight_offset, base + 4 * D * D + 6 * D);
    EXPECT_EQ(v.bias_offset, base + 6 * D * D + 6 * D);
    EXPECT_EQ(v.has_bias, 1u);
    // For D 384, layer 1's K lands at 2,304,000 and its V at 3,456,000.
    EXPECT_EQ(v.output_offset, l * 6000 * D + 3000 * D);
    EXPECT_EQ(v.d_model, D);
  }
}

TEST(GpuDecoderLayout, ChipTierBySubstring) {
  // Case-sensitive substrings: "Max" or "Ultra" give 40, "Pro" 20, anything else 10.
  EXPECT_EQ(chip_tier("Apple M3 Max"), 40u);
  EXPECT_EQ(chip_tier("Apple M2 Ultra"), 40u);
  EXPECT_EQ(chip_tier("Apple M1 Pro"), 20u);
  EXPECT_EQ(chip_tier("Apple M4"), 10u);
  EXPECT_EQ(chip_tier("apple m3 max"), 10u);
  EXPECT_EQ(chip_tier("Intel(R) Xeon(R) Processor"), 20u);  // "Pro" of Processor
  EXPECT_EQ(chip_tier("AMD EPYC 7B13"), 10u);
}

TEST(GpuDecoderLayout, ArgmaxInRangeGivesTiesToTheLaterIndex) {
  const std::vector<float> v = {1, 3, 3, 2, std::nanf(""), 0};
  // The range is inclusive at both ends: indices 0..3 hold 1, 3, 3, 2, and the tie between 1 and 2
  // goes to 2.
  EXPECT_EQ(argmax_in_range(v, 0, 3), 2u);
  EXPECT_EQ(argmax_in_range(v, 0, 0), 0u);
  EXPECT_EQ(argmax_in_range(v, 3, 5), 5u);  // NaN does not compare: the later index takes over
  // A reversed range or one reaching past the end gives no index.
  EXPECT_FALSE(argmax_in_range(v, 3, 2));
  EXPECT_FALSE(argmax_in_range(v, 0, 6));
}

TEST(GpuDecoderLayout, DebugQuotedKeepsTheTextOnOneLine) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("He said \"hi\""), "\"He said \\\"hi\\\"\"");
  EXPECT_EQ(debug_quoted("a\\b\nc\td\r\x01"), "\"a\\\\b\\nc\\td\\r\\u{1}\"");
  // Valid multi-byte UTF-8 passes through unescaped; the next case shows U+0085, U+2028 and U+2029
  // are escaped.
  EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xe6\x97\xa5"), "\"caf\xc3\xa9 \xe6\x97\xa5\"");
  EXPECT_EQ(debug_quoted("x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9"), "\"x\\u{85}y\\u{2028}z\\u{2029}\"");
}

// ---- models --------------------------------------------------------------------------

struct Dims {
  // D model width, H heads, F feed-forward width, L layers, V vocabulary size, as random_model
  // reads them.
  uint64_t D, H, F, L, V;
};

std::vector<uint16_t> random_f16(size_t n, float scale, std::mt19937& rng, float offset = 0.0f) {
  // Values in [offset − scale, offset + scale], rounded to f16; the shared rng means call order
  // fixes the whole model.
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = f32_to_f16(offset + u(rng));
  return v;
}

// Random weights. The feed-forward input weights are small so that the
// activations stay in a sensible range.
weights::DecoderWeights random_model(const Dims& d, uint32_t seed) {
  // Every tensor comes from this one stream in a fixed order, so a seed fixes the model and the
  // CPU and GPU decoders see identical weights.
  std::mt19937 rng(seed);
  weights::DecoderWeights w;
  w.d_model = d.D, w.n_heads = d.H, w.d_k = d.D / d.H, w.d_ff = d.F, w.vocab_size = d.V;
  w.token_embedding = random_f16(d.V * d.D, 0.05f, rng);
  w.positional_embedding = random_f16(packed_positions * d.D, 0.05f, rng);
  const uint64_t DD = d.D * d.D;
  const float s = 1.0f / std::sqrt(float(d.D));
  for (uint64_t l = 0; l < d.L; ++l) {
    weights::DecoderLayerWeights x;
    // Layer-norm weights sit near 1 and biases near 0; key projections get no bias, matching
    // has_bias 0 for K in the cross-KV table.
    x.sa_ln_w = random_f16(d.D, 0.1f, rng, 1.0f), x.sa_ln_b = random_f16(d.D, 0.1f, rng);
    x.sa_wq = random_f16(DD, 2 * s, rng), x.sa_bq = random_f16(d.D, 0.1f, rng);
    x.sa_wk = random_f16(DD, 2 * s, rng), x.sa_wv = random_f16(DD, s, rng), x.sa_bv = random_f16(d.D, 0.1f, rng);
    x.sa_wo = random_f16(DD, s, rng), x.sa_bo = random_f16(d.D, 0.1f, rng);
    x.ca_ln_w = random_f16(d.D, 0.1f, rng, 1.0f), x.ca_ln_b = random_f16(d.D, 0.1f, rng);
    x.ca_wq = random_f16(DD, 2 * s, rng), x.ca_bq = random_f16(d.D, 0.1f, rng);
    x.ca_wk = random_f16(DD, 2 * s, rng), x.ca_wv = random_f16(DD, s, rng), x.ca_bv = random_f16(d.D, 0.1f, rng);
    x.ca_wo = random_f16(DD, s, rng), x.ca_bo = random_f16(d.D, 0.1f, rng);
    x.ffn_ln_w = random_f16(d.D, 0.1f, rng, 1.0f), x.ffn_ln_b = random_f16(d.D, 0.1f, rng);
    x.ffn_w1 = random_f16(d.F * d.D, 0.001f, rng), x.ffn_b1 = random_f16(d.F, 0.01f, rng);
    x.ffn_w2 = random_f16(d.D * d.F, 3.0f / std::sqrt(float(d.F)), rng), x.ffn_b2 = random_f16(d.D, 0.1f, rng);
    w.layers.push_back(std::move(x));
  }
  w.ln_w = random_f16(d.D, 0.1f, rng, 1.0f), w.ln_b = random_f16(d.D, 0.1f, rng);
  return w;
}

// Row r of the 64 x 64 Hadamard matrix (±1, zero mean for r > 0).
std::vector<float> hadamard_row(uint32_t r) {
  std::vector<float> v(64);
  // Entry (r, j) is −1 when r & j has odd popcount; distinct rows have dot product 0 and each row
  // with itself 64. Row 1 alternates +1, −1.
  for (uint32_t j = 0; j < 64; ++j) v[j] = (__builtin_popcount(r & j) % 2) ? -1.0f : 1.0f;
  return v;
}

// A model whose layers add nothing (all their weights 0) and whose choice at
// position p is `next[p]`: the position's embedding points at that token's
// embedding, and each listed token has its own Hadamard direction. A
// position without an entry points at nothing and ends the text.
weights::DecoderWeights programmed_model(uint64_t V, const std::map<uint32_t, uint32_t>& next) {
  const uint64_t D = 64;
  weights::DecoderWeights w;
  w.d_model = D, w.n_heads = 1, w.d_k = 64, w.d_ff = 128, w.vocab_size = V;
  w.token_embedding.assign(V * D, 0);
  w.positional_embedding.assign(packed_positions * D, 0);
  std::map<uint32_t, uint32_t> direction;  // token -> Hadamard row
  auto dir_of = [&](uint32_t token) {
    auto it = direction.find(token);
    if (it != direction.end()) return it->second;
    // Directions start at row 1, so row 0, all +1 and of nonzero mean, is never used.
    const uint32_t r = uint32_t(direction.size()) + 1;
    direction[token] = r;
    const auto h = hadamard_row(r);
    // A token's row dotted with its own position row gives 0.25 × 64 = 16 and with another listed
    // token's row 0; unlisted tokens keep zero embeddings.
    for (uint64_t j = 0; j < D; ++j) w.token_embedding[token * D + j] = f32_to_f16(0.25f * h[j]);
    return r;
  };
  // Special token ids depend on the vocabulary size passed in.
  const SpecialTokens sp = special_tokens(V);
  for (auto [pos, token] : next) {
    const auto h = hadamard_row(dir_of(token));
    for (uint64_t j = 0; j < D; ++j) w.positional_embedding[pos * D + j] = f32_to_f16(h[j]);
  }
  // Every other position points at end of text.
  const auto eot = hadamard_row(dir_of(sp.end_of_text));
  // Positions 0..3 without an entry stay zero; from 4 on they point at end of text.
  for (uint32_t pos = 4; pos < packed_positions; ++pos)
    if (!next.count(pos))
      for (uint64_t j = 0; j < D; ++j) w.positional_embedding[pos * D + j] = f32_to_f16(eot[j]);
  weights::DecoderLayerWeights zero;
  for (auto* t : {&zero.sa_ln_w, &zero.sa_ln_b, &zero.sa_bq, &zero.sa_bv, &zero.sa_bo, &zero.ca_ln_w,
                  &zero.ca_ln_b, &zero.ca_bq, &zero.ca_bv, &zero.ca_bo, &zero.ffn_ln_w, &zero.ffn_ln_b,
                  &zero.ffn_b2})
    t->assign(D, 0);
  for (auto* t : {&zero.sa_wq, &zero.sa_wk, &zero.sa_wv, &zero.sa_wo, &zero.ca_wq, &zero.ca_wk, &zero.ca_wv,
                  &zero.ca_wo})
    t->assign(D * D, 0);
  zero.ffn_w1.assign(128 * D, 0), zero.ffn_b1.assign(128, 0), zero.ffn_w2.assign(D * 128, 0);
  // Two layers whose every weight, bias and layer-norm parameter is 0.
  w.layers = {zero, zero};
  // Final layer norm with weight 1 and bias 0; a zero-mean ±1 row already has mean 0 and variance
  // 1.
  w.ln_w.assign(D, f32_to_f16(1.0f));
  w.ln_b.assign(D, 0);
  return w;
}

const WhisperTokenizer& vocabulary() {
  // Loaded once per process; a failure is reported once and an empty tokenizer returned so
  // dependent tests fail on their own checks.
  static const WhisperTokenizer t = [] {
    auto v = load_vocab(std::string(QBT_SHARED_DATA) + "/vocab.json");
    if (!v) ADD_FAILURE() << v.error().display();
    return v ? *std::move(v) : WhisperTokenizer{};
  }();
  return t;
}

struct Gpu {
  // One device and queue, built on first use by gpu_device and shared by every test here.
  gpu::Device device = *gpu::Device::system_default();
  gpu::CommandQueue queue = device.new_command_queue();
};

Gpu& gpu_device() {
  static Gpu g;
  return g;
}

gpu::Buffer encoder_output(const std::vector<uint16_t>& values) {
  // Two bytes per f16 value.
  return *gpu_device().device.new_buffer_with_bytes(values.data(), values.size() * 2);
}

std::vector<uint16_t> random_encoder_output(uint64_t D, uint32_t seed) {
  std::mt19937 rng(seed);
  return random_f16(1500 * D, 1.0f, rng);
}

error::Result<GpuDecoder> build(const weights::DecoderWeights& w, std::string* lines = nullptr) {
  ::testing::internal::CaptureStderr();
  auto d = create_gpu_decoder(gpu_device().device, gpu_device().queue, w, vocabulary());
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (lines) *lines = err;
  return d;
}

// One decode as the engine runs it: the self-attention cache zeroed first.
error::Result<GpuDecodeResult> decode(GpuDecoder& d, const gpu::Buffer& enc, std::string* lines = nullptr) {
  // Needed because tests reuse one decoder: without it a second decode would start from the first
  // one's self-attention cache.
  std::memset(d.self_kv_cache.contents(), 0, d.self_kv_cache.length());
  ::testing::internal::CaptureStderr();
  auto r = gpu_decode(d, enc);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (lines) *lines = err;
  return r;
}

// The CPU decoder's text and tokens for the same encoder output.
struct CpuResult {
  std::string text;
  std::vector<uint32_t> tokens;
};
CpuResult cpu_decode(const weights::DecoderWeights& w, const std::vector<uint16_t>& enc, std::string_view language,
                     bool translate = false) {
  NativeDecoder d = create_native_decoder(w, vocabulary());
  set_native_decoder_language(d, language, translate);
  ::testing::internal::CaptureStderr();
  auto text = native_decode(d, enc);
  EXPECT_TRUE(text) << text.error().display();
  // The cross caches stay filled: run the same greedy decoding again for
  // its tokens.
  for (auto& c : d.self_k_cache) std::fill(c.begin(), c.end(), 0.0f);
  for (auto& c : d.self_v_cache) std::fill(c.begin(), c.end(), 0.0f);
  auto tokens = greedy_decode([&](uint32_t t, uint32_t p) { return native_decoder_step(d, t, p); },
                              w.vocab_size, language, translate);
  ::testing::internal::GetCapturedStderr();
  // An empty text stands for a failed decode, already reported above.
  return {text ? *text : "", tokens};
}

// ---- construction ----------------------------------------------------------------------

TEST(GpuDecoderConstruction, WritesItsLinesInOrder) {
  const Dims dims{128, 2, 256, 2, 51865};
  auto w = random_model(dims, 1);
  std::string lines;
  auto d = build(w, &lines);
  ASSERT_TRUE(d) << d.error().display();
  const auto& name = gpu_device().device.name();
  const auto sizes = decoder_buffer_sizes(d->layout, dims.D, dims.F, dims.V, dims.L);
  const std::vector<std::string> expected = {
      "[decoder] tiled GEMM cross-KV kernel loaded",
      "[decoder] multi-TG GEMV kernels loaded",
      "[decoder] batched QKV GEMV kernel loaded",
      "[decoder] fused LN+GEMV kernel loaded",
      "[decoder] parallel attention heads kernels loaded",
      "[decoder] device=" + debug_quoted(name) + " n_tgs=" + std::to_string(chip_tier(name)),
      "[decoder] mega-dispatch cross-KV ACTIVE (4 projections)",
      "[decoder] multi-TG decode path ACTIVE",
      weights_line(sizes),
      residency_line(sizes, true),
  };
  // Each expected line is searched after the previous match, so other lines may fall between them
  // but order is enforced.
  size_t at = 0;
  for (const auto& line : expected) {
    const size_t found = lines.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << lines;
    at = found + line.size();
  }
  EXPECT_EQ(d->n_tgs, chip_tier(name));
  EXPECT_EQ(d->language, "auto");
  EXPECT_FALSE(d->translate);
  // 2 × 128 × 1824 = 466,944 bytes here; the cross cache is 6000 × 2 × 128 = 1,536,000.
  EXPECT_EQ(d->self_kv_cache.length(), dims.L * dims.D * 1824);
  EXPECT_EQ(d->cross_kv_cache.length(), 6000 * dims.L * dims.D);
  EXPECT_EQ(d->packed_weights.length(), d->layout.total_bytes);
  // The packed buffer holds the tensors at their layout offsets.
  const auto* packed = static_cast<const uint16_t*>(d->packed_weights.contents());
  const AttentionBlock a = attention_block(dims.D);
  const FfnBlock f = ffn_block(dims.D, dims.F);
  // Byte offset of layer 1; the indexes below halve byte offsets into f16 positions.
  const uint64_t l1 = d->layout.layers_start + d->layout.layer_stride;
  EXPECT_EQ(packed[d->layout.pos_emb_off / 2 + 5], w.positional_embedding[5]);
  EXPECT_EQ(packed[(l1 + d->layout.cross_attn_off + a.bv) / 2 + 3], w.layers[1].ca_bv[3]);
  EXPECT_EQ(packed[(l1 + d->layout.ffn_off + f.w2) / 2 + 7], w.layers[1].ffn_w2[7]);
  EXPECT_EQ(packed[d->layout.final_ln_b_off / 2 + dims.D - 1], w.ln_b.back());
}

TEST(GpuDecoderConstruction, RefusesModelsOutsideItsLayout) {
  struct Case {
    const char* what;
    std::function<void(weights::DecoderWeights&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"odd d_model", [](auto& w) { w.d_model = 127; }, "d_model must be even for half2 vectorization"},
      {"odd d_ff", [](auto& w) { w.d_ff = 255; }, "d_ff must be even for half2 vectorization"},
      {"no heads", [](auto& w) { w.n_heads = 0; }, "n_heads must be at least 1"},
      {"447 positions", [](auto& w) { w.positional_embedding.resize(447 * 128); }, "Packed weight size mismatch"},
      {"a short bias", [](auto& w) { w.layers[1].sa_bq.pop_back(); }, "Packed weight size mismatch"},
      {"compensating sizes",
       [](auto& w) {
         // Total bytes stay equal while two tensors change size, and the build must still refuse.
         w.layers[0].sa_bq.pop_back();
         w.layers[0].sa_bv.push_back(0);
       },
       "Packed weight size mismatch"},
  };
  const auto base = random_model({128, 2, 256, 2, 51865}, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = base;
    c.edit(w);
    auto d = build(w);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, error::ErrorKind::Inference);
    EXPECT_EQ(d.error().message, c.message);
  }
}

TEST(GpuDecoderConstruction, MissingKernelLibraryIsAnError) {
  auto w = random_model({128, 2, 256, 1, 51865}, 3);
  ::testing::internal::CaptureStderr();
  auto d = create_gpu_decoder(gpu_device().device, gpu_device().queue, w, vocabulary(), qbt_test_kernel_blobs);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "Inference error: Failed to load kernel library 'decoder_embed': not embedded");
}

TEST(GpuDecoderConstruction, OutOfMemoryGivesTheSizeInMegabytesWithOneDecimal) {
  // Too small for the 51865 x 128 token embedding (12.7 MB).
  auto small = gpu::Device::create({.threads = 1, .max_buffer_length = 8u << 20});
  ASSERT_TRUE(small);
  gpu::CommandQueue queue = small->new_command_queue();
  auto w = random_model({128, 2, 256, 1, 51865}, 4);
  ::testing::internal::CaptureStderr();
  auto d = create_gpu_decoder(*small, queue, w, vocabulary());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(d);
  EXPECT_TRUE(std::regex_match(d.error().message, std::regex(R"(GPU OOM: failed to allocate '\w+' buffer \(\d+\.\d MB\))")))
      << d.error().message;
}

TEST(GpuDecoderConstruction, ResidencyFollowsTheMemoryLockLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
  // Two 1 MiB buffers: 2 MiB together.
  auto a = *gpu_device().device.new_buffer(1 << 20), b = *gpu_device().device.new_buffer(1 << 20);

  rlimit low = saved;
  // 1 MiB, or the hard limit if lower, cannot lock both buffers, so pinning is skipped and false
  // returned.
  low.rlim_cur = 1 << 20;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < low.rlim_cur) low.rlim_cur = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);
  ::testing::internal::CaptureStderr();
  auto skipped = pin_residency_set({a, b});
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(skipped);
  EXPECT_EQ(lines, "[decoder] RLIMIT_MEMLOCK too low, skipping ResidencySet\n");

  rlimit enough = saved;
  // 4 MiB covers both buffers; tried only when the hard limit allows raising to it.
  enough.rlim_cur = 4 << 20;
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max >= enough.rlim_cur) {
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &enough), 0);
    ::testing::internal::CaptureStderr();
    auto pinned = pin_residency_set({a, b});
    lines = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pinned);
    EXPECT_EQ(lines, "[decoder] ResidencySet: 2 buffers pinned\n");
  }
  // Restores the process's original limit for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);
}

// ---- decoding against the CPU decoder -------------------------------------------------------

struct Variant {
  const char* name;
  void (*remove)(GpuDecoder&);
};
// Each entry drops pipelines from a built decoder; decoding must still give the CPU decoder's
// tokens.
const Variant kVariants[] = {
    {"all pipelines", [](GpuDecoder&) {}},
    {"no batched QKV", [](GpuDecoder& d) { d.decoder_qkv_gemv.reset(); }},
    {"no fused LN+GEMV", [](GpuDecoder& d) { d.decoder_ln_gemv.reset(); }},
    {"mega cross-KV", [](GpuDecoder& d) { d.cross_kv_tiled_gemm.reset(); }},
    {"legacy cross-KV",
     [](GpuDecoder& d) {
       d.cross_kv_tiled_gemm.reset();
       d.cross_kv_proj_mega.reset();
     }},
    {"mega without its table",
     [](GpuDecoder& d) {
       d.cross_kv_tiled_gemm.reset();
       d.cross_kv_table.reset();
     }},
};

TEST(GpuDecode, SameTokensAsTheCpuDecoder) {
  struct Model {
    Dims dims;
    uint32_t seed;
    const char* language;
  };
  const Model models[] = {
      {{128, 2, 256, 2, 51865}, 11, "auto"},
      {{128, 2, 256, 2, 51865}, 12, "en"},
      {{192, 3, 384, 3, 51865}, 13, "de"},
      {{64, 1, 128, 1, 51866}, 14, "auto"},
  };
  for (const Model& m : models) {
    SCOPED_TRACE("D " + std::to_string(m.dims.D) + " seed " + std::to_string(m.seed) + " language " + m.language);
    const auto w = random_model(m.dims, m.seed);
    auto d = build(w);
    ASSERT_TRUE(d) << d.error().display();
    set_gpu_decoder_language(*d, m.language, false);
    for (uint32_t e = 0; e < 2; ++e) {
      const auto enc_values = random_encoder_output(m.dims.D, m.seed * 10 + e);
      const auto enc = encoder_output(enc_values);
      const CpuResult want = cpu_decode(w, enc_values, m.language);
      ASSERT_FALSE(want.tokens.empty());
      // Every pipeline variant on the first output of the first model; the
      // full set elsewhere.
      for (const Variant& v : kVariants) {
        // kVariants itself is the first entry, "all pipelines"; any other model or output runs
        // only that entry.
        if (&v != kVariants && (&m != models || e != 0)) break;
        SCOPED_TRACE(v.name);
        // The pipelines are put back right after the decode, before any assertion, so the next
        // variant starts from the full set.
        const auto kept = std::make_tuple(d->cross_kv_proj, d->cross_kv_proj_mega, d->cross_kv_tiled_gemm,
                                          d->decoder_qkv_gemv, d->decoder_ln_gemv, d->cross_kv_table);
        v.remove(*d);
        auto got = decode(*d, enc);
        std::tie(d->cross_kv_proj, d->cross_kv_proj_mega, d->cross_kv_tiled_gemm, d->decoder_qkv_gemv,
                 d->decoder_ln_gemv, d->cross_kv_table) = kept;
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->tokens, want.tokens);
        EXPECT_EQ(got->text, want.text);
      }
    }
  }
}

// ---- weights shared by both decoders ------------------------------------------------

// A store's decoder weights loaded both ways: as host arrays and into one
// device buffer.
struct StoreWeights {
  // Declared first, so it is destroyed last and the store directory outlives both loaded copies.
  qbt::fixtures::TempDir tmp;
  weights::DecoderWeights host;
  weights::SharedDecoderWeights shared;
};

std::unique_ptr<StoreWeights> store_weights(qbt::fixtures::StoreSpec spec) {
  auto s = std::make_unique<StoreWeights>();
  spec.scale = 0.05f;
  auto dir = qbt::fixtures::write_model_store(s->tmp.path(), spec);
  // The comma operator records the failure and then returns nullptr.
  if (!dir) return ADD_FAILURE() << dir.error(), nullptr;
  auto m = weights::load_manifest(*dir);
  if (!m) return ADD_FAILURE() << m.error(), nullptr;
  auto host = weights::load_decoder_weights(*m);
  auto shared = weights::load_decoder_weights(*m, gpu_device().device);
  // Both the load result and the weights inside it must be present.
  if (!host || !*host || !shared || !*shared) return ADD_FAILURE() << "decoder weights did not load", nullptr;
  s->host = std::move(**host);
  s->shared = std::move(**shared);
  return s;
}

std::vector<uint32_t> native_tokens(NativeDecoder d, const std::vector<uint16_t>& enc) {
  set_native_decoder_language(d, "en", false);
  ::testing::internal::CaptureStderr();
  auto text = native_decode(d, enc);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(text) << text.error().display();
  for (auto& c : d.self_k_cache) std::fill(c.begin(), c.end(), 0.0f);
  for (auto& c : d.self_v_cache) std::fill(c.begin(), c.end(), 0.0f);
  return greedy_decode([&](uint32_t t, uint32_t p) { return native_decoder_step(d, t, p); }, d.weights.vocab_size,
                       "en", false);
}

TEST(SharedDecoderWeights, BothDecodersReadTheOneBufferAndDecodeAsFromTheirOwnCopies) {
  auto s = store_weights(qbt::fixtures::StoreSpec::small());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->shared.buffer);

  ::testing::internal::CaptureStderr();
  auto gpu = create_gpu_decoder(gpu_device().device, gpu_device().queue, s->shared, vocabulary());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gpu) << gpu.error().display();
  // The GPU decoder reuses the store's buffer rather than packing a copy, yet the next check
  // demands its bytes equal a freshly packed copy's.
  EXPECT_TRUE(gpu->packed_weights.same_storage(s->shared.buffer));
  auto copied = build(s->host);
  ASSERT_TRUE(copied) << copied.error().display();
  ASSERT_EQ(gpu->packed_weights.length(), copied->packed_weights.length());
  EXPECT_EQ(std::memcmp(gpu->packed_weights.contents(), copied->packed_weights.contents(),
                        copied->packed_weights.length()),
            0);

  NativeDecoder cpu = create_native_decoder(s->shared, vocabulary());
  EXPECT_EQ(static_cast<const void*>(cpu.weights.token_embedding.data()), s->shared.buffer.contents());
  EXPECT_EQ(cpu.weights.layers[1].ffn_b2.data(), s->shared.view.layers[1].ffn_b2.data());

  const auto enc_values = random_encoder_output(128, 5);
  const auto want = native_tokens(create_native_decoder(s->host, vocabulary()), enc_values);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(native_tokens(std::move(cpu), enc_values), want);

  set_gpu_decoder_language(*gpu, "en", false);
  set_gpu_decoder_language(*copied, "en", false);
  auto got = decode(*gpu, encoder_output(enc_values));
  auto from_copy = decode(*copied, encoder_output(enc_values));
  ASSERT_TRUE(got && from_copy);
  EXPECT_EQ(got->tokens, from_copy->tokens);
}

TEST(SharedDecoderWeights, AStoreOutsideThePackedLayoutStillServesTheCpuDecoder) {
  qbt::fixtures::StoreSpec spec = qbt::fixtures::StoreSpec::small();
  // Half of the 448 positions the packed layout expects, so only the GPU decoder must refuse it.
  spec.max_target_positions = 224;  // the layout holds 448 positions
  auto s = store_weights(spec);
  ASSERT_TRUE(s);
  ::testing::internal::CaptureStderr();
  auto gpu = create_gpu_decoder(gpu_device().device, gpu_device().queue, s->shared, vocabulary());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error().message, "Packed weight size mismatch");

  const auto enc_values = random_encoder_output(128, 6);
  const auto want = native_tokens(create_native_decoder(s->host, vocabulary()), enc_values);
  EXPECT_EQ(native_tokens(create_native_decoder(s->shared, vocabulary()), enc_values), want);
}

TEST(GpuDecode, WithoutAnyCrossKvPipelineEveryDecodeFails) {
  const auto w = random_model({128, 2, 256, 1, 51865}, 21);
  auto d = build(w);
  ASSERT_TRUE(d);
  d->cross_kv_tiled_gemm.reset();
  d->cross_kv_proj_mega.reset();
  d->cross_kv_proj.reset();
  const auto enc = encoder_output(random_encoder_output(128, 1));
  // A second call fails the same way; the first failure leaves no state that changes the outcome.
  for (int i = 0; i < 2; ++i) {
    auto r = decode(*d, enc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Inference error: No cross-KV PSO available (tiled, mega, or legacy)");
  }
}

TEST(GpuDecode, ShortEncoderOutputFailsTheProjection) {
  const auto w = random_model({128, 2, 256, 1, 51865}, 22);
  auto d = build(w);
  ASSERT_TRUE(d);
  // One element short of 1500 × 128.
  const auto enc = encoder_output(std::vector<uint16_t>(1500 * 128 - 1));
  auto r = decode(*d, enc);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("Inference error: GPU tiled cross-KV projection failed: Error {"));
}

// ---- programmed models: the generation rules, exactly --------------------------------------

struct Programmed {
  std::vector<uint32_t> sequence;  // tokens chosen at positions 4, 5, ...
  std::vector<uint32_t> want;
};

std::map<uint32_t, uint32_t> program(const std::vector<uint32_t>& sequence) {
  std::map<uint32_t, uint32_t> next;
  // sequence[i] is the choice at position 4 + i.
  for (uint32_t i = 0; i < sequence.size(); ++i) next[4 + i] = sequence[i];
  return next;
}

TEST(GpuDecode, RepetitionStopsAndTheTokenLimit) {
  // Ids of plain words in the real vocabulary.
  const uint32_t A = 1002, B = 2003, C = 3004, E = 4005;
  std::vector<uint32_t> cycle4;
  // 230 tokens cycling through four ids, ten beyond the 220-token limit.
  for (int i = 0; i < 230; ++i) cycle4.push_back(std::vector<uint32_t>{A, B, C, E}[i % 4]);
  const std::vector<Programmed> cases = {
      {{A, B, A, B, A, B, C, C}, {A, B, A, B, A, B}},
      {{A, B, C, A, B, C, A, B, C, E}, {A, B, C, A, B, C, A, B, C}},
      {{A, B, C, E, 50257, A}, {A, B, C, E}},
      {cycle4, std::vector<uint32_t>(cycle4.begin(), cycle4.begin() + 220)},
  };
  const auto enc_values = random_encoder_output(64, 3);
  const auto enc = encoder_output(enc_values);
  for (const auto& c : cases) {
    SCOPED_TRACE("sequence of " + std::to_string(c.want.size()));
    const auto w = programmed_model(51865, program(c.sequence));
    auto d = build(w);
    ASSERT_TRUE(d) << d.error().display();
    set_gpu_decoder_language(*d, "en", false);
    std::string lines;
    auto got = decode(*d, enc, &lines);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->tokens, c.want);
    EXPECT_EQ(got->text, decode_tokens(vocabulary(), c.want));
    EXPECT_EQ(cpu_decode(w, enc_values, "en").tokens, c.want);
    EXPECT_THAT(lines, HasSubstr("[gpu-decode] gen:       "));
    EXPECT_THAT(lines, HasSubstr(fmt::format("({} tokens, ", c.want.size())));
    // The total counts the four prompt tokens as well.
    EXPECT_THAT(lines, HasSubstr(fmt::format("({} tokens total)", c.want.size() + 4)));
  }
}

TEST(GpuDecode, EndOfTextFirstGivesNoSpeechAndTheSevenLines) {
  // No entries: every position from 4 points at end of text, so the first generated token ends the
  // output.
  const auto w = programmed_model(51865, {});
  auto d = build(w);
  ASSERT_TRUE(d);
  set_gpu_decoder_language(*d, "en", false);
  std::string lines;
  auto got = decode(*d, encoder_output(random_encoder_output(64, 4)), &lines);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "(no speech detected)");
  EXPECT_TRUE(got->tokens.empty());
  EXPECT_GT(got->total_ms, 0.0);
  const std::regex format(
      "\\[gpu-decode\\] cross_kv:  [ \\d]{4}\\d\\.\\d\\dms  \\(GPU compute x 4\\)\n"
      "\\[gpu-decode\\] prefix:    [ \\d]{4}\\d\\.\\d\\dms  \\(4 prefix tokens\\)\n"
      "\\[gpu-decode\\] gen:       [ \\d]{4}\\d\\.\\d\\dms  \\(0 tokens, 0\\.00ms/tok\\)\n"
      "\\[gpu-decode\\] per_tok:   [ \\d]{4}\\d\\.\\d\\dms  \\(9 dispatches/tok\\)\n"
      "\\[gpu-decode\\] total:     [ \\d]{4}\\d\\.\\d\\dms  \\(4 tokens total\\)\n"
      "\\[gpu-decode\\] tokens: \\[\\]\n"
      "\\[gpu-decode\\] text: \"\"\n");
  EXPECT_TRUE(std::regex_match(lines, format)) << lines;
}

TEST(GpuDecode, TokensLineShowsTheFirstTwentyAndTheTextLineIsEscaped) {
  // 50 → "S", 1 → "\"", 59 → "\\": the quote and the backslash come out escaped.
  std::vector<uint32_t> seq = {50, 1, 59};
  // Odd places take 1002, even ones 2003 + i, so no pair or triple of tokens recurs.
  for (uint32_t i = 0; i < 30; ++i) seq.push_back(i % 2 ? 1002 : 2003 + i);
  const auto w = programmed_model(51865, program(seq));
  auto d = build(w);
  ASSERT_TRUE(d);
  set_gpu_decoder_language(*d, "en", false);
  std::string lines;
  auto got = decode(*d, encoder_output(random_encoder_output(64, 5)), &lines);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->tokens, seq);
  std::string list = "[";
  // The tokens line lists only the first 20 of the 33 tokens.
  for (size_t i = 0; i < 20; ++i) list += (i ? ", " : "") + std::to_string(seq[i]);
  EXPECT_THAT(lines, HasSubstr("[gpu-decode] tokens: " + list + "]\n"));
  EXPECT_THAT(lines, HasSubstr("[gpu-decode] text: " + debug_quoted(got->text) + "\n"));
  EXPECT_THAT(lines, HasSubstr("[gpu-decode] text: \"S\\\"\\\\"));
}

TEST(GpuDecode, DetectsTheLanguageWhenNoneIsConfigured) {
  // Position 0 points at German (50261); positions 1-3 would be fed the
  // detected or configured language, the task and no-timestamps.
  auto next = program({1002, 2003, 1002, 2003, 1002, 2003});
  // Position 0 chooses 50261, which becomes the detected language whenever none is configured.
  next[0] = 50261;
  const auto w = programmed_model(51865, next);
  auto d = build(w);
  ASSERT_TRUE(d);
  const auto enc = encoder_output(random_encoder_output(64, 6));
  for (const char* language : {"auto", "klingon", "fr"}) {
    SCOPED_TRACE(language);
    set_gpu_decoder_language(*d, language, false);
    std::string lines;
    auto got = decode(*d, enc, &lines);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->tokens.size(), 6u);
    // "klingon" is treated like "auto" and detects; only "fr" skips detection.
    const bool detects = std::string(language) != "fr";
    EXPECT_EQ(lines.find("[gpu-decode] detected language token: 50261\n") != std::string::npos, detects) << lines;
    EXPECT_EQ(lines.find("detected language") != std::string::npos, detects);
  }
}

TEST(GpuDecode, StepRefusesPositionsPastTheCache) {
  const auto w = programmed_model(51865, {});
  auto d = build(w);
  ASSERT_TRUE(d);
  auto cb = d->queue.command_buffer();
  auto enc = cb.compute_command_encoder();
  // Position 228 equals the limit and is refused before anything is encoded.
  auto r = encode_decode_step(*d, enc, 50258, 228, 50258);
  enc.end_encoding();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, error::ErrorKind::Decoder);
  EXPECT_EQ(r.error().message, "pos 228 exceeds max 228");
}

TEST(GpuDecode, TwoDecodesOfTheSameOutputAgree) {
  const auto w = random_model({128, 2, 256, 2, 51865}, 31);
  auto d = build(w);
  ASSERT_TRUE(d);
  const auto enc = encoder_output(random_encoder_output(128, 31));
  // Both decodes run on one decoder; decode zeroes the self-attention cache each time, so they
  // must agree.
  auto first = decode(*d, enc);
  auto second = decode(*d, enc);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->tokens, second->tokens);
  EXPECT_EQ(first->text, second->text);
}

}  // namespace
}  // namespace qbt::decode
