// The transformer part of the encoder: positional embedding, the blocks on
// the GEMM path (width 512 and up) or the per-frame path, and the final
// norm, all in one compute encoder with barriers between dependent steps.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "inference/kernel_params.hpp"
#include "inference/whisper_pipeline.hpp"
#include "weights/encoder_upload.hpp"

namespace qbt::inference {

namespace {

constexpr uint32_t THREADS = 256;
// Models at least this wide run their layers as separate norms and GEMMs; narrower ones use the
// packed per-frame kernels.
constexpr uint32_t GEMM_PATH_MIN_WIDTH = 512;

uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t tiles(uint32_t n, uint32_t tile) { return (n + tile - 1) / tile; }
// Attention runs over whole blocks of 32 rows.
uint32_t padded_length(uint32_t t) { return tiles(t, 32) * 32; }

// A buffer with a byte offset, so a GEMM can read one slice of a stacked weight.
struct Operand {
  const gpu::Buffer* buffer;
  size_t offset = 0;
};

// A null residual or an empty bias turns the matching flag off in the parameter record; gelu
// likewise sets apply_gelu.
struct Gemm {
  Operand a, b, c;
  std::optional<Operand> bias;
  const gpu::Buffer* residual = nullptr;
  uint32_t m, n, k;
  bool gelu = false;
};

void encode_gemm(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const Gemm& g) {
  const KernelChoice choice = choose_gemm(p, g.m, g.n, g.k);
  const TiledGemmParams params{.M = g.m,
                               .N = g.n,
                               .K = g.k,
                               .lda = g.k,
                               .ldb = g.k,
                               .ldc = g.n,
                               .apply_gelu = g.gelu ? 1u : 0u,
                               .apply_bias = g.bias ? 1u : 0u,
                               .apply_residual = g.residual ? 1u : 0u};
  enc.set_pipeline(*choice.pipeline);
  enc.set_buffer(*g.a.buffer, g.a.offset, 0);
  enc.set_buffer(*g.b.buffer, g.b.offset, 1);
  enc.set_buffer(*g.c.buffer, g.c.offset, 2);
  // Every slot must be bound; an unused one gets C, which the kernel ignores.
  if (g.bias) enc.set_buffer(*g.bias->buffer, g.bias->offset, 3);
  else enc.set_buffer(*g.c.buffer, g.c.offset, 3);
  // The residual is always bound at offset 0.
  enc.set_buffer(g.residual ? *g.residual : *g.c.buffer, 0, 4);
  enc.set_bytes(&params, sizeof params, 5);
  enc.dispatch_threadgroups(choice.grid, choice.threads);
}

void encode_layernorm(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const gpu::Buffer& in,
                      const gpu::Buffer& out, const gpu::Buffer& scale, const gpu::Buffer& bias, uint32_t rows) {
  const LayerNormParams params{.seq_len = rows, .d_model = u32(p.d_model)};
  enc.set_pipeline(p.layernorm_f16);
  enc.set_buffer(in, 0, 0);
  enc.set_buffer(out, 0, 1);
  enc.set_buffer(scale, 0, 2);
  enc.set_buffer(bias, 0, 3);
  enc.set_bytes(&params, sizeof params, 4);
  enc.dispatch_threadgroups({rows, 1, 1}, {THREADS, 1, 1});
}

void encode_attention(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const weights::EncoderWeights& w,
                      uint32_t t) {
  // The grid comes from the padded length, while the record's seq_len stays the true t.
  const KernelChoice choice = choose_attention(p, t);
  // The grid covers the padded length, but keys from row t on are left out:
  // those rows are padding (zeros, or what an earlier pass left there), not
  // frames, and the model never attended to them.
  const FlashAttnParams params{.d_model = u32(p.d_model),
                               .n_heads = u32(p.n_heads),
                               .d_k = u32(p.d_model / p.n_heads),
                               .seq_len = t};
  enc.set_pipeline(*choice.pipeline);
  enc.set_buffer(w.q_buf, 0, 0);
  enc.set_buffer(w.k_buf, 0, 1);
  enc.set_buffer(w.v_buf, 0, 2);
  enc.set_buffer(w.attn_out, 0, 3);
  enc.set_bytes(&params, sizeof params, 4);
  enc.dispatch_threadgroups(choice.grid, choice.threads);
}

void gemm_layer(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const weights::EncoderWeights& w, size_t i,
                uint32_t t) {
  const uint32_t d = u32(p.d_model), f = u32(p.d_ff);
  // The attention norm writes ln_buf, which all three projections read.
  encode_layernorm(p, enc, w.hidden_buf, w.ln_buf, w.attn_ln_w[i], w.attn_ln_b[i], t);
  enc.memory_barrier();
  // The three projections only read ln_buf, so they need no barrier between them.
  if (i < w.w_qkv.size() && i < w.b_qkv.size()) {
    // Byte sizes of one d×d matrix and one d vector. For d=512 they are 524288 and 1024, so V's
    // weights start at 1048576 and V's bias at 2048.
    const size_t matrix = size_t{2} * d * d, vector = size_t{2} * d;
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_qkv[i], 0}, .c = {&w.q_buf}, .bias = Operand{&w.b_qkv[i], 0},
                         .m = t, .n = d, .k = d});
    // The key projection is run without a bias, so apply_bias is 0.
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_qkv[i], matrix}, .c = {&w.k_buf}, .m = t, .n = d, .k = d});
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_qkv[i], 2 * matrix}, .c = {&w.v_buf},
                         .bias = Operand{&w.b_qkv[i], 2 * vector}, .m = t, .n = d, .k = d});
  } else {
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_q[i]}, .c = {&w.q_buf}, .bias = Operand{&w.b_q[i]},
                         .m = t, .n = d, .k = d});
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_k[i]}, .c = {&w.k_buf}, .m = t, .n = d, .k = d});
    encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w_v[i]}, .c = {&w.v_buf}, .bias = Operand{&w.b_v[i]},
                         .m = t, .n = d, .k = d});
  }
  // The attention reads q, k and v as written by the projections.
  enc.memory_barrier();
  encode_attention(p, enc, w, t);
  enc.memory_barrier();
  // hidden_buf is both C and the residual: hidden += attn_out × Woᵀ + bo, in place.
  encode_gemm(p, enc, {.a = {&w.attn_out}, .b = {&w.w_o[i]}, .c = {&w.hidden_buf}, .bias = Operand{&w.b_o[i]},
                       .residual = &w.hidden_buf, .m = t, .n = d, .k = d});
  enc.memory_barrier();
  // The FFN norm reads the hidden state that already includes the attention residual.
  encode_layernorm(p, enc, w.hidden_buf, w.ln_buf, w.ffn_ln_w[i], w.ffn_ln_b[i], t);
  enc.memory_barrier();
  // Only this GEMM applies GELU; its output is f wide.
  encode_gemm(p, enc, {.a = {&w.ln_buf}, .b = {&w.w1[i]}, .c = {&w.ffn_buf}, .bias = Operand{&w.b1[i]},
                       .m = t, .n = f, .k = d, .gelu = true});
  enc.memory_barrier();
  // The inner dimension is f here, and the result is added back into hidden_buf.
  encode_gemm(p, enc, {.a = {&w.ffn_buf}, .b = {&w.w2[i]}, .c = {&w.hidden_buf}, .bias = Operand{&w.b2[i]},
                       .residual = &w.hidden_buf, .m = t, .n = d, .k = f});
  // The next layer's norm, or the final norm, reads hidden_buf.
  enc.memory_barrier();
}

void per_frame_layer(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const weights::EncoderWeights& w, size_t i,
                     uint32_t t) {
  const size_t d = p.d_model, f = p.d_ff;
  // Byte offsets of the pieces of the packed blocks (elements are halves).
  const auto at = [](size_t elements) { return 2 * elements; };
  // Offsets in halves, converted to bytes by `at` when bound. These match attn_pieces and
  // ffn_pieces in the bench pass.
  const size_t ln_w = 0, ln_b = d, wq = 2 * d, bq = 2 * d + d * d, wk = 3 * d + d * d, wv = 3 * d + 2 * d * d,
               bv = 3 * d + 3 * d * d, wo = 4 * d + 3 * d * d, bo = 4 * d + 4 * d * d;
  const size_t f_ln_w = 0, f_ln_b = d, f_w1 = 2 * d, f_b1 = (f + 2) * d, f_w2 = (f + 2) * d + f,
               f_b2 = (2 * f + 2) * d + f;
  // layer_idx carries i to the kernels, unlike the bench's isolated runs, which pass 0.
  const WhisperLayerParams params{.d_model = u32(d), .d_ff = u32(f), .seq_len = t, .n_heads = u32(p.n_heads),
                                  .layer_idx = u32(i)};
  const gpu::Buffer& attn = w.attn_block[i];
  const gpu::Buffer& ffn = w.ffn_block[i];

  // Every per-frame kernel reads its buffers at indices 0, 1, ... in the
  // order given, then its parameter record, over one threadgroup per frame.
  struct Binding {
    const gpu::Buffer& buffer;
    size_t offset;
  };
  // Binds slots 0, 1, … in list order, puts the parameters in the next slot, and issues a barrier
  // after every kernel, since each one reads what the previous one wrote.
  const auto dispatch = [&](const gpu::ComputePipelineState& kernel, std::initializer_list<Binding> bindings) {
    enc.set_pipeline(kernel);
    uint32_t index = 0;
    for (const Binding& b : bindings) enc.set_buffer(b.buffer, b.offset, index++);
    enc.set_bytes(&params, sizeof params, index);
    enc.dispatch_threadgroups({t, 1, 1}, {THREADS, 1, 1});
    enc.memory_barrier();
  };
  // kv_proj writes K and V into kv_scratch; attn reads them back in slot 7 and updates hidden_buf;
  // ffn then works on that result.
  dispatch(p.whisper_encoder_kv_proj, {{w.hidden_buf, 0}, {attn, at(ln_w)}, {attn, at(ln_b)}, {attn, at(wk)},
                                       {attn, at(wv)}, {attn, at(bv)}, {w.kv_scratch, 0}});
  dispatch(p.whisper_encoder_attn, {{w.hidden_buf, 0}, {attn, at(ln_w)}, {attn, at(ln_b)}, {attn, at(wq)},
                                    {attn, at(bq)}, {attn, at(wo)}, {attn, at(bo)}, {w.kv_scratch, 0}});
  dispatch(p.whisper_encoder_ffn, {{w.hidden_buf, 0}, {ffn, at(f_ln_w)}, {ffn, at(f_ln_b)}, {ffn, at(f_w1)},
                                   {ffn, at(f_b1)}, {ffn, at(f_w2)}, {ffn, at(f_b2)}});
}

// Layers whose tensors the weights actually hold, so a count from the
// manifest can never index past a list.
size_t layers_held(const weights::EncoderWeights& w, bool gemm_path) {
  // The per-frame path reads only the packed blocks, so only those two lists limit it.
  if (!gemm_path) return std::min(w.attn_block.size(), w.ffn_block.size());
  size_t n = w.attn_ln_w.size();
  for (const auto* list : {&w.attn_ln_b, &w.w_o, &w.b_o, &w.ffn_ln_w, &w.ffn_ln_b, &w.w1, &w.b1, &w.w2, &w.b2}) {
    n = std::min(n, list->size());
  }
  const size_t separate = std::min({w.w_q.size(), w.b_q.size(), w.w_k.size(), w.w_v.size(), w.b_v.size()});
  const size_t stacked = std::min(w.w_qkv.size(), w.b_qkv.size());
  // The projections may come from either the separate set or the stacked set, so the longer of the
  // two counts.
  return std::min(n, std::max(separate, stacked));
}

}  // namespace

// QBT_DEBUG_LAYERS caps the layer count when it holds an optional '+' and digits. Unset, empty or
// non-numeric values give n_layers. "+3" gives 3, "99" gives n_layers when n_layers is smaller,
// and "0" leaves only the init and final-norm steps.
uint64_t encoder_layer_count(uint64_t n_layers) {
  const char* value = std::getenv("QBT_DEBUG_LAYERS");
  if (value == nullptr) return n_layers;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return n_layers;
  }
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars fails on a digit string that does not fit in 64 bits, and the full count is then
  // used.
  if (ec != std::errc() || end != text.data() + text.size()) return n_layers;  // beyond 64 bits
  return std::min(count, n_layers);
}

KernelChoice choose_gemm(const WhisperPipeline& p, uint32_t m, uint32_t n, uint32_t k) {
  // For m=1500, n=2048 and k=512, the big kernel is chosen with a grid of 32×24. A product with k
  // above 2048 falls through to the next kernels.
  if (m >= 64 && n >= 512 && k <= 2048 && p.tiled_gemm_big_f16) {
    return {&*p.tiled_gemm_big_f16, {tiles(n, 64), tiles(m, 64), 1}, {128, 1, 1}};
  }
  if (p.tiled_gemm_hybrid_f16) return {&*p.tiled_gemm_hybrid_f16, {tiles(n, 32), tiles(m, 32), 1}, {128, 1, 1}};
  // This branch depends on the model width, not on n, and is reached only when the hybrid kernel
  // is absent.
  if (p.d_model >= 512 && p.tiled_gemm_f16_bk16) {
    return {&*p.tiled_gemm_f16_bk16, {tiles(n, 64), tiles(m, 64), 1}, {128, 1, 1}};
  }
  // The baseline kernel is the only choice not held as an optional, and the only one run with 256
  // threads.
  return {&p.tiled_gemm_f16, {tiles(n, 64), tiles(m, 64), 1}, {256, 1, 1}};
}

KernelChoice choose_attention(const WhisperPipeline& p, uint32_t t) {
  // For t=1500, tp is 1504, so multiq runs 94 threadgroups per head and the single-query warp
  // kernel runs 188.
  const uint32_t tp = padded_length(t), h = u32(p.n_heads);
  if (p.warp_flash_attn_multiq_f16) return {&*p.warp_flash_attn_multiq_f16, {tp / 16, h, 1}, {THREADS, 1, 1}};
  if (p.warp_flash_attn_f16) return {&*p.warp_flash_attn_f16, {tp / 8, h, 1}, {THREADS, 1, 1}};
  if (p.tiled_flash_attn_v3_f16) return {&*p.tiled_flash_attn_v3_f16, {tp / 16, h, 1}, {THREADS, 1, 1}};
  return {&p.tiled_flash_attn_f16, {tp / 16, h, 1}, {THREADS, 1, 1}};
}

Result<void> encode_encoder_layers(const WhisperPipeline& p, gpu::CommandBuffer& cb, const weights::EncoderWeights& w,
                                   uint32_t t) {
  auto enc = cb.compute_command_encoder();
  // The same record is used by the init step and the final norm, both over t frames.
  const WhisperLayerParams edge{.d_model = u32(p.d_model), .d_ff = u32(p.d_ff), .seq_len = t,
                                .n_heads = u32(p.n_heads), .layer_idx = 0};
  enc.set_pipeline(p.whisper_encoder_init);
  enc.set_buffer(w.hidden_buf, 0, 0);
  enc.set_buffer(w.stem_out, 0, 1);
  enc.set_buffer(w.pos_embed, 0, 2);
  enc.set_bytes(&edge, sizeof edge, 3);
  enc.dispatch_threadgroups({t, 1, 1}, {THREADS, 1, 1});
  enc.memory_barrier();

  const bool gemm_path = p.d_model >= GEMM_PATH_MIN_WIDTH;
  // The smaller of the debug cap and the layers the weights actually hold.
  const uint64_t layers = std::min<uint64_t>(encoder_layer_count(p.n_layers), layers_held(w, gemm_path));
  for (size_t i = 0; i < layers; ++i) {
    if (gemm_path) gemm_layer(p, enc, w, i, t);
    else per_frame_layer(p, enc, w, i, t);
  }

  // Only rows 0 to t-1 of encoder_out are written; rows beyond are left as they were, which is why
  // the bench pass clears them.
  enc.set_pipeline(p.whisper_encoder_final_ln);
  enc.set_buffer(w.hidden_buf, 0, 0);
  enc.set_buffer(w.encoder_out, 0, 1);
  enc.set_buffer(w.ln_post_w, 0, 2);
  enc.set_buffer(w.ln_post_b, 0, 3);
  enc.set_bytes(&edge, sizeof edge, 4);
  enc.dispatch_threadgroups({t, 1, 1}, {THREADS, 1, 1});
  enc.end_encoding();
  return {};
}

}  // namespace qbt::inference
