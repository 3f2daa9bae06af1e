#pragma once
// The encoder side of the engine on the compute device: one pipeline state
// per encoder kernel, the mel filterbank, the model's dimensions, and the
// encode pass that turns 16 kHz samples into `encoder_out` (1500 frames x
// d_model f16, in the weights' work buffers, where both decoders read it).
// Built once per command; passes must not overlap, since they share the
// work buffers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error/engine_error.hpp"
#include "gpu/device.hpp"
#include "gpu/embedded.hpp"

namespace qbt::weights {
struct EncoderWeights;
}

namespace qbt::inference {

using error::Result;
using gpu::ComputePipelineState;
using OptionalPipeline = std::optional<gpu::ComputePipelineState>;

inline constexpr uint32_t ENCODER_FRAMES = 1500;   // 30 s of audio
inline constexpr uint32_t MEL_FRAMES = 3000;
inline constexpr uint32_t PASS_SAMPLES = 480000;   // 30 s at 16 kHz
inline constexpr uint32_t MEL_BINS = 201;          // n_fft 400

struct WhisperPipeline {
  gpu::Device device;
  gpu::CommandQueue queue;

  // Required: construction fails without them.
  ComputePipelineState preemphasis_inplace;  // built, never dispatched
  ComputePipelineState mel_compute;
  ComputePipelineState mel_normalize;
  ComputePipelineState whisper_conv_stem_l1;
  ComputePipelineState whisper_conv_stem_l2;
  ComputePipelineState whisper_encoder_init;
  ComputePipelineState whisper_encoder_ffn;
  ComputePipelineState whisper_encoder_kv_proj;
  ComputePipelineState whisper_encoder_attn;
  ComputePipelineState whisper_encoder_final_ln;
  ComputePipelineState tiled_gemm_f16;
  ComputePipelineState layernorm_f16;
  ComputePipelineState tiled_flash_attn_f16;

  // Optional: absent when the device cannot build them. The GEMM and
  // attention choices test for the ones they use; the benchmark uses others.
  OptionalPipeline fused_conv_stem;
  OptionalPipeline whisper_encoder_attn_ffn;
  OptionalPipeline tiled_gemm_f16_bk16;
  OptionalPipeline tiled_gemm_direct_f16;
  OptionalPipeline tiled_gemm_hybrid_f16;
  OptionalPipeline tiled_gemm_big_f16;
  OptionalPipeline tiled_gemm_coop_f16;
  OptionalPipeline tiled_gemm_q4_bk16;
  OptionalPipeline tiled_gemm_doublebuf_f16;
  OptionalPipeline fused_ln_gemm_f16;
  OptionalPipeline encoder_gemm_reduced_occ;
  OptionalPipeline tiled_flash_attn_v2_f16;
  OptionalPipeline tiled_flash_attn_v3_f16;
  OptionalPipeline flash_attn_tiled_v2_exp;
  OptionalPipeline warp_flash_attn_f16;
  OptionalPipeline warp_flash_attn_v2_f16;
  OptionalPipeline warp_flash_attn_multiq_f16;
  OptionalPipeline split_k_flash_attn_partial_f16;
  OptionalPipeline split_k_flash_attn_combine_f16;

  gpu::Buffer mel_fb;  // f32, rows = mel filters, 201 columns

  uint64_t d_model = 0;
  uint64_t n_heads = 0;
  uint64_t n_layers = 0;
  uint64_t d_ff = 0;
  uint64_t n_mels = 0;
};

// GPU times in milliseconds. Outside the benchmark only `encoder_ms` (the
// whole pass) is measured and `t_enc` is 1500; the transcription paths fill
// `decode_ms`. `encoder_file_written` tells whether this pass put its output
// in ENCODER_FILE (QBT_LEGACY_IPC); only then may the external decoder read it.
struct EncodeTiming {
  double encoder_ms = 0.0;
  double conv_stem_ms = 0.0;
  double mel_ms = 0.0;
  double decode_ms = 0.0;
  uint64_t t_enc = 0;
  bool encoder_file_written = false;
};

// Loads the five encoder libraries and their pipelines, then the filterbank
// ("mel_fb_whisper.bin" in the configured model directory, else computed).
// `registry` names where the libraries' bytes come from.
Result<WhisperPipeline> create_whisper_pipeline(const gpu::Device& device, const gpu::CommandQueue& queue,
                                                uint64_t d_model, uint64_t n_heads, uint64_t n_layers,
                                                uint64_t d_ff, uint64_t n_mels,
                                                gpu::EmbeddedRegistry registry = qbt_engine_kernel_blobs);

Result<ComputePipelineState> make_pipeline_state(const gpu::Device& device, const gpu::Library& library,
                                                 std::string_view name);

// Encodes the first 30 s of `samples` (16 kHz mono; cut or zero padded) into
// `encoder_out` with one command buffer. The bench flag selects the
// benchmark's staged pass.
Result<EncodeTiming> encode_audio(const WhisperPipeline& pipeline, const weights::EncoderWeights& weights,
                                  std::span<const float> samples, bool bench);

// The pieces of the pass, each encoding into `cb` without committing it.
Result<void> encode_mel(const WhisperPipeline& pipeline, gpu::CommandBuffer& cb, const weights::EncoderWeights& weights);
Result<void> encode_conv_stem(const WhisperPipeline& pipeline, gpu::CommandBuffer& cb,
                              const weights::EncoderWeights& weights, uint32_t t);
// Positional embedding, every layer (or QBT_DEBUG_LAYERS of them) and the
// final norm, in one compute encoder.
Result<void> encode_encoder_layers(const WhisperPipeline& pipeline, gpu::CommandBuffer& cb,
                                   const weights::EncoderWeights& weights, uint32_t t);

// The layers a pass runs: the model's count, or QBT_DEBUG_LAYERS when it is
// an unsigned decimal number ("+" allowed), capped at the model's count.
uint64_t encoder_layer_count(uint64_t n_layers);

// Which kernel a product or an attention runs on, and its grid.
struct KernelChoice {
  const ComputePipelineState* pipeline;
  gpu::Size3 grid;
  gpu::Size3 threads;
};
KernelChoice choose_gemm(const WhisperPipeline& pipeline, uint32_t m, uint32_t n, uint32_t k);
KernelChoice choose_attention(const WhisperPipeline& pipeline, uint32_t t);

}  // namespace qbt::inference
