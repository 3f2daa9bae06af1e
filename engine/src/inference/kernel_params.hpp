/*
 * Host-side copies of the parameter records the encoder's kernels receive through set_bytes, each
 * right after its buffer slots. Every record is made of 32-bit fields, and a static_assert after
 * each one fixes its size. That check catches a field that is added or removed, but not a
 * reordering that keeps the size. The padding fields default to zero, so designated initializers
 * that skip them still leave them cleared; this brings WhisperLayerParams to 32 bytes and
 * TiledGemmParams to 40.
 */
#pragma once
// The parameter records the encoder's kernels take by value in their last
// buffer slot: plain 32-bit little-endian fields, reserved words zero.
#include <cstdint>

namespace qbt::inference {

struct MelParams {
  uint32_t n_samples;
  uint32_t n_frames;
  uint32_t n_mels;
  uint32_t n_fft;
  uint32_t hop_length;
  uint32_t window_size;
  float dither;
  float preemph_coeff;
};
static_assert(sizeof(MelParams) == 32);

struct MelNormParams {
  uint32_t n_frames;
  uint32_t n_mels;
};
static_assert(sizeof(MelNormParams) == 8);

struct WhisperStemParams {
  uint32_t d_model;
  uint32_t n_mels;
  uint32_t t_mel;
  uint32_t t_enc;
};
static_assert(sizeof(WhisperStemParams) == 16);

struct WhisperLayerParams {
  uint32_t d_model;
  uint32_t d_ff;
  uint32_t seq_len;
  uint32_t n_heads;
  uint32_t layer_idx;
  uint32_t _pad0 = 0;
  uint32_t _pad1 = 0;
  uint32_t _pad2 = 0;
};
static_assert(sizeof(WhisperLayerParams) == 32);

struct LayerNormParams {
  uint32_t seq_len;
  uint32_t d_model;
};
static_assert(sizeof(LayerNormParams) == 8);

struct TiledGemmParams {
  uint32_t M;
  uint32_t N;
  uint32_t K;
  uint32_t lda;
  uint32_t ldb;
  uint32_t ldc;
  uint32_t apply_gelu;
  uint32_t apply_bias;
  uint32_t apply_residual;
  uint32_t _pad0 = 0;
};
static_assert(sizeof(TiledGemmParams) == 40);

struct FlashAttnParams {
  uint32_t d_model;
  uint32_t n_heads;
  uint32_t d_k;
  uint32_t seq_len;
};
static_assert(sizeof(FlashAttnParams) == 16);

}  // namespace qbt::inference
