// One position of the decoder: every dispatch from the embedding to the
// argmax, encoded into one compute encoder.
#include <fmt/format.h>

#include "decode/gpu_decoder.hpp"
#include "decode/gpu_decoder_internal.hpp"

namespace qbt::decode {

using gpu::ComputePipelineState;
using namespace qbt::shaders;
using detail::u32;

namespace {

// Helpers that bind packed weights at byte offsets for the dispatch shapes one step repeats. They
// only encode commands into `enc`.
struct Step {
  const GpuDecoder& d;
  gpu::ComputeEncoder& enc;

  void gemv(uint64_t weight, const gpu::Buffer& input, const gpu::Buffer& output, uint64_t bias, uint32_t M,
            uint32_t K, bool apply_bias, bool apply_gelu) {
    // Weights and bias are both bound from the packed buffer at their byte offsets. The dispatch
    // computes M outputs from K inputs on n_tgs threadgroups of 256 threads.
    enc.set_pipeline(d.decoder_gemv);
    enc.set_buffer(d.packed_weights, weight, 0);
    enc.set_buffer(input, 0, 1);
    enc.set_buffer(output, 0, 2);
    enc.set_buffer(d.packed_weights, bias, 3);
    const DecoderGemvParams p{M, K, apply_bias, apply_gelu};
    enc.set_bytes(&p, sizeof p, 4);
    enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
  }

  void gemv_residual(uint64_t weight, uint64_t bias, const gpu::Buffer& input, const gpu::Buffer& output,
                     const gpu::Buffer& residual, uint32_t M, uint32_t K) {
    // Like gemv, but the bias is always applied and a residual buffer is bound at slot 4.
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

  void ln_gemv(const gpu::Buffer& input, uint64_t ln_w, uint64_t ln_b, uint64_t weight, const gpu::Buffer& output,
               uint64_t bias, uint32_t M, uint32_t K, bool apply_gelu) {
    // Called only when decoder_ln_gemv exists; the dereference depends on that.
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

  void layernorm(const gpu::Buffer& input, const gpu::Buffer& output, uint64_t ln_w, uint64_t ln_b) {
    // A single threadgroup handles the whole d_model-wide vector.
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

Result<void> encode_decode_step(const GpuDecoder& d, gpu::ComputeEncoder& enc, uint32_t token, uint32_t p,
                                uint32_t previous) {
  // Positions 0 to 227 pass; p = 228 fails with a decoder error before anything is encoded.
  if (p >= d.max_tokens) return fail(EngineError::decoder(fmt::format("pos {} exceeds max {}", p, d.max_tokens)));
  const uint32_t D = u32(d.d_model), F = u32(d.d_ff), H = u32(d.n_heads), L = u32(d.n_layers);
  const PackedLayout& lay = d.layout;
  const AttentionBlock a = attention_block(d.d_model);
  const FfnBlock f = ffn_block(d.d_model, d.d_ff);
  Step s{d, enc};

  enc.set_pipeline(d.decoder_embed);
  enc.set_buffer(d.packed_weights, 0, 0);
  enc.set_buffer(d.hidden, 0, 1);
  // Embedding offsets go to the kernel as uint32, which build_decoder's 32-bit check keeps in
  // range.
  const DecoderEmbedParams embed{token, p, D, u32(d.vocab_size), u32(lay.token_emb_off), u32(lay.pos_emb_off), 0, 0};
  enc.set_bytes(&embed, sizeof embed, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});

  for (uint32_t l = 0; l < L; ++l) {
    // Byte start of layer l; with a stride of 504, layer 2 starts at layers_start + 1008.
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
      // The fused kernel takes offsets as f16 element indices, the byte offsets halved. Every
      // layout offset is even, so halving loses nothing.
      const DecoderQkvBatchParams qkv{D, D, 1, 1, u32((sa + a.wq) / 2), u32((sa + a.bq) / 2), u32((sa + a.wk) / 2),
                                      u32((sa + a.wv) / 2), u32((sa + a.bv) / 2), 0, 0, 0};
      enc.set_bytes(&qkv, sizeof qkv, 5);
      enc.dispatch_threadgroups({d.n_tgs, 1, 1}, {256, 1, 1});
    } else {
      s.gemv(sa + a.wq, d.dec_ln_out, d.dec_q_buf, sa + a.bq, D, D, true, false);
      // The key projection has no bias: apply_bias is false, and the bias slot is simply bound to
      // the key weights' offset.
      s.gemv(sa + a.wk, d.dec_ln_out, d.dec_k_buf, sa + a.wk, D, D, false, false);
      s.gemv(sa + a.wv, d.dec_ln_out, d.dec_v_buf, sa + a.bv, D, D, true, false);
    }
    // Writes this position's key and value into layer l's part of the self cache before sa_heads
    // reads that cache.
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
    // H threadgroups, one grid entry per head index.
    enc.dispatch_threadgroups({H, 1, 1}, {256, 1, 1});
    // hidden is both the residual and the output, so the attention output is added back into the
    // running state in place.
    s.gemv_residual(sa + a.wo, sa + a.bo, d.dec_attn_out, d.hidden, d.hidden, D, D);

    // Cross-attention.
    if (d.decoder_ln_gemv) {
      // The fused path reads hidden directly and skips dec_ln_out.
      s.ln_gemv(d.hidden, ca + a.ln_w, ca + a.ln_b, ca + a.wq, d.dec_q_buf, ca + a.bq, D, D, false);
    } else {
      s.layernorm(d.hidden, d.dec_ln_out, ca + a.ln_w, ca + a.ln_b);
      s.gemv(ca + a.wq, d.dec_ln_out, d.dec_q_buf, ca + a.bq, D, D, true, false);
    }
    enc.set_pipeline(d.decoder_ca_heads);
    enc.set_buffer(d.dec_q_buf, 0, 0);
    enc.set_buffer(d.cross_kv_cache, 0, 1);
    enc.set_buffer(d.dec_attn_out, 0, 2);
    // Cross-attention reads all t_enc frames of layer l from cross_kv_cache, which
    // project_cross_kv fills.
    const DecoderCAHeadsParams cap{D, H, u32(d.d_k), u32(d.t_enc), l, L, 0, 0};
    enc.set_bytes(&cap, sizeof cap, 3);
    enc.dispatch_threadgroups({H, 1, 1}, {256, 1, 1});
    s.gemv_residual(ca + a.wo, ca + a.bo, d.dec_attn_out, d.hidden, d.hidden, D, D);

    // Feed-forward.
    if (d.decoder_ln_gemv) {
      // The first feed-forward projection widens the vector to F with GELU applied; the residual
      // gemv below brings it back to D inside hidden.
      s.ln_gemv(d.hidden, ffn + f.ln_w, ffn + f.ln_b, ffn + f.w1, d.dec_ffn_mid, ffn + f.b1, F, D, true);
    } else {
      s.layernorm(d.hidden, d.dec_ln_out, ffn + f.ln_w, ffn + f.ln_b);
      s.gemv(ffn + f.w1, d.dec_ln_out, d.dec_ffn_mid, ffn + f.b1, F, D, true, true);
    }
    s.gemv_residual(ffn + f.w2, ffn + f.b2, d.dec_ffn_mid, d.hidden, d.hidden, D, F);
  }

  enc.set_pipeline(d.decoder_final_ln);
  enc.set_buffer(d.hidden, 0, 0);
  enc.set_buffer(d.packed_weights, 0, 1);
  // Normalises hidden using the final norm's byte offsets, passed as uint32.
  const DecoderFinalLNParams fln{D, u32(lay.final_ln_w_off), u32(lay.final_ln_b_off), 0};
  enc.set_bytes(&fln, sizeof fln, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});

  enc.set_pipeline(d.decoder_vocab_proj);
  // The packed buffer is bound at offset 0, where the layout places the token embedding; the
  // parameters carry no other weight offset.
  enc.set_buffer(d.packed_weights, 0, 0);
  enc.set_buffer(d.hidden, 0, 1);
  enc.set_buffer(d.logits, 0, 2);
  const DecoderVocabParams vp{D, u32(d.vocab_size), 0, 0};
  enc.set_bytes(&vp, sizeof vp, 3);
  // ceil(V/256) threadgroups: V = 51865 gives 203.
  enc.dispatch_threadgroups({u32((d.vocab_size + 255) / 256), 1, 1}, {256, 1, 1});

  enc.set_pipeline(d.decoder_argmax);
  enc.set_buffer(d.logits, 0, 0);
  enc.set_buffer(d.result, 0, 1);
  // Sends the vocabulary size, the previous token and the first timestamp id to the argmax, whose
  // single chosen id goes into result.
  const DecoderArgmaxParams am{u32(d.vocab_size), previous, special_tokens(d.vocab_size).first_timestamp, 0};
  enc.set_bytes(&am, sizeof am, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
  return {};
}

}  // namespace qbt::decode
