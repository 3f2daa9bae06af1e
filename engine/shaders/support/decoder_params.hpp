#pragma once
// Parameter records of the decoder kernel libraries, shared by the kernels
// and the host code that fills them: plain 32-bit little-endian fields,
// passed by value into each kernel's last buffer slot. Fields named _pad are
// reserved and written as 0.
#include <cstddef>
#include <cstdint>

namespace qbt::shaders {

struct DecoderGemvParams {  // decoder_gemv, decoder_gemv_residual
  uint32_t M, K, apply_bias, apply_gelu;
};

struct DecoderLnGemvParams {  // decoder_ln_gemv
  uint32_t M, K, apply_bias, apply_gelu;
};

struct DecoderQkvBatchParams {  // decoder_qkv_gemv; offsets in f16 elements
  uint32_t M, K, q_bias, v_bias, wq_off, bq_off, wk_off, wv_off, bv_off, _pad0, _pad1, _pad2;
};

struct DecoderEmbedParams {  // offsets in bytes
  uint32_t token_id, pos, d_model, vocab_size, token_emb_off, pos_emb_off, _pad0, _pad1;
};

struct DecoderKvWriteParams {
  uint32_t d_model, pos, layer_idx, max_tokens, n_layers, _pad0, _pad1, _pad2;
};

struct DecoderSAHeadsParams {
  uint32_t d_model, n_heads, d_k, pos, layer_idx, max_tokens, n_layers, _pad0;
};

struct DecoderCAHeadsParams {
  uint32_t d_model, n_heads, d_k, t_enc, layer_idx, n_layers, _pad0, _pad1;
};

struct DecoderFinalLNParams {  // offsets in bytes
  uint32_t d_model, final_ln_w_off, final_ln_b_off, _pad0;
};

struct DecoderVocabParams {
  uint32_t d_model, vocab_size, _pad0, _pad1;
};

struct DecoderArgmaxParams {
  uint32_t vocab_size, prev_token, timestamp_begin, _pad0;
};

struct CrossKvTiledParams {
  uint32_t M, N, K, lda, ldb, ldc, apply_bias, n_heads, d_k, t_enc;
};

struct CrossKvParams {
  uint32_t seq_len, d_model, apply_bias, _pad0;
};

struct MegaCrossKvParams {
  uint32_t seq_len, d_model, n_projections, _pad0;
};

struct ProjectionParams {  // one entry of cross_kv_proj_mega's table; offsets in bytes
  uint32_t weight_offset, bias_offset, output_offset, has_bias, d_model, _pad0;
};

static_assert(sizeof(DecoderGemvParams) == 16 && sizeof(DecoderLnGemvParams) == 16);
static_assert(sizeof(DecoderQkvBatchParams) == 48 && offsetof(DecoderQkvBatchParams, bv_off) == 32);
static_assert(sizeof(DecoderEmbedParams) == 32 && offsetof(DecoderEmbedParams, pos_emb_off) == 20);
static_assert(sizeof(DecoderKvWriteParams) == 32 && offsetof(DecoderKvWriteParams, n_layers) == 16);
static_assert(sizeof(DecoderSAHeadsParams) == 32 && offsetof(DecoderSAHeadsParams, n_layers) == 24);
static_assert(sizeof(DecoderCAHeadsParams) == 32 && offsetof(DecoderCAHeadsParams, n_layers) == 20);
static_assert(sizeof(DecoderFinalLNParams) == 16 && sizeof(DecoderVocabParams) == 16);
static_assert(sizeof(DecoderArgmaxParams) == 16);
static_assert(sizeof(CrossKvTiledParams) == 40 && offsetof(CrossKvTiledParams, t_enc) == 36);
static_assert(sizeof(CrossKvParams) == 16 && sizeof(MegaCrossKvParams) == 16);
static_assert(sizeof(ProjectionParams) == 24 && offsetof(ProjectionParams, d_model) == 16);

}  // namespace qbt::shaders
