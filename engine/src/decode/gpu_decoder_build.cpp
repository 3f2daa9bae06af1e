// Construction of the GPU decoder: its kernel libraries and pipeline states,
// the chip tier, the packed weights, the work buffers, the single-dispatch
// cross-KV table and the residency of its buffers.
#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <limits>

#include "decode/gpu_decoder.hpp"
#include "decode/gpu_decoder_internal.hpp"
#include "platform/console.hpp"

namespace qbt::decode {

using gpu::ComputePipelineState;
using namespace qbt::shaders;

namespace {

// Bytes per mebibyte, used for the one-decimal size in the OOM message: 3145728 bytes prints as
// 3.0 MB.
constexpr double kMiB = 1048576.0;

// Looks up the library's bytes by name in `registry` and loads them on `device`. A name the
// registry lacks becomes an Inference error with the reason "not embedded", and a failed load
// carries the loader's own message.
Result<gpu::Library> load_library(const gpu::Device& device, gpu::EmbeddedRegistry registry, std::string_view name) {
  auto bytes = gpu::embedded_library(name, registry);
  if (!bytes) return fail(EngineError::inference(fmt::format("Failed to load kernel library '{}': {}", name, "not embedded")));
  auto library = gpu::load_metallib(device, *bytes, name);
  if (!library) return fail(EngineError::inference(library.error()));
  return *std::move(library);
}

// Finds the kernel function `name` in `library` and builds its pipeline state. A missing function
// and a failed pipeline build are both Inference errors that name the kernel.
Result<ComputePipelineState> make_decoder_pipeline_state(const gpu::Device& device, const gpu::Library& library,
                                                         std::string_view name) {
  auto function = library.new_function(name);
  if (!function) return fail(EngineError::inference(fmt::format("{} not found in kernel library", name)));
  auto state = device.new_compute_pipeline_state(*function);
  if (!state) return fail(EngineError::inference(fmt::format("{} PSO: {}", name, state.error())));
  return *std::move(state);
}

// Works like make_decoder_pipeline_state but drops the error, for kernels the decoder can run
// without. Callers test the optional and choose a fallback path.
std::optional<ComputePipelineState> optional_state(const gpu::Device& device, const gpu::Library& library,
                                                   std::string_view name) {
  auto state = make_decoder_pipeline_state(device, library, name);
  if (!state) return std::nullopt;
  return *std::move(state);
}

// Allocates `size` bytes on `device`. On failure the error names the buffer and gives its size in
// MiB to one decimal.
Result<gpu::Buffer> new_decoder_buffer(const gpu::Device& device, std::string_view name, uint64_t size) {
  auto buffer = device.new_buffer(size);
  if (!buffer) {
    return fail(EngineError::inference(
        fmt::format("GPU OOM: failed to allocate '{}' buffer ({:.1f} MB)", name, double(size) / kMiB)));
  }
  return *std::move(buffer);
}

}  // namespace

// Tests "Max" and "Ultra" before "Pro", so a name that holds both "Pro" and "Max" gets 40. The
// result becomes n_tgs, the threadgroup count of every matrix-vector dispatch.
uint32_t chip_tier(std::string_view name) {
  if (name.find("Max") != std::string_view::npos || name.find("Ultra") != std::string_view::npos) return 40;
  if (name.find("Pro") != std::string_view::npos) return 20;
  return 10;
}

namespace {

// One array and the number of values its place in the layout holds.
struct Piece {
  // The tensor's f16 values as the weights give them.
  weights::F16Array values;
  // Number of values the layout reserves for this tensor; fills_layout rejects any mismatch.
  uint64_t expected;
};

// Every array in the order of the layout: the embeddings, per layer each
// attention block's norm, query, key, value and output, then the
// feed-forward block, and the final norm.
std::vector<Piece> layout_pieces(const weights::DecoderWeightsView& w) {
  // DD is the value count of one square D×D projection, and F·D and D·F are the two feed-forward
  // matrices.
  const uint64_t D = w.d_model, F = w.d_ff, V = w.vocab_size, DD = D * D;
  std::vector<Piece> pieces;
  // Two embeddings, 24 arrays per layer and the two final-norm arrays, so a single reservation
  // covers the whole list.
  pieces.reserve(2 + 24 * w.layers.size() + 2);
  pieces.push_back({w.token_embedding, V * D});
  pieces.push_back({w.positional_embedding, packed_positions * D});
  for (const auto& l : w.layers) {
    const Piece block[] = {
        {l.sa_ln_w, D},    {l.sa_ln_b, D},  {l.sa_wq, DD},    {l.sa_bq, D},    {l.sa_wk, DD},   {l.sa_wv, DD},
        {l.sa_bv, D},      {l.sa_wo, DD},   {l.sa_bo, D},     {l.ca_ln_w, D},  {l.ca_ln_b, D},  {l.ca_wq, DD},
        {l.ca_bq, D},      {l.ca_wk, DD},   {l.ca_wv, DD},    {l.ca_bv, D},    {l.ca_wo, DD},   {l.ca_bo, D},
        {l.ffn_ln_w, D},   {l.ffn_ln_b, D}, {l.ffn_w1, F * D}, {l.ffn_b1, F},  {l.ffn_w2, D * F}, {l.ffn_b2, D},
    };
    // Appends the layer's 24 arrays in the order attention_block and ffn_block assume:
    // self-attention, then cross-attention, then feed-forward. Neither attention block has a key
    // bias, so the value weights follow the key weights directly.
    pieces.insert(pieces.end(), std::begin(block), std::end(block));
  }
  pieces.push_back({w.ln_w, D});
  pieces.push_back({w.ln_b, D});
  return pieces;
}

// Each tensor must have exactly the values its place in the layout holds:
// a shorter one would shift every later offset, a longer one overrun.
bool fills_layout(const std::vector<Piece>& pieces, const PackedLayout& layout) {
  uint64_t bytes = 0;
  for (const Piece& p : pieces) {
    if (p.values.size() != p.expected) return false;
    // Counts 2 bytes per f16 value.
    bytes += p.values.size() * 2;
  }
  // A matching byte total also catches a layout computed for a different d_model, d_ff, vocabulary
  // or layer count than the pieces carry.
  return bytes == layout.total_bytes;
}

// Whether the arrays already lie in `buffer` at the layout's offsets, so
// the buffer can be bound as the packed weights without a copy.
bool packed_in_place(const std::vector<Piece>& pieces, const gpu::Buffer& buffer, const PackedLayout& layout) {
  // Returns early on a null buffer, a length other than the layout's total, or any wrong count,
  // before any pointers are compared.
  if (!buffer || buffer.length() != layout.total_bytes || !fills_layout(pieces, layout)) return false;
  const auto* at = static_cast<const unsigned char*>(buffer.contents());
  for (const Piece& p : pieces) {
    // Each array must start exactly where the previous one ends, beginning at the buffer's first
    // byte. A single gap or a reordering means the weights have to be copied.
    if (reinterpret_cast<const unsigned char*>(p.values.data()) != at) return false;
    at += p.values.size_bytes();
  }
  return true;
}

Result<gpu::Buffer> pack_pieces(const gpu::Device& device, const std::vector<Piece>& pieces,
                                const PackedLayout& layout) {
  // The buffer is allocated before the count check, so an allocation failure is reported ahead of
  // a size mismatch.
  auto buffer = new_decoder_buffer(device, "packed_weights", layout.total_bytes);
  if (!buffer) return buffer;
  if (!fills_layout(pieces, layout)) return fail(EngineError::inference("Packed weight size mismatch"));
  auto* dst = static_cast<unsigned char*>(buffer->contents());
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    // Skips empty arrays, because memcpy from a null data pointer is undefined even for zero
    // bytes; the cursor still advances by their size, which is zero.
    if (!p.values.empty()) std::memcpy(dst + at, p.values.data(), p.values.size_bytes());
    at += p.values.size_bytes();
  }
  return buffer;
}

}  // namespace

Result<gpu::Buffer> pack_decoder_weights(const gpu::Device& device, const weights::DecoderWeights& w,
                                         const PackedLayout& layout) {
  // Turns the owned weights into a view, lists its pieces in layout order and copies them into a
  // new buffer.
  return pack_pieces(device, layout_pieces(weights::view_of(w)), layout);
}

std::optional<gpu::ResidencySet> pin_residency_set(const std::vector<gpu::Buffer>& buffers) {
  uint64_t bytes = 0;
  // The total of all buffer lengths is the amount can_lock is asked to allow.
  for (const auto& b : buffers) bytes += b.length();
  // The stand-in for the OS version probe: whether the lock limit allows it.
  if (!gpu::can_lock(bytes)) {
    platform::err_line("[decoder] RLIMIT_MEMLOCK too low, skipping ResidencySet");
    return std::nullopt;
  }
  // Adds every buffer to one set and commits it. A commit failure is only logged and leaves the
  // decoder without residency; it is not an error.
  gpu::ResidencySet set;
  for (const auto& b : buffers) set.add_allocation(b);
  if (auto committed = set.commit(); !committed) {
    platform::err("[decoder] ResidencySet creation failed: {}", committed.error());
    return std::nullopt;
  }
  platform::err("[decoder] ResidencySet: {} buffers pinned", buffers.size());
  return set;
}

namespace {

// The packed weight buffer for a layout: a copy, or the weights' own buffer.
using PackFn = std::function<Result<gpu::Buffer>(const PackedLayout&)>;

// Shared by both create_gpu_decoder overloads, which differ only in `pack_weights`, the function
// that supplies the packed buffer once the layout is known. Steps run in order and the first
// required failure returns; an optional kernel that is missing only changes what is logged.
Result<GpuDecoder> build_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                 const weights::DecoderWeightsView& w, const PackFn& pack_weights,
                                 WhisperTokenizer tokenizer, gpu::EmbeddedRegistry registry) {
// Declares `var` and returns its error from build_decoder when loading fails. Both macros are
// undefined after the attention kernels.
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
  // Each step kernel comes from a library of the same name; a missing library or function ends the
  // build.
  QBT_REQUIRE(embed, *embed_lib, "decoder_embed");
  QBT_REQUIRE(final_ln, *final_ln_lib, "decoder_final_ln");
  QBT_REQUIRE(vocab, *vocab_lib, "decoder_vocab_proj");
  QBT_REQUIRE(argmax, *argmax_lib, "decoder_argmax");

  // 2. Matrix-vector kernels and the cross-KV variants.
  QBT_LIBRARY(gemv_lib, "decoder_gemv");
  // One library holds the plain, residual and layernorm kernels plus the three cross-KV variants.
  // Only the first three are required.
  QBT_REQUIRE(gemv, *gemv_lib, "decoder_gemv");
  QBT_REQUIRE(gemv_residual, *gemv_lib, "decoder_gemv_residual");
  QBT_REQUIRE(layernorm, *gemv_lib, "decoder_layernorm");
  // Any cross-KV variant may be absent; project_cross_kv uses the first one the decoder has.
  auto cross_kv_proj = optional_state(device, *gemv_lib, "cross_kv_proj");
  auto cross_kv_proj_mega = optional_state(device, *gemv_lib, "cross_kv_proj_mega");
  auto cross_kv_tiled = optional_state(device, *gemv_lib, "cross_kv_tiled_gemm");
  if (cross_kv_tiled) platform::err_line("[decoder] tiled GEMM cross-KV kernel loaded");
  platform::err_line("[decoder] multi-TG GEMV kernels loaded");

  // 3, 4. The fused kernels, each optional inside a required library.
  QBT_LIBRARY(qkv_lib, "decoder_qkv_gemv");
  // The library must exist, but the fused kernel inside it is optional. Without it,
  // encode_decode_step runs three separate gemv dispatches for query, key and value.
  auto qkv = optional_state(device, *qkv_lib, "decoder_qkv_gemv");
  if (qkv) platform::err_line("[decoder] batched QKV GEMV kernel loaded");
  QBT_LIBRARY(ln_gemv_lib, "decoder_ln_gemv");
  // Without the fused layernorm+GEMV, the cross-attention query and the first feed-forward
  // projection each run as a layernorm followed by a gemv through dec_ln_out.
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
  // The device name is quoted with escapes, so an unusual name still stays on one log line.
  platform::err("[decoder] device={} n_tgs={}", debug_quoted(device.name()), n_tgs);

  // 7. Layout and packed weights. The kernels read weights as f16 pairs.
  const uint64_t D = w.d_model, F = w.d_ff, V = w.vocab_size, H = w.n_heads, L = w.layers.size();
  // Half2 reads take two f16 values at a time, so an odd width would leave a lone value; for
  // example, d_model 385 is refused.
  if (D % 2 != 0) return fail(EngineError::inference("d_model must be even for half2 vectorization"));
  if (F % 2 != 0) return fail(EngineError::inference("d_ff must be even for half2 vectorization"));
  // n_heads sizes the attention dispatch grid ({H,1,1}), so zero is refused here.
  if (H == 0) return fail(EngineError::inference("n_heads must be at least 1"));
  // None means a product or sum in the layout overflowed 64 bits. It is reported with the same
  // message as a bad weight count.
  auto layout = packed_layout(D, F, V, L);
  if (!layout) return fail(EngineError::inference("Packed weight size mismatch"));
  // Kernel parameters carry byte offsets and widths as 32-bit values; a
  // larger model would have them wrap and read the wrong weights.
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  // Checks the values the kernels receive as uint32: the packed size, the cross-KV cache bytes
  // (6000·L·D), the feed-forward buffer bytes (4·F) and the head count. For example, L=32 and
  // D=1280 give 6000·32·1280 = 245760000, well under 4294967295.
  if (layout->total_bytes > kU32 || 6000 * L * D > kU32 || F > kU32 / 4 || H > kU32) {
    return fail(EngineError::inference(fmt::format(
        "packed weights of {} bytes exceed the kernels' 32-bit offsets", layout->total_bytes)));
  }
  // Weights are packed or bound only now, once the layout has passed its checks. A packing failure
  // (OOM or a count mismatch) ends the build.
  auto packed = pack_weights(*layout);
  if (!packed) return fail(std::move(packed.error()));

  // 8. Work buffers.
  const DecoderBufferSizes sizes = decoder_buffer_sizes(*layout, D, F, V, L);
  struct Named {
    const char* name;
    uint64_t size;
    gpu::Buffer buffer;
  };
  // The order here fixes the indices used when the decoder is assembled: work[0] is hidden, and so
  // on through work[10], dec_ffn_mid.
  Named work[] = {
      {"hidden", sizes.hidden, {}},        {"self_kv_cache", sizes.self_kv_cache, {}},
      {"cross_kv_cache", sizes.cross_kv_cache, {}}, {"logits", sizes.logits, {}},
      {"result", sizes.result, {}},        {"dec_ln_out", sizes.vector, {}},
      {"dec_q_buf", sizes.vector, {}},     {"dec_k_buf", sizes.vector, {}},
      {"dec_v_buf", sizes.vector, {}},     {"dec_attn_out", sizes.vector, {}},
      {"dec_ffn_mid", sizes.ffn_mid, {}},
  };
  // The first allocation failure ends the build with an OOM error that names that buffer.
  for (Named& n : work) {
    auto b = new_decoder_buffer(device, n.name, n.size);
    if (!b) return fail(std::move(b.error()));
    n.buffer = *std::move(b);
  }

  // 9. The single-dispatch cross-KV table.
  std::optional<gpu::Buffer> table;
  // The table is built only when the single-dispatch kernel exists. It holds 2·L records, the key
  // and then the value projection for each layer.
  if (cross_kv_proj_mega) {
    const auto records = build_cross_kv_table(*layout, D, L);
    // Allocated directly rather than through new_decoder_buffer, because a failure here is not
    // fatal.
    table = device.new_buffer(records.size() * sizeof(ProjectionParams));
    if (table) {
      // Skips memcpy when the record list is empty (L = 0).
      if (!records.empty()) std::memcpy(table->contents(), records.data(), records.size() * sizeof(ProjectionParams));
      platform::err("[decoder] mega-dispatch cross-KV ACTIVE ({} projections)", 2 * L);
    } else {
      platform::err_line("[decoder] mega-dispatch cross-KV table alloc failed, using per-layer path");
      // Dropping the pipeline state stops the decoder from choosing the single-dispatch path
      // without its table.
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
  // Logged before pinning, so the line appears even when pin_residency_set declines.
  platform::err_line(residency_line(sizes, table.has_value()));
  // If pinning fails, residency_set stays empty and the decoder is still returned.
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

}  // namespace

Result<GpuDecoder> create_gpu_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                      const weights::DecoderWeights& w, WhisperTokenizer tokenizer,
                                      gpu::EmbeddedRegistry registry) {
  // Always copies: the owned weights are read through a view and packed into a fresh buffer.
  const PackFn copy = [&](const PackedLayout& layout) { return pack_decoder_weights(device, w, layout); };
  return build_decoder(device, queue, weights::view_of(w), copy, std::move(tokenizer), registry);
}

Result<GpuDecoder> create_gpu_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                      const weights::SharedDecoderWeights& w, WhisperTokenizer tokenizer,
                                      gpu::EmbeddedRegistry registry) {
  // Lists the pieces once and uses the list for both the in-place test and the copy.
  const PackFn bind = [&](const PackedLayout& layout) -> Result<gpu::Buffer> {
    const std::vector<Piece> pieces = layout_pieces(w.view);
    // Reuses the weights' buffer as it is, so the decoder and every other holder of that buffer
    // share the same memory.
    if (packed_in_place(pieces, w.buffer, layout)) return w.buffer;
    // Any gap, reordering or length mismatch falls back to copying into a new buffer.
    return pack_pieces(device, pieces, layout);
  };
  return build_decoder(device, queue, w.view, bind, std::move(tokenizer), registry);
}

// Only stores the values on the decoder; no kernels or buffers are rebuilt.
void set_gpu_decoder_language(GpuDecoder& decoder, std::string_view language, bool translate) {
  decoder.language = std::string(language);
  decoder.translate = translate;
}

}  // namespace qbt::decode
