#pragma once
// The GPU decoder: Whisper's text decoder run one token at a time on the
// compute device. All decoder weights live in one packed buffer addressed by
// byte offsets; every token is one command buffer of matrix-vector and
// attention dispatches ending in an argmax, so the host reads back one id per
// step. It is the first link of the decoder fallback chain: any error sends
// the engine to the CPU decoder with the same encoder output.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode/whisper_tokenizer.hpp"
#include "error/engine_error.hpp"
#include "gpu/device.hpp"
#include "gpu/embedded.hpp"
#include "gpu/residency.hpp"
#include "support/decoder_params.hpp"
#include "weights/decoder_weights.hpp"

namespace qbt::decode {

// Byte offsets of the packed weight buffer. Per layer (at layers_start +
// l·layer_stride): the self-attention block, the cross-attention block and the
// feed-forward block, each at its offset from the layer's start.
struct PackedLayout {
  uint64_t token_emb_off = 0;
  uint64_t pos_emb_off = 0;
  uint64_t layers_start = 0;
  uint64_t layer_stride = 0;
  uint64_t self_attn_off = 0;
  uint64_t cross_attn_off = 0;
  uint64_t ffn_off = 0;
  uint64_t final_ln_w_off = 0;
  uint64_t final_ln_b_off = 0;
  uint64_t total_bytes = 0;
};

// Positions of the positional embedding the layout holds.
inline constexpr uint64_t packed_positions = 448;
// Rows of the self-attention cache per layer; decoding uses 0 to 223.
inline constexpr uint64_t gpu_max_tokens = 228;
// Encoder frames the cross-attention cache holds.
inline constexpr uint64_t gpu_encoder_frames = 1500;

// The layout for d_model D, d_ff F, vocabulary V and L layers, or none when
// it does not fit in 64 bits.
std::optional<PackedLayout> packed_layout(uint64_t d_model, uint64_t d_ff, uint64_t vocab_size, uint64_t n_layers);

// Offsets inside an attention block (self or cross), from the block's start.
struct AttentionBlock {
  uint64_t ln_w, ln_b, wq, bq, wk, wv, bv, wo, bo;
};
AttentionBlock attention_block(uint64_t d_model);

// Offsets inside the feed-forward block, from the block's start.
struct FfnBlock {
  uint64_t ln_w, ln_b, w1, b1, w2, b2;
};
FfnBlock ffn_block(uint64_t d_model, uint64_t d_ff);

// Sizes in bytes of the decoder's buffers.
struct DecoderBufferSizes {
  uint64_t packed_weights, hidden, self_kv_cache, cross_kv_cache, logits, result, vector, ffn_mid, cross_kv_table;
};
DecoderBufferSizes decoder_buffer_sizes(const PackedLayout& layout, uint64_t d_model, uint64_t d_ff,
                                        uint64_t vocab_size, uint64_t n_layers);

// "[decoder] weights: {} MB, cross_kv: {} MB, self_kv: {} MB, total: {} MB".
std::string weights_line(const DecoderBufferSizes& sizes);
// "[decoder] ResidencySet: {} buffers, {} MB" over every buffer of the
// decoder, the cross-KV table included when there is one.
std::string residency_line(const DecoderBufferSizes& sizes, bool with_table);

// Matrix-vector threadgroups by chip tier: 40 for a name containing "Max" or
// "Ultra", else 20 for "Pro", else 10 (case-sensitive).
uint32_t chip_tier(std::string_view device_name);

// The records of cross_kv_proj_mega's table: per layer the key projection,
// then the value projection.
std::vector<shaders::ProjectionParams> build_cross_kv_table(const PackedLayout& layout, uint64_t d_model,
                                                            uint64_t n_layers);

// The text between double quotes with backslash escapes (quotes, backslashes,
// control characters and line separators), so a reader of the line finds
// the text between its first and last quote on one line.
std::string debug_quoted(std::string_view text);

struct GpuDecoder {
  WhisperTokenizer tokenizer;
  std::string language = "auto";
  gpu::CommandQueue queue;

  // Required pipeline states.
  gpu::ComputePipelineState decoder_embed, decoder_final_ln, decoder_vocab_proj, decoder_argmax, decoder_gemv,
      decoder_gemv_residual, decoder_layernorm, decoder_kv_write, decoder_sa_heads, decoder_ca_heads;

  gpu::Buffer packed_weights, hidden, self_kv_cache, cross_kv_cache, logits, result;
  gpu::Buffer dec_ln_out, dec_q_buf, dec_k_buf, dec_v_buf, dec_attn_out, dec_ffn_mid;

  // Optional pipeline states: absent when they could not be made.
  std::optional<gpu::ComputePipelineState> cross_kv_proj, cross_kv_proj_mega, cross_kv_tiled_gemm, decoder_qkv_gemv,
      decoder_ln_gemv;
  std::optional<gpu::Buffer> cross_kv_table;

  uint64_t d_model = 0, n_heads = 0, d_k = 0, d_ff = 0, vocab_size = 0, n_layers = 0;
  uint64_t max_tokens = gpu_max_tokens, t_enc = gpu_encoder_frames;
  uint32_t n_tgs = 10;
  PackedLayout layout;
  std::optional<gpu::ResidencySet> residency_set;
  bool translate = false;
};

// Builds the decoder: its kernel libraries and pipeline states, the packed
// weights (read, not taken), its buffers, the single-dispatch cross-KV table
// and the residency of its buffers, with the "[decoder]" lines on standard
// error. Every failure is an Inference error. `registry` names where the
// kernel libraries' bytes come from.
error::Result<GpuDecoder> create_gpu_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                              const weights::DecoderWeights& weights, WhisperTokenizer tokenizer,
                                              gpu::EmbeddedRegistry registry = qbt_engine_kernel_blobs);
// The same from shared weights: when they already lie in one buffer in the
// packed layout, that buffer becomes the packed weights as it is (shared with
// every other reader of the weights); otherwise they are copied.
error::Result<GpuDecoder> create_gpu_decoder(const gpu::Device& device, const gpu::CommandQueue& queue,
                                              const weights::SharedDecoderWeights& weights,
                                              WhisperTokenizer tokenizer,
                                              gpu::EmbeddedRegistry registry = qbt_engine_kernel_blobs);

void set_gpu_decoder_language(GpuDecoder& decoder, std::string_view language, bool translate);

// The packed weight buffer of `layout`, or the OOM error; refuses weights
// that do not fill the layout exactly.
error::Result<gpu::Buffer> pack_decoder_weights(const gpu::Device& device, const weights::DecoderWeights& weights,
                                                 const PackedLayout& layout);

// Locks `buffers` in memory when the process may lock that many bytes;
// none (with its line) otherwise.
std::optional<gpu::ResidencySet> pin_residency_set(const std::vector<gpu::Buffer>& buffers);

struct GpuDecodeResult {
  std::string text;
  double total_ms = 0;
  std::vector<uint32_t> tokens;  // the generated ids, as decoded into text
};

// Text of one recording from `encoder_out` (1500 frames of d_model f16
// values). The caller zeroes self_kv_cache first. Writes the "[gpu-decode]"
// lines to standard error.
error::Result<GpuDecodeResult> gpu_decode(GpuDecoder& decoder, const gpu::Buffer& encoder_out);

// Encodes every dispatch of one position into `encoder`: token t at position
// p, with q the token the argmax may not choose.
error::Result<void> encode_decode_step(const GpuDecoder& decoder, gpu::ComputeEncoder& encoder, uint32_t token,
                                        uint32_t position, uint32_t previous);

// Index of the largest value in [first, last]; equal values (and values
// that do not compare) go to the later index. None for an empty range.
std::optional<size_t> argmax_in_range(std::span<const float> values, size_t first, size_t last);

}  // namespace qbt::decode
