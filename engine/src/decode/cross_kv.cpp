// The cross-attention keys and values: the table of the single-dispatch
// projection, and the projection itself, once per decode, by whichever
// variant the decoder has.
#include <fmt/format.h>

#include "decode/gpu_decoder.hpp"
#include "decode/gpu_decoder_internal.hpp"

namespace qbt::decode {

using gpu::ComputePipelineState;
using namespace qbt::shaders;
using detail::u32;

// Two records per layer, keys then values, so record 2l is layer l's keys and record 2l+1 its
// values. The offsets are byte offsets into the packed weights and into the cross-KV cache.
std::vector<ProjectionParams> build_cross_kv_table(const PackedLayout& layout, uint64_t D, uint64_t L) {
  const AttentionBlock a = attention_block(D);
  std::vector<ProjectionParams> table;
  table.reserve(2 * L);
  for (uint64_t l = 0; l < L; ++l) {
    const uint64_t base = layout.layers_start + layout.cross_attn_off + l * layout.layer_stride;
    // The key record has bias offset 0 and flag 0, and each layer's block starts at l * 6000 * D
    // in the cache.
    table.push_back({u32(base + a.wk), 0, u32(l * 6000 * D), 0, u32(D), 0});
    // The value record carries the value bias. Its slot starts 3000 * D bytes in, after the
    // layer's 1500 key rows of D f16 values.
    table.push_back({u32(base + a.wv), u32(base + a.bv), u32(l * 6000 * D + 3000 * D), 1, u32(D), 0});
  }
  return table;
}

namespace detail {

// Everything is encoded into a single command buffer and waited on. The tiled variant is used if
// present, then the single-dispatch one (which also needs its table), then the per-layer one.
Result<void> project_cross_kv(GpuDecoder& d, const gpu::Buffer& encoder_out) {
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
        // Tiles of 64 outputs by 64 frames. For D = 1280 and T = 1500, that is 20 by 24
        // threadgroups of 128 threads for each projection.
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
    // One threadgroup per encoder frame per projection, so T by 2L threadgroups all read their
    // offsets from the table.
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
    // The encoder is ended before the early return so it is not left open on the command buffer.
    enc.end_encoding();
    return fail(EngineError::inference("No cross-KV PSO available (tiled, mega, or legacy)"));
  }
  enc.end_encoding();
  // `what` is picked at runtime per variant, so it is formatted with vformat rather than a
  // compile-time format string.
  if (!run(cb)) return fail(EngineError::inference(fmt::vformat(what, fmt::make_format_args(debug_error(cb)))));
  return {};
}

}  // namespace detail

}  // namespace qbt::decode
