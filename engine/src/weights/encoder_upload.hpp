#pragma once
// The encoder half of the model store in device buffers: every weight in the
// layouts the encoder's kernels read (as stored, transposed into per-block
// packs, the attention projections stacked, 4-bit codes for wide models) and
// the encoder's fixed work buffers, so an encode pass allocates nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/device.hpp"
#include "weights/manifest.hpp"

namespace qbt::weights {

namespace detail {
struct DeferredLayouts;
}

// Whether an encode pass runs this width's layers as GEMMs (the lists w_qkv,
// w1, ...) rather than per frame (attn_block, ffn_block).
inline bool uses_gemm_layers(uint64_t d_model) { return d_model >= 512; }

struct EncoderWeights {
  // Per block (entry i is block i). The last eight are empty unless q4_enabled.
  //
  // The upload builds only the lists that an ordinary encode pass reads: the
  // GEMM lists for wide models, the packed blocks for narrow ones. The rest
  // (the other path's layout, the separate projections, the 4-bit copies)
  // only the benchmark's experiments read; complete_encoder_layouts builds
  // them when such a dispatch is first encoded. They are a cache of the
  // store, hence mutable.
  mutable std::vector<gpu::Buffer> attn_block;  // ln w, ln b, Wq^T, bq, Wk^T, Wv^T, bv, Wo^T, bo
  mutable std::vector<gpu::Buffer> ffn_block;   // ln w, ln b, W1^T, b1, W2^T, b2
  mutable std::vector<gpu::Buffer> w1, w2, b1, b2, ffn_ln_w, ffn_ln_b;
  mutable std::vector<gpu::Buffer> w_q, w_k, w_v, w_o, b_q, b_v, b_o, attn_ln_w, attn_ln_b;
  mutable std::vector<gpu::Buffer> w_qkv;  // [3 d_model, d_model]: queries, keys, values
  mutable std::vector<gpu::Buffer> b_qkv;  // query bias, d_model zeros, value bias
  mutable std::vector<gpu::Buffer> w1_q4, w1_scales, w2_q4, w2_scales, w_qkv_q4, w_qkv_scales, w_o_q4,
      w_o_scales;
  // What complete_encoder_layouts needs; none once everything is built.
  std::shared_ptr<detail::DeferredLayouts> deferred;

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

// Builds the record from the store: every tensor is checked, in the order
// that decides which fault a broken store reports, and the layouts an encode
// pass reads are built (see EncoderWeights). Weights the kernels read as
// stored are the store's files mapped, not copied; transpositions and
// concatenations run on the device's workers straight into their buffers.
// The first failure is returned as its message and every buffer made before
// it is released.
std::expected<EncoderWeights, std::string> upload_encoder_weights(const WhisperManifest& manifest,
                                                                  const gpu::Device& device);

// Builds the lists the upload left for later, from the same store; does
// nothing when they exist. Not while an encode pass runs.
std::expected<void, std::string> complete_encoder_layouts(const EncoderWeights& weights);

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
