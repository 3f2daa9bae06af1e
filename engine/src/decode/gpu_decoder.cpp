/*
 * Builds and runs the GPU text decoder. create_gpu_decoder loads the embedded kernel libraries and
 * pipeline states, some required and some optional, and checks the dimensions. It then packs every
 * weight as f16 into one buffer at the offsets packed_layout computes, allocates the work buffers
 * and, when it can, a cross-KV table and a pinned residency set. gpu_decode projects the encoder
 * output into the cross-attention cache once and runs the four-token prefix. It then generates one
 * token per command buffer with encode_decode_step. Each step's token is read back from the shared
 * result buffer, and the self-attention cache carries earlier positions from step to step.
 */
#include "decode/gpu_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/console.hpp"
#include "platform/unicode.hpp"

namespace qbt::decode {

using error::EngineError;
using error::fail;
using error::Result;
using gpu::ComputePipelineState;
using namespace qbt::shaders;

namespace {

constexpr double kMiB = 1048576.0;

// Checked arithmetic for the layout: a hostile manifest must not wrap it.
struct Checked {
  uint64_t v = 0;
  bool ok = true;
};
Checked operator*(Checked a, Checked b) {
  Checked r;
  r.ok = a.ok && b.ok && !__builtin_mul_overflow(a.v, b.v, &r.v);
  return r;
}
Checked operator+(Checked a, Checked b) {
  Checked r;
  r.ok = a.ok && b.ok && !__builtin_add_overflow(a.v, b.v, &r.v);
  return r;
}
Checked c(uint64_t v) { return {v, true}; }

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Looks a library up by name in the embedded registry; a missing one is an inference error, not a
// crash.
Result<gpu::Library> load_library(const gpu::Device& device, gpu::EmbeddedRegistry registry, std::string_view name) {
  auto bytes = gpu::embedded_library(name, registry);
  if (!bytes) return fail(EngineError::inference(fmt::format("Failed to load kernel library '{}': {}", name, "not embedded")));
  auto library = gpu::load_metallib(device, *bytes, name);
  if (!library) return fail(EngineError::inference(library.error()));
  return *std::move(library);
}

Result<ComputePipelineState> make_decoder_pipeline_state(const gpu::Device& device, const gpu::Library& library,
                                                         std::string_view name) {
  auto function = library.new_function(name);
  if (!function) return fail(EngineError::inference(fmt::format("{} not found in kernel library", name)));
  auto state = device.new_compute_pipeline_state(*function);
  if (!state) return fail(EngineError::inference(fmt::format("{} PSO: {}", name, state.error())));
  return *std::move(state);
}

// For optional kernels: any failure, including a missing function, becomes nullopt, and its error
// text is dropped.
std::optional<ComputePipelineState> optional_state(const gpu::Device& device, const gpu::Library& library,
                                                   std::string_view name) {
  auto state = make_decoder_pipeline_state(device, library, name);
  if (!state) return std::nullopt;
  return *std::move(state);
}

// The size in the out-of-memory message is in MiB (size / 1048576) with one decimal.
Result<gpu::Buffer> new_decoder_buffer(const gpu::Device& device, std::string_view name, uint64_t size) {
  auto buffer = device.new_buffer(size);
  if (!buffer) {
    return fail(EngineError::inference(
        fmt::format("GPU OOM: failed to allocate '{}' buffer ({:.1f} MB)", name, double(size) / kMiB)));
  }
  return *std::move(buffer);
}

// The command buffer's failure in a debug form: code, description, domain
// and user information.
std::string debug_error(const gpu::CommandBuffer& cb) {
  const std::string what = cb.error().value_or("command buffer did not complete");
  return fmt::format("Error {{ code: 1, localized_description: {}, domain: \"qbt.gpu.CommandBuffer\", user_info: {{}} }}",
                     debug_quoted(what));
}

// Commits, waits, and tells whether the command buffer completed.
bool run(gpu::CommandBuffer& cb) {
  // Blocks the calling thread until the GPU finishes. Only the Completed status counts as success.
  cb.commit();
  cb.wait_until_completed();
  return cb.status() == gpu::CommandBufferStatus::Completed;
}

// True when the tail repeats with period 1, 2 or 3, three times over. Examples: ..., 5, 5, 5; ...,
// 1, 2, 1, 2, 1, 2; and a, b, c, a, b, c, a, b, c, where each of the last six equals the token
// three before it.
bool repeats(const std::vector<uint32_t>& t) {
  const size_t n = t.size();
  if (n >= 3 && t[n - 1] == t[n - 2] && t[n - 2] == t[n - 3]) return true;
  if (n >= 6 && t[n - 2] == t[n - 4] && t[n - 4] == t[n - 6] && t[n - 1] == t[n - 3] && t[n - 3] == t[n - 5])
    return true;
  if (n >= 9) {
    bool same = true;
    for (size_t i = n - 6; i < n && same; ++i) same = t[i] == t[i - 3];
    if (same) return true;
  }
  return false;
}

// Plain truncation. Callers check the values beforehand, as create_gpu_decoder does for its 32-bit
// limits.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

// ---- layout -------------------------------------------------------------------

std::optional<PackedLayout> packed_layout(uint64_t d_model, uint64_t d_ff, uint64_t vocab_size, uint64_t n_layers) {
  // Byte offsets of the packed buffer at 2 bytes per value: token embeddings (V·D), positional
  // embeddings (packed_positions·D), then L layers of stride bytes, then the final norm weight and
  // bias. Within a layer, the self-attention block (8D²+10D bytes) is followed by the
  // cross-attention block and then the feed-forward block (4DF+6D+2F). Those three add up to the
  // stride.
  const Checked D = c(d_model), F = c(d_ff), V = c(vocab_size), L = c(n_layers);
  const Checked pos = c(2) * V * D;
  const Checked start = pos + c(2 * packed_positions) * D;
  const Checked stride = c(16) * D * D + c(26) * D + c(4) * D * F + c(2) * F;
  const Checked cross = c(8) * D * D + c(10) * D;
  const Checked ffn = c(16) * D * D + c(20) * D;
  const Checked ln_w = start + L * stride;
  const Checked ln_b = ln_w + c(2) * D;
  const Checked total = ln_w + c(4) * D;
  // Any overflow anywhere makes the whole layout unavailable instead of a wrapped one.
  for (const Checked& x : {pos, start, stride, cross, ffn, ln_w, ln_b, total})
    if (!x.ok) return std::nullopt;
  return PackedLayout{0, pos.v, start.v, stride.v, 0, cross.v, ffn.v, ln_w.v, ln_b.v, total.v};
}

// Offsets inside an attention block: norm weight, norm bias, wq, bq, wk, wv, bv, wo, bo. There is
// no key bias. Example for D = 4: 0, 8, 16, 48, 56, 88, 120, 128, 160, and the block ends at 168.
AttentionBlock attention_block(uint64_t D) {
  return {0, 2 * D, 4 * D, 2 * D * D + 4 * D, 2 * D * D + 6 * D, 4 * D * D + 6 * D, 6 * D * D + 6 * D,
          6 * D * D + 8 * D, 8 * D * D + 8 * D};
}

FfnBlock ffn_block(uint64_t D, uint64_t F) {
  // Offsets inside a feed-forward block: norm weight, norm bias, w1 (F×D), b1, w2 (D×F), b2,
  // matching the packing order in pack_decoder_weights.
  return {0, 2 * D, 4 * D, 2 * D * F + 4 * D, 2 * D * F + 4 * D + 2 * F, 4 * D * F + 4 * D + 2 * F};
}

DecoderBufferSizes decoder_buffer_sizes(const PackedLayout& layout, uint64_t D, uint64_t F, uint64_t V, uint64_t L) {
  DecoderBufferSizes s{};
  s.packed_weights = layout.total_bytes;
  // hidden, logits and the model-width vectors hold f32 values, 4 bytes each; result holds one
  // 32-bit token id.
  s.hidden = 4 * D;
  s.self_kv_cache = L * D * 1824;  // 2 · L · 228 · D · 4
  s.cross_kv_cache = 6000 * L * D;  // per layer 1500 frames of keys and of values, f16
  s.logits = 4 * V;
  s.result = 4;
  s.vector = 4 * D;
  s.ffn_mid = 4 * F;
  s.cross_kv_table = 2 * L * sizeof(ProjectionParams);
  return s;
}

std::string weights_line(const DecoderBufferSizes& s) {
  const uint64_t mib = 1048576;
  // A summary in whole MiB, rounded down, that leaves out the per-step work vectors and the table.
  const uint64_t total = s.packed_weights + s.cross_kv_cache + s.self_kv_cache + s.hidden + s.logits + s.result;
  return fmt::format("[decoder] weights: {} MB, cross_kv: {} MB, self_kv: {} MB, total: {} MB",
                     s.packed_weights / mib, s.cross_kv_cache / mib, s.self_kv_cache / mib, total / mib);
}

std::string residency_line(const DecoderBufferSizes& s, bool with_table) {
  // 12 buffers are the packed weights and the 11 work buffers, counting the five model-width
  // vectors; with the table it is 13. This matches the list pinned in create_gpu_decoder.
  const uint64_t bytes = s.packed_weights + s.hidden + s.self_kv_cache + s.cross_kv_cache + s.logits + s.result +
                         5 * s.vector + s.ffn_mid + (with_table ? s.cross_kv_table : 0);
  return fmt::format("[decoder] ResidencySet: {} buffers, {} MB", with_table ? 13 : 12, bytes / 1048576);
}

uint32_t chip_tier(std::string_view name) {
  // Threadgroups per matrix-vector dispatch, chosen by a substring of the device name. "Max" or
  // "Ultra" is checked before "Pro", and any other name gets 10.
  if (name.find("Max") != std::string_view::npos || name.find("Ultra") != std::string_view::npos) return 40;
  if (name.find("Pro") != std::string_view::npos) return 20;
  return 10;
}

// Two records per layer, keys then values, with byte offsets into the packed weights and into the
// cross-KV cache. Only the single-dispatch variant reads them.
std::vector<ProjectionParams> build_cross_kv_table(const PackedLayout& layout, uint64_t D, uint64_t L) {
  const AttentionBlock a = attention_block(D);
  std::vector<ProjectionParams> table;
  table.reserve(2 * L);
  for (uint64_t l = 0; l < L; ++l) {
    const uint64_t base = layout.layers_start + layout.cross_attn_off + l * layout.layer_stride;
    table.push_back({u32(base + a.wk), 0, u32(l * 6000 * D), 0, u32(D), 0});
    table.push_back({u32(base + a.wv), u32(base + a.bv), u32(l * 6000 * D + 3000 * D), 1, u32(D), 0});
  }
  return table;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", ch);
      continue;
    }
    // U+0080–U+009F (NEL among them), U+2028 and U+2029 would end the line
    // for a reader that splits at Unicode line breaks.
    if (ch == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", unsigned(static_cast<unsigned char>(s[i + 1])));
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
    if (ch == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u{2028}" : "\\u{2029}";
      i += 2;
      continue;
    }
    out += static_cast<char>(ch);
  }
  out += '"';
  return out;
}

// Index of the largest value in the inclusive range [first, last], or nullopt when the range is
// empty or reaches past the end. Because a later index wins unless the best so far is strictly
// greater, ties go to the last one: values 1, 3, 3 over 0..2 give 2.
std::optional<size_t> argmax_in_range(std::span<const float> values, size_t first, size_t last) {
  if (first > last || last >= values.size()) return std::nullopt;
  size_t best = first;
  for (size_t i = first + 1; i <= last; ++i)
    if (!(values[best] > values[i])) best = i;
  return best;
}

// ---- construction -------------------------------------------------------------

Result<gpu::Buffer> pack_decoder_weights(const gpu::Device& device, const weights::DecoderWeights& w,
                                         const PackedLayout& layout) {
  const uint64_t D = w.d_model, F = w.d_ff, V = w.vocab_size;
  auto buffer = new_decoder_buffer(device, "packed_weights", layout.total_bytes);
  // An allocation failure is returned as it is, with its size message.
  if (!buffer) return buffer;

  // Each tensor must have exactly the values its place in the layout holds:
  // a shorter one would shift every later offset, a longer one overrun.
  const uint64_t DD = D * D;
  // One tensor in packing order, with the number of f16 values its slot in the layout holds.
  struct Piece {
    const std::vector<uint16_t>* values;
    uint64_t expected;
  };
  std::vector<Piece> pieces;
  // 2 embeddings, 24 tensors per layer (9 + 9 attention, 6 feed-forward), then the 2 final norm
  // tensors.
  pieces.reserve(2 + 24 * w.layers.size() + 2);
  pieces.push_back({&w.token_embedding, V * D});
  pieces.push_back({&w.positional_embedding, packed_positions * D});
  for (const auto& l : w.layers) {
    // The order of the layout: per block norm, query, key, value, output.
    for (const auto* b : {&l.sa_ln_w, &l.ca_ln_w}) {
      // The same block list serves both attention blocks; the pointer picks the sa_ or the ca_
      // fields.
      const bool self = b == &l.sa_ln_w;
      const Piece block[] = {
          {self ? &l.sa_ln_w : &l.ca_ln_w, D}, {self ? &l.sa_ln_b : &l.ca_ln_b, D},
          {self ? &l.sa_wq : &l.ca_wq, DD},    {self ? &l.sa_bq : &l.ca_bq, D},
          {self ? &l.sa_wk : &l.ca_wk, DD},    {self ? &l.sa_wv : &l.ca_wv, DD},
          {self ? &l.sa_bv : &l.ca_bv, D},     {self ? &l.sa_wo : &l.ca_wo, DD},
          {self ? &l.sa_bo : &l.ca_bo, D},
      };
      pieces.insert(pieces.end(), std::begin(block), std::end(block));
    }
    const Piece ffn[] = {{&l.ffn_ln_w, D}, {&l.ffn_ln_b, D}, {&l.ffn_w1, F * D},
                         {&l.ffn_b1, F},   {&l.ffn_w2, D * F}, {&l.ffn_b2, D}};
    pieces.insert(pieces.end(), std::begin(ffn), std::end(ffn));
  }
  pieces.push_back({&w.ln_w, D});
  pieces.push_back({&w.ln_b, D});

  uint64_t bytes = 0;
  for (const Piece& p : pieces) {
    // Every tensor must have its exact count, and the total must then equal the layout's size.
    // Only after both checks does any byte get copied.
    if (p.values->size() != p.expected) return fail(EngineError::inference("Packed weight size mismatch"));
    bytes += p.values->size() * 2;
  }
  if (bytes != layout.total_bytes) return fail(EngineError::inference("Packed weight size mismatch"));

  auto* dst = static_cast<unsigned char*>(buffer->contents());
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    // An empty tensor is skipped so memcpy never sees a null source.
    if (!p.values->empty()) std::memcpy(dst + at, p.values->data(), p.values->size() * 2);
    at += p.values->size() * 2;
  }
  return buffer;
}

// Pinning is best effort: any failure is logged and gives nullopt, and the decoder is built either
// way.
std::optional<gpu::ResidencySet> pin_residency_set(const std::vector<gpu::Buffer>& buffers) {
  uint64_t bytes = 0;
  for (const auto& b : buffers) bytes += b.length();
  // The stand-in for the OS version probe: whether the lock limit allows it.
  if (!gpu::can_lock(bytes)) {
    platform::err_line("[decoder] RLIMIT_MEMLOCK too low, skipping ResidencySet");
    return std::nullopt;
  }
  gpu::ResidencySet set;
  for (const auto& b : buffers) set.add_allocation(b);
  if (auto committed = set.commit(); !committed) {
    platform::err("[decoder] ResidencySet creation failed: {}", committed.error());
    return std::nullopt;
  }
  platform::err("[decoder] ResidencySet: {} buffers pinned", buffers.size());
  return set;
}

Result<GpuDecoder> create_gpu_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                      const weights::DecoderWeights& w, WhisperTokenizer tokenizer,
                                      gpu::EmbeddedRegistry registry) {
// Each macro declares `var` in this scope and returns the error from the function when the library
// or the kernel cannot be had.
#define QBT_LIBRARY(var, name)                   \
  auto var = load_library(device, registry, name); \
  if (!var) return fail(std::move(var.error()))
#define QBT_REQUIRE(var, lib, name)                                 \
  auto var = make_decoder_pipeline_state(device, lib, name);         \
  if (!var) return fail(std::move(var.error()))

  // 1. The step kernels every token needs.
  QBT_LIBRARY(embed_lib, "decoder_embed");
  QBT_LIBRARY(final_ln_lib, "decoder_final_ln");
  QBT_LIBRARY(vocab_lib, "decoder_vocab_proj");
  QBT_LIBRARY(argmax_lib, "decoder_argmax");
  QBT_REQUIRE(embed, *embed_lib, "decoder_embed");
  QBT_REQUIRE(final_ln, *final_ln_lib, "decoder_final_ln");
  QBT_REQUIRE(vocab, *vocab_lib, "decoder_vocab_proj");
  QBT_REQUIRE(argmax, *argmax_lib, "decoder_argmax");

  // 2. Matrix-vector kernels and the cross-KV variants.
  QBT_LIBRARY(gemv_lib, "decoder_gemv");
  QBT_REQUIRE(gemv, *gemv_lib, "decoder_gemv");
  QBT_REQUIRE(gemv_residual, *gemv_lib, "decoder_gemv_residual");
  QBT_REQUIRE(layernorm, *gemv_lib, "decoder_layernorm");
  // The three cross-KV variants are all optional here. When none loads, creation still succeeds,
  // and every gpu_decode fails in project_cross_kv.
  auto cross_kv_proj = optional_state(device, *gemv_lib, "cross_kv_proj");
  auto cross_kv_proj_mega = optional_state(device, *gemv_lib, "cross_kv_proj_mega");
  auto cross_kv_tiled = optional_state(device, *gemv_lib, "cross_kv_tiled_gemm");
  if (cross_kv_tiled) platform::err_line("[decoder] tiled GEMM cross-KV kernel loaded");
  platform::err_line("[decoder] multi-TG GEMV kernels loaded");

  // 3, 4. The fused kernels, each optional inside a required library.
  QBT_LIBRARY(qkv_lib, "decoder_qkv_gemv");
  // The fused kernels are optional inside libraries that must load; encode_decode_step falls back
  // to separate dispatches without them.
  auto qkv = optional_state(device, *qkv_lib, "decoder_qkv_gemv");
  if (qkv) platform::err_line("[decoder] batched QKV GEMV kernel loaded");
  QBT_LIBRARY(ln_gemv_lib, "decoder_ln_gemv");
  auto ln_gemv = optional_state(device, *ln_gemv_lib, "decoder_ln_gemv");
  if (ln_gemv) platform::err_line("[decoder] fused LN+GEMV kernel loaded");

  // 5. Attention.
  QBT_LIBRARY(kv_write_lib, "decoder_kv_write");
  QBT_REQUIRE(kv_write, *kv_write_lib, "decoder_kv_write");
  QBT_LIBRARY(sa_lib, "decoder_sa_heads");
  QBT_REQUIRE(sa_heads, *sa_lib, "decoder_sa_heads");
  QBT_LIBRARY(ca_lib, "decoder_ca_heads");
  QBT_REQUIRE(ca_heads, *ca_lib, "decoder_ca_heads");
  platform::err_line("[decoder] parallel attention heads kernels loaded");
#undef QBT_LIBRARY
#undef QBT_REQUIRE

  // 6. Chip tier.
  const uint32_t n_tgs = chip_tier(device.name());
  platform::err("[decoder] device={} n_tgs={}", debug_quoted(device.name()), n_tgs);

  // 7. Layout and packed weights. The kernels read weights as f16 pairs.
  const uint64_t D = w.d_model, F = w.d_ff, V = w.vocab_size, H = w.n_heads, L = w.layers.size();
  // The kernels read weights as f16 pairs, so both widths must be even.
  if (D % 2 != 0) return fail(EngineError::inference("d_model must be even for half2 vectorization"));
  if (F % 2 != 0) return fail(EngineError::inference("d_ff must be even for half2 vectorization"));
  if (H == 0) return fail(EngineError::inference("n_heads must be at least 1"));
  auto layout = packed_layout(D, F, V, L);
  if (!layout) return fail(EngineError::inference("Packed weight size mismatch"));
  // Kernel parameters carry byte offsets and widths as 32-bit values; a
  // larger model would have them wrap and read the wrong weights.
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  // The total weight size and the cross-KV cache size must fit in 32 bits. F ≤ u32/4 keeps the
  // 4F-byte ffn_mid buffer within that limit as well.
  if (layout->total_bytes > kU32 || 6000 * L * D > kU32 || F > kU32 / 4 || H > kU32) {
    return fail(EngineError::inference(fmt::format(
        "packed weights of {} bytes exceed the kernels' 32-bit offsets", layout->total_bytes)));
  }
  auto packed = pack_decoder_weights(device, w, *layout);
  if (!packed) return fail(std::move(packed.error()));

  // 8. Work buffers.
  const DecoderBufferSizes sizes = decoder_buffer_sizes(*layout, D, F, V, L);
  // The order of `work` matters: the returned decoder takes these buffers by index, 0 to 10.
  struct Named {
    const char* name;
    uint64_t size;
    gpu::Buffer buffer;
  };
  Named work[] = {
      {"hidden", sizes.hidden, {}},        {"self_kv_cache", sizes.self_kv_cache, {}},
      {"cross_kv_cache", sizes.cross_kv_cache, {}}, {"logits", sizes.logits, {}},
      {"result", sizes.result, {}},        {"dec_ln_out", sizes.vector, {}},
      {"dec_q_buf", sizes.vector, {}},     {"dec_k_buf", sizes.vector, {}},
      {"dec_v_buf", sizes.vector, {}},     {"dec_attn_out", sizes.vector, {}},
      {"dec_ffn_mid", sizes.ffn_mid, {}},
  };
  for (Named& n : work) {
    auto b = new_decoder_buffer(device, n.name, n.size);
    if (!b) return fail(std::move(b.error()));
    n.buffer = *std::move(b);
  }

  // 9. The single-dispatch cross-KV table.
  std::optional<gpu::Buffer> table;
  // The table is built only for the single-dispatch kernel. If its buffer cannot be allocated,
  // that kernel is dropped as well, so it is never used without its table.
  if (cross_kv_proj_mega) {
    const auto records = build_cross_kv_table(*layout, D, L);
    table = device.new_buffer(records.size() * sizeof(ProjectionParams));
    if (table) {
      if (!records.empty()) std::memcpy(table->contents(), records.data(), records.size() * sizeof(ProjectionParams));
      platform::err("[decoder] mega-dispatch cross-KV ACTIVE ({} projections)", 2 * L);
    } else {
      platform::err_line("[decoder] mega-dispatch cross-KV table alloc failed, using per-layer path");
      cross_kv_proj_mega.reset();
    }
  }

  // 10, 11.
  platform::err_line("[decoder] multi-TG decode path ACTIVE");
  platform::err_line(weights_line(sizes));

  // 12. Residency.
  std::vector<gpu::Buffer> resident = {*packed};
  for (const Named& n : work) resident.push_back(n.buffer);
  if (table) resident.push_back(*table);
  platform::err_line(residency_line(sizes, table.has_value()));
  auto residency = pin_residency_set(resident);

  // 13.
  return GpuDecoder{
      .tokenizer = std::move(tokenizer),
      .language = "auto",
      .queue = queue,
      .decoder_embed = *embed,
      .decoder_final_ln = *final_ln,
      .decoder_vocab_proj = *vocab,
      .decoder_argmax = *argmax,
      .decoder_gemv = *gemv,
      .decoder_gemv_residual = *gemv_residual,
      .decoder_layernorm = *layernorm,
      .decoder_kv_write = *kv_write,
      .decoder_sa_heads = *sa_heads,
      .decoder_ca_heads = *ca_heads,
      .packed_weights = *packed,
      .hidden = work[0].buffer,
      .self_kv_cache = work[1].buffer,
      .cross_kv_cache = work[2].buffer,
      .logits = work[3].buffer,
      .result = work[4].buffer,
      .dec_ln_out = work[5].buffer,
      .dec_q_buf = work[6].buffer,
      .dec_k_buf = work[7].buffer,
      .dec_v_buf = work[8].buffer,
      .dec_attn_out = work[9].buffer,
      .dec_ffn_mid = work[10].buffer,
      .cross_kv_proj = cross_kv_proj,
      .cross_kv_proj_mega = cross_kv_proj_mega,
      .cross_kv_tiled_gemm = cross_kv_tiled,
      .decoder_qkv_gemv = qkv,
      .decoder_ln_gemv = ln_gemv,
      .cross_kv_table = table,
      .d_model = D,
      .n_heads = H,
      .d_k = w.d_k,
      .d_ff = F,
      .vocab_size = V,
      .n_layers = L,
      .max_tokens = gpu_max_tokens,
      .t_enc = gpu_encoder_frames,
      .n_tgs = n_tgs,
      .layout = *layout,
      .residency_set = std::move(residency),
      .translate = false,
  };
}

// The settings are read by the next gpu_decode; a language without a token id makes it detect the
// language instead.
void set_gpu_decoder_language(GpuDecoder& decoder, std::string_view language, bool translate) {
  decoder.language = std::string(language);
  decoder.translate = translate;
}

// ---- one position ---------------------------------------------------------------

namespace {

// Helpers that each encode one dispatch onto the shared encoder. Weights and biases are given as
// byte offsets into packed_weights.
struct Step {
  const GpuDecoder& d;
  gpu::ComputeEncoder& enc;

  // M outputs from K inputs, spread over the chip tier's n_tgs threadgroups. The two flags pass on
  // to the kernel whether to add the bias and apply GELU.
  void gemv(uint64_t weight, const gpu::Buffer& input, const gpu::Buffer& output, uint64_t bias, uint32_t M,
            uint32_t K, bool apply_bias, bool apply_gelu) {
    enc.set_pipeline(d.decoder_gemv);
    enc.set_buffer(d.packed_weights, weight, 0);
    enc.set_buffer(input, 0, 1);
    enc.set_buffer(output, 0, 2);
    enc.set_buffer(d.packed_weights, bias, 3);
    const DecoderGemvParams p{M, K, apply_bias, apply_gelu};
    enc.set_bytes(&p, sizeof p, 4);
    enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
  }

  // Every call site passes hidden as both output and residual, so each block's result is written
  // back into hidden.
  void gemv_residual(uint64_t weight, uint64_t bias, const gpu::Buffer& input, const gpu::Buffer& output,
                     const gpu::Buffer& residual, uint32_t M, uint32_t K) {
    enc.set_pipeline(d.decoder_gemv_residual);
    enc.set_buffer(d.packed_weights, weight, 0);
    enc.set_buffer(input, 0, 1);
    enc.set_buffer(output, 0, 2);
    enc.set_buffer(d.packed_weights, bias, 3);
    enc.set_buffer(residual, 0, 4);
    const DecoderGemvParams p{M, K, 1, 0};
    enc.set_bytes(&p, sizeof p, 5);
    enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
  }

  // Norm and projection in one dispatch, skipping dec_ln_out. Only called when decoder_ln_gemv is
  // present.
  void ln_gemv(const gpu::Buffer& input, uint64_t ln_w, uint64_t ln_b, uint64_t weight, const gpu::Buffer& output,
               uint64_t bias, uint32_t M, uint32_t K, bool apply_gelu) {
    enc.set_pipeline(*d.decoder_ln_gemv);
    enc.set_buffer(input, 0, 0);
    enc.set_buffer(d.packed_weights, ln_w, 1);
    enc.set_buffer(d.packed_weights, ln_b, 2);
    enc.set_buffer(d.packed_weights, weight, 3);
    enc.set_buffer(output, 0, 4);
    enc.set_buffer(d.packed_weights, bias, 5);
    const DecoderLnGemvParams p{M, K, 1, apply_gelu};
    enc.set_bytes(&p, sizeof p, 6);
    enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
  }

  // One threadgroup, and the model width passed as 4 raw bytes at index 4.
  void layernorm(const gpu::Buffer& input, const gpu::Buffer& output, uint64_t ln_w, uint64_t ln_b) {
    enc.set_pipeline(d.decoder_layernorm);
    enc.set_buffer(input, 0, 0);
    enc.set_buffer(output, 0, 1);
    enc.set_buffer(d.packed_weights, ln_w, 2);
    enc.set_buffer(d.packed_weights, ln_b, 3);
    const uint32_t width = u32(d.d_model);
    enc.set_bytes(&width, 4, 4);
    enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
  }
};

}  // namespace

// Encodes one position, for every layer and then the vocabulary, without committing. The caller
// runs the command buffer and then reads the token id from result. p must stay below max_tokens
// because the self-attention cache has a slot for each position.
Result<void> encode_decode_step(const GpuDecoder& d, gpu::ComputeEncoder& enc, uint32_t token, uint32_t p,
                                uint32_t previous) {
  if (p >= d.max_tokens) return fail(EngineError::decoder(fmt::format("pos {} exceeds max {}", p, d.max_tokens)));
  const uint32_t D = u32(d.d_model), F = u32(d.d_ff), H = u32(d.n_heads), L = u32(d.n_layers);
  const PackedLayout& lay = d.layout;
  const AttentionBlock a = attention_block(d.d_model);
  const FfnBlock f = ffn_block(d.d_model, d.d_ff);
  Step s{d, enc};

  enc.set_pipeline(d.decoder_embed);
  enc.set_buffer(d.packed_weights, 0, 0);
  enc.set_buffer(d.hidden, 0, 1);
  const DecoderEmbedParams embed{token, p, D, u32(d.vocab_size), u32(lay.token_emb_off), u32(lay.pos_emb_off), 0, 0};
  enc.set_bytes(&embed, sizeof embed, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});

  for (uint32_t l = 0; l < L; ++l) {
    const uint64_t base = lay.layers_start + l * lay.layer_stride;
    const uint64_t sa = base + lay.self_attn_off, ca = base + lay.cross_attn_off, ffn = base + lay.ffn_off;

    // Self-attention.
    s.layernorm(d.hidden, d.dec_ln_out, sa + a.ln_w, sa + a.ln_b);
    if (d.decoder_qkv_gemv) {
      enc.set_pipeline(*d.decoder_qkv_gemv);
      enc.set_buffer(d.packed_weights, 0, 0);
      enc.set_buffer(d.dec_ln_out, 0, 1);
      enc.set_buffer(d.dec_q_buf, 0, 2);
      enc.set_buffer(d.dec_k_buf, 0, 3);
      enc.set_buffer(d.dec_v_buf, 0, 4);
      // The fused kernel takes element offsets, bytes divided by 2 for f16. A byte offset of 1000
      // becomes element 500.
      const DecoderQkvBatchParams qkv{D, D, 1, 1, u32((sa + a.wq) / 2), u32((sa + a.bq) / 2), u32((sa + a.wk) / 2),
                                      u32((sa + a.wv) / 2), u32((sa + a.bv) / 2), 0, 0, 0};
      enc.set_bytes(&qkv, sizeof qkv, 5);
      enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
    } else {
      s.gemv(sa + a.wq, d.dec_ln_out, d.dec_q_buf, sa + a.bq, D, D, true, false);
      s.gemv(sa + a.wk, d.dec_ln_out, d.dec_k_buf, sa + a.wk, D, D, false, false);
      s.gemv(sa + a.wv, d.dec_ln_out, d.dec_v_buf, sa + a.bv, D, D, true, false);
    }
    // Stores this position's key and value at slot p for layer l. Later positions then attend over
    // slots 0 to p without recomputing them.
    enc.set_pipeline(d.decoder_kv_write);
    enc.set_buffer(d.dec_k_buf, 0, 0);
    enc.set_buffer(d.dec_v_buf, 0, 1);
    enc.set_buffer(d.self_kv_cache, 0, 2);
    const DecoderKvWriteParams kv{D, p, l, u32(d.max_tokens), L, 0, 0, 0};
    enc.set_bytes(&kv, sizeof kv, 3);
    enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});

    enc.set_pipeline(d.decoder_sa_heads);
    enc.set_buffer(d.dec_q_buf, 0, 0);
    enc.set_buffer(d.self_kv_cache, 0, 1);
    enc.set_buffer(d.dec_attn_out, 0, 2);
    const DecoderSAHeadsParams sap{D, H, u32(d.d_k), p, l, u32(d.max_tokens), L, 0};
    enc.set_bytes(&sap, sizeof sap, 3);
    // One threadgroup per head.
    enc.dispatch_threadgroups({H, 1, 1}, {256, 1, 1});
    s.gemv_residual(sa + a.wo, sa + a.bo, d.dec_attn_out, d.hidden, d.hidden, D, D);

    // Cross-attention.
    if (d.decoder_ln_gemv) {
      s.ln_gemv(d.hidden, ca + a.ln_w, ca + a.ln_b, ca + a.wq, d.dec_q_buf, ca + a.bq, D, D, false);
    } else {
      s.layernorm(d.hidden, d.dec_ln_out, ca + a.ln_w, ca + a.ln_b);
      s.gemv(ca + a.wq, d.dec_ln_out, d.dec_q_buf, ca + a.bq, D, D, true, false);
    }
    // Reads cross_kv_cache, which project_cross_kv must have filled for this audio before any step
    // runs.
    enc.set_pipeline(d.decoder_ca_heads);
    enc.set_buffer(d.dec_q_buf, 0, 0);
    enc.set_buffer(d.cross_kv_cache, 0, 1);
    enc.set_buffer(d.dec_attn_out, 0, 2);
    const DecoderCAHeadsParams cap{D, H, u32(d.d_k), u32(d.t_enc), l, L, 0, 0};
    enc.set_bytes(&cap, sizeof cap, 3);
    enc.dispatch_threadgroups({H, 1, 1}, {256, 1, 1});
    s.gemv_residual(ca + a.wo, ca + a.bo, d.dec_attn_out, d.hidden, d.hidden, D, D);

    // Feed-forward.
    if (d.decoder_ln_gemv) {
      // The first feed-forward projection widens to F outputs, with bias and GELU.
      s.ln_gemv(d.hidden, ffn + f.ln_w, ffn + f.ln_b, ffn + f.w1, d.dec_ffn_mid, ffn + f.b1, F, D, true);
    } else {
      s.layernorm(d.hidden, d.dec_ln_out, ffn + f.ln_w, ffn + f.ln_b);
      s.gemv(ffn + f.w1, d.dec_ln_out, d.dec_ffn_mid, ffn + f.b1, F, D, true, true);
    }
    // The second projection narrows back from F to D and is added into hidden.
    s.gemv_residual(ffn + f.w2, ffn + f.b2, d.dec_ffn_mid, d.hidden, d.hidden, D, F);
  }

  // The final norm works in place on hidden, with its weights at the layout's final offsets.
  enc.set_pipeline(d.decoder_final_ln);
  enc.set_buffer(d.hidden, 0, 0);
  enc.set_buffer(d.packed_weights, 0, 1);
  const DecoderFinalLNParams fln{D, u32(lay.final_ln_w_off), u32(lay.final_ln_b_off), 0};
  enc.set_bytes(&fln, sizeof fln, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});

  enc.set_pipeline(d.decoder_vocab_proj);
  enc.set_buffer(d.packed_weights, 0, 0);
  enc.set_buffer(d.hidden, 0, 1);
  enc.set_buffer(d.logits, 0, 2);
  const DecoderVocabParams vp{D, u32(d.vocab_size), 0, 0};
  enc.set_bytes(&vp, sizeof vp, 3);
  // Rounds up to cover every id: a vocabulary of 1000 gives 4 threadgroups, 1024 threads.
  enc.dispatch_threadgroups({u32((d.vocab_size + 255) / 256), 1, 1}, {256, 1, 1});

  enc.set_pipeline(d.decoder_argmax);
  enc.set_buffer(d.logits, 0, 0);
  enc.set_buffer(d.result, 0, 1);
  // The argmax kernel also gets the previous token and the first timestamp id, and writes a single
  // id into result.
  const DecoderArgmaxParams am{u32(d.vocab_size), previous, special_tokens(d.vocab_size).first_timestamp, 0};
  enc.set_bytes(&am, sizeof am, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
  return {};
}

// ---- decoding -------------------------------------------------------------------

namespace {

// The cross-attention keys and values of every layer, by the first variant
// the decoder has.
Result<void> project_cross_kv(GpuDecoder& d, const gpu::Buffer& encoder_out) {
  // Everything for one audio goes into one command buffer, and the thread waits for it to
  // complete.
  const uint32_t D = u32(d.d_model), L = u32(d.n_layers), T = u32(d.t_enc);
  const AttentionBlock a = attention_block(d.d_model);
  auto cb = d.queue.command_buffer();
  auto enc = cb.compute_command_encoder();
  const char* what;
  if (d.cross_kv_tiled_gemm) {
    what = "GPU tiled cross-KV projection failed: {}";
    enc.set_pipeline(*d.cross_kv_tiled_gemm);
    for (uint32_t l = 0; l < L; ++l) {
      const uint64_t ca = d.layout.layers_start + l * d.layout.layer_stride + d.layout.cross_attn_off;
      for (bool value : {false, true}) {
        enc.set_buffer(encoder_out, 0, 0);
        enc.set_buffer(d.packed_weights, ca + (value ? a.wv : a.wk), 1);
        enc.set_buffer(d.cross_kv_cache, uint64_t(l) * 6000 * D + (value ? 3000ull * D : 0), 2);
        enc.set_buffer(d.packed_weights, ca + (value ? a.bv : a.wk), 3);
        const CrossKvTiledParams p{T, D, D, D, D, D, value, u32(d.n_heads), u32(d.d_k), T};
        enc.set_bytes(&p, sizeof p, 4);
        enc.dispatch_threadgroups({(D + 63) / 64, (T + 63) / 64, 1}, {128, 1, 1});
      }
    }
  } else if (d.cross_kv_proj_mega && d.cross_kv_table) {
    what = "GPU mega cross-KV projection failed: {}";
    enc.set_pipeline(*d.cross_kv_proj_mega);
    enc.set_buffer(d.packed_weights, 0, 0);
    enc.set_buffer(encoder_out, 0, 1);
    enc.set_buffer(d.cross_kv_cache, 0, 2);
    enc.set_buffer(d.packed_weights, 0, 3);
    const MegaCrossKvParams p{T, D, 2 * L, 0};
    enc.set_bytes(&p, sizeof p, 4);
    enc.set_buffer(*d.cross_kv_table, 0, 5);
    enc.dispatch_threadgroups({T, 2 * L, 1}, {256, 1, 1});
  } else if (d.cross_kv_proj) {
    what = "GPU cross-KV projection failed: {}";
    enc.set_pipeline(*d.cross_kv_proj);
    for (uint32_t l = 0; l < L; ++l) {
      const uint64_t ca = d.layout.layers_start + l * d.layout.layer_stride + d.layout.cross_attn_off;
      for (bool value : {false, true}) {
        enc.set_buffer(d.packed_weights, ca + (value ? a.wv : a.wk), 0);
        enc.set_buffer(encoder_out, 0, 1);
        enc.set_buffer(d.cross_kv_cache, uint64_t(l) * 6000 * D + (value ? 3000ull * D : 0), 2);
        enc.set_buffer(d.packed_weights, ca + (value ? a.bv : a.wk), 3);
        const CrossKvParams p{T, D, value, 0};
        enc.set_bytes(&p, sizeof p, 4);
        enc.dispatch_threadgroups({T, 1, 1}, {256, 1, 1});
      }
    }
  } else {
    enc.end_encoding();
    return fail(EngineError::inference("No cross-KV PSO available (tiled, mega, or legacy)"));
  }
  enc.end_encoding();
  if (!run(cb)) return fail(EngineError::inference(fmt::vformat(what, fmt::make_format_args(debug_error(cb)))));
  return {};
}

struct StepArgs {
  uint32_t token, position, previous;
};

// Encodes the steps into one command buffer and runs it; errors carry
// the caller's texts.
Result<void> run_steps(GpuDecoder& d, std::initializer_list<StepArgs> steps, std::string_view failed_format) {
  auto cb = d.queue.command_buffer();
  auto enc = cb.compute_command_encoder();
  for (const StepArgs& s : steps) {
    if (auto r = encode_decode_step(d, enc, s.token, s.position, s.previous); !r) {
      enc.end_encoding();
      return r;
    }
  }
  enc.end_encoding();
  if (!run(cb)) {
    return fail(EngineError::inference(fmt::vformat(failed_format, fmt::make_format_args(debug_error(cb)))));
  }
  return {};
}

// Only the first 20 ids are listed, to keep the log line short.
std::string token_list(const std::vector<uint32_t>& tokens) {
  std::string s = "[";
  for (size_t i = 0; i < tokens.size() && i < 20; ++i) {
    if (i) s += ", ";
    s += std::to_string(tokens[i]);
  }
  return s + "]";
}

}  // namespace

// The order is required: the cross-KV projection must finish before any step reads it, and the
// prefix fills positions 0 to 3 before generation starts at position 4.
Result<GpuDecodeResult> gpu_decode(GpuDecoder& d, const gpu::Buffer& encoder_out) {
  using clock = std::chrono::steady_clock;
  const auto total_start = clock::now();

  if (auto r = project_cross_kv(d, encoder_out); !r) return fail(std::move(r.error()));
  const double cross_kv_ms = ms_since(total_start);
  const auto prefix_start = clock::now();

  const SpecialTokens sp = special_tokens(d.vocab_size);
  const uint32_t task = d.translate ? sp.translate : sp.transcribe;
  // A known language token lets the whole prefix of start, language, task and no-timestamps run in
  // one command buffer.
  if (auto lang = language_token_id(d.language, d.vocab_size)) {
    const uint32_t l = *lang;
    auto r = run_steps(d,
                       {{sp.start_of_transcript, 0, sp.start_of_transcript}, {l, 1, l}, {task, 2, task},
                        {sp.no_timestamps, 3, sp.no_timestamps}},
                       "GPU decoder prefix batch error: {}");
    if (!r) return fail(std::move(r.error()));
  } else {
    auto r = run_steps(d, {{sp.start_of_transcript, 0, sp.start_of_transcript}}, "GPU decoder CB1 (SOT) error: {}");
    if (!r) return fail(std::move(r.error()));
    // After the start token alone, the logits are in shared memory. The language is the
    // best-scoring id from first_language up to, not including, translate, capped by the
    // vocabulary. When that range is empty, first_language is used.
    const std::span<const float> logits(static_cast<const float*>(d.logits.contents()), d.vocab_size);
    uint32_t l = sp.first_language;
    const uint64_t end = std::min<uint64_t>(sp.translate, d.vocab_size);
    if (end > sp.first_language) l = u32(*argmax_in_range(logits, sp.first_language, end - 1));
    platform::err("[gpu-decode] detected language token: {}", l);
    r = run_steps(d, {{l, 1, sp.start_of_transcript}, {task, 2, l}, {sp.no_timestamps, 3, task}},
                  "GPU decoder CB2 (prefix tail) error: {}");
    if (!r) return fail(std::move(r.error()));
  }
  const double prefix_ms = ms_since(prefix_start);
  const auto gen_start = clock::now();

  // At most 220 generated tokens, at positions 4 to 223.
  constexpr uint32_t kMaxGenerated = 220;
  std::vector<uint32_t> tokens;
  tokens.reserve(kMaxGenerated);
  uint32_t fed = sp.no_timestamps;
  const auto* result = static_cast<const uint32_t*>(d.result.contents());
  // One command buffer and one blocking wait per token, because the next input is the id just read
  // back from result.
  for (uint32_t i = 0, pos = 4; i < kMaxGenerated; ++i, ++pos) {
    auto cb = d.queue.command_buffer();
    auto enc = cb.compute_command_encoder();
    if (auto r = encode_decode_step(d, enc, fed, pos, fed); !r) {
      enc.end_encoding();
      return fail(std::move(r.error()));
    }
    enc.end_encoding();
    if (!run(cb)) {
      return fail(
          EngineError::inference(fmt::format("GPU decoder (multi-TG) error at pos={}: {}", pos, debug_error(cb))));
    }
    const uint32_t id = *result;
    // End of text stops generation and is not kept in the tokens.
    if (id == sp.end_of_text) break;
    tokens.push_back(id);
    // A repeating tail stops generation, with the repeated tokens kept.
    if (repeats(tokens)) break;
    fed = id;
  }
  const double gen_ms = ms_since(gen_start);
  const double total_ms = ms_since(total_start);

  const size_t n = tokens.size();
  const std::string text = decode_tokens(d.tokenizer, tokens);
  platform::err("[gpu-decode] cross_kv:  {:>8.2f}ms  ({} x {})", cross_kv_ms, "GPU compute", 2 * d.n_layers);
  platform::err("[gpu-decode] prefix:    {:>8.2f}ms  ({} prefix tokens)", prefix_ms, 4);
  platform::err("[gpu-decode] gen:       {:>8.2f}ms  ({} tokens, {:.2f}ms/tok)", gen_ms, n,
                n ? gen_ms / double(n) : 0.0);
  // The average counts the 4 prefix positions as well, so the divisor is never zero.
  platform::err("[gpu-decode] per_tok:   {:>8.2f}ms  ({} dispatches/tok)", (prefix_ms + gen_ms) / double(n + 4),
                3 * d.n_layers + 3);
  platform::err("[gpu-decode] total:     {:>8.2f}ms  ({} tokens total)", total_ms, n + 4);
  platform::err("[gpu-decode] tokens: {}", token_list(tokens));
  platform::err("[gpu-decode] text: {}", debug_quoted(text));

  // Output that is empty or only whitespace after decoding is reported as "(no speech detected)",
  // and the tokens are still returned.
  if (platform::trim_unicode_space(text).empty()) return GpuDecodeResult{"(no speech detected)", total_ms, tokens};
  return GpuDecodeResult{text, total_ms, tokens};
}

}  // namespace qbt::decode
