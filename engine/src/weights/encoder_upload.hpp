#pragma once
// The encoder half of the model store in device buffers: every weight in the
// layouts the encoder's kernels read (as stored, transposed into per-block
// packs, the attention projections stacked, 4-bit codes for wide models) and
// the encoder's fixed work buffers, so an encode pass allocates nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/device.hpp"
#include "weights/manifest.hpp"

namespace qbt::weights {

struct EncoderWeights {
  // Per block (entry i is block i). The last eight are empty unless q4_enabled.
  std::vector<gpu::Buffer> attn_block;  // ln w, ln b, Wq^T, bq, Wk^T, Wv^T, bv, Wo^T, bo
  std::vector<gpu::Buffer> ffn_block;   // ln w, ln b, W1^T, b1, W2^T, b2
  std::vector<gpu::Buffer> w1, w2, b1, b2, ffn_ln_w, ffn_ln_b;
  std::vector<gpu::Buffer> w_q, w_k, w_v, w_o, b_q, b_v, b_o, attn_ln_w, attn_ln_b;
  std::vector<gpu::Buffer> w_qkv;  // [3 d_model, d_model]: queries, keys, values
  std::vector<gpu::Buffer> b_qkv;  // query bias, d_model zeros, value bias
  std::vector<gpu::Buffer> w1_q4, w1_scales, w2_q4, w2_scales, w_qkv_q4, w_qkv_scales, w_o_q4, w_o_scales;

  gpu::Buffer audio_buf;   // f32, 480,000 samples
  gpu::Buffer mel_buf;     // f32, n_mels x 3000
  gpu::Buffer conv1_w;     // [n_mels x 3][d_model]
  gpu::Buffer conv1_b;
  gpu::Buffer conv2_w;     // [d_model x 3][d_model]
  gpu::Buffer conv2_b;
  gpu::Buffer l1_out;      // f16, 3000 x d_model
  gpu::Buffer stem_out;    // f16, 1500 x d_model
  gpu::Buffer pos_embed;   // f16, 1500 x d_model
  gpu::Buffer hidden_buf;
  gpu::Buffer ln_post_w;
  gpu::Buffer ln_post_b;
  gpu::Buffer kv_scratch;  // f16, 1500 x 2 d_model
  gpu::Buffer encoder_out;
  gpu::Buffer ln_buf;
  gpu::Buffer ffn_buf;     // f16, 1500 x d_ff
  gpu::Buffer q_buf, k_buf, v_buf, attn_out;  // f16, 1504 x d_model
};

// Builds everything above from the store. The first failure is returned as
// its message and every buffer made before it is released.
std::expected<EncoderWeights, std::string> upload_encoder_weights(const WhisperManifest& manifest,
                                                                  const gpu::Device& device);

// A buffer holding a copy of the bytes; "Failed to create Buffer".
std::expected<gpu::Buffer, std::string> new_gpu_buffer_with_bytes(const gpu::Device& device, const void* bytes,
                                                                   size_t length);
// A zero-filled buffer; "Failed to allocate Buffer of {} bytes".
std::expected<gpu::Buffer, std::string> new_gpu_buffer(const gpu::Device& device, size_t length);

// read_tensor, then a buffer of its bytes.
std::expected<gpu::Buffer, std::string> upload_tensor(const WhisperManifest& manifest, const gpu::Device& device,
                                                      std::string_view name);

std::expected<gpu::Buffer, std::string> pack_encoder_attn_block(const WhisperManifest& manifest,
                                                                const gpu::Device& device, uint64_t d_model,
                                                                uint64_t block);
std::expected<gpu::Buffer, std::string> pack_encoder_ffn_block(const WhisperManifest& manifest,
                                                               const gpu::Device& device, uint64_t d_model,
                                                               uint64_t d_ff, uint64_t block);

}  // namespace qbt::weights
