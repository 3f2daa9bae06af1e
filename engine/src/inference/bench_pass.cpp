// The benchmark's staged encode pass and its kernel experiments. Every
// timing is the GPU time of the command buffer that ran the work.
#include "inference/bench_pass.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <string_view>

#include "inference/debug_dumps.hpp"
#include "inference/kernel_params.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "weights/encoder_upload.hpp"

namespace qbt::inference {

using error::EngineError;
using error::fail;

namespace {

// THREADS is the threadgroup width for the per-frame, norm, stem and attention kernels;
// GEMM_THREADS is the width the experiment GEMMs run with.
constexpr uint32_t THREADS = 256;
constexpr uint32_t GEMM_THREADS = 128;
// The attention buffers hold 1504 rows; the experimental kernel's length is
// a multiple of 64, and the largest one within them is 1472.
constexpr uint32_t ATTN_BUFFER_ROWS = 1504;
// Integer division gives 1504 / 64 = 23, and 23 × 64 = 1472.
constexpr uint32_t EXP_ATTN_MAX_LEN = ATTN_BUFFER_ROWS / 64 * 64;

uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }
// tiles rounds the quotient up, so tiles(1500, 64) = 24; round_up(1000, 64) is then 16 × 64 =
// 1024.
uint32_t tiles(uint32_t n, uint32_t tile) { return (n + tile - 1) / tile; }
uint32_t round_up(uint32_t n, uint32_t multiple) { return tiles(n, multiple) * multiple; }

// The difference between the GPU end and start times of the command buffer, scaled by 1000 to give
// milliseconds.
double gpu_ms(const gpu::CommandBuffer& cb) { return (cb.gpu_end_time() - cb.gpu_start_time()) * 1000.0; }

// One command buffer that `work` encodes into, committed and checked.
template <class Work>
Result<double> run_command_buffer(const WhisperPipeline& p, std::string_view label, Work&& work) {
  gpu::CommandQueue queue = p.queue;
  auto cb = queue.command_buffer();
  // If `work` fails, the buffer is dropped without a commit, so none of what was encoded into it
  // runs.
  if (Result<void> r = work(cb); !r) return fail(std::move(r.error()));
  cb.commit();
  cb.wait_until_completed();
  // The GPU error can only be read after completion; `label` names the stage in the message.
  if (auto error = cb.error()) return fail(EngineError::inference(fmt::format("{} GPU error: {}", label, *error)));
  return gpu_ms(cb);
}

// Two untimed runs, then the median of five, each in a command buffer and
// encoder of its own. A failed run is not checked: only its time is used.
template <class Work>
double run_isolated_median(const WhisperPipeline& p, Work&& work) {
  gpu::CommandQueue queue = p.queue;
  std::array<double, 5> times{};
  // Runs 0 and 1 are warm-up; runs 2 to 6 fill times[0] to times[4].
  for (size_t run = 0; run < 2 + times.size(); ++run) {
    auto cb = queue.command_buffer();
    auto enc = cb.compute_command_encoder();
    work(enc);
    enc.end_encoding();
    cb.commit();
    cb.wait_until_completed();
    if (run >= 2) times[run - 2] = gpu_ms(cb);
  }
  std::sort(times.begin(), times.end());
  // After sorting, index 2 is the middle of the five, so a single outlier on either side does not
  // move the result.
  return times[2];
}

// layer_idx is 0 because only layer 0's blocks are ever bound here.
WhisperLayerParams layer_params(const WhisperPipeline& p, uint32_t t) {
  return {.d_model = u32(p.d_model), .d_ff = u32(p.d_ff), .seq_len = t, .n_heads = u32(p.n_heads), .layer_idx = 0};
}

// Byte offsets of the pieces of layer 0's packed blocks (elements are halves).
struct AttnPieces {
  // Each field is a byte offset into the packed attention block.
  size_t ln_w, ln_b, wq, bq, wk, wv, bv, wo, bo;
};
// Counted in halves and then doubled: ln_w 0, ln_b d, wq 2d, bq 2d+d², wk 3d+d², wv 3d+2d², bv
// 3d+3d², wo 4d+3d², bo 4d+4d². This is the layout per_frame_layer uses, and there is no key bias.
// For d=384, wq is at 1536 bytes and bq at 2 × (768 + 147456) = 296448.
AttnPieces attn_pieces(size_t d) {
  return {0, 2 * d, 2 * (2 * d), 2 * (2 * d + d * d), 2 * (3 * d + d * d), 2 * (3 * d + 2 * d * d),
          2 * (3 * d + 3 * d * d), 2 * (4 * d + 3 * d * d), 2 * (4 * d + 4 * d * d)};
}
// ln_w, ln_b, w1 (f×d), b1 (f), w2 (d×f) and b2, in the order the ffn kernel binds them from slot
// 1. For d=384 and f=1536, b1 is at 2 × 1538 × 384 = 1181184 bytes.
std::array<size_t, 6> ffn_pieces(size_t d, size_t f) {
  return {0, 2 * d, 2 * (2 * d), 2 * ((f + 2) * d), 2 * ((f + 2) * d + f), 2 * ((2 * f + 2) * d + f)};
}

enum class Isolated { init, kv_proj, attn, ffn, attn_ffn };

// One per-frame kernel of layer 0 over 1500 frames, bound as the layer loop
// binds it.
double time_isolated_kernel(const WhisperPipeline& p, const weights::EncoderWeights& w, Isolated kernel) {
  // This always covers the full 1500 frames, whatever t_enc the bench pass chose, so these times
  // are for a full-length input.
  const WhisperLayerParams params = layer_params(p, ENCODER_FRAMES);
  const AttnPieces a = attn_pieces(p.d_model);
  const auto f = ffn_pieces(p.d_model, p.d_ff);
  gpu::CommandQueue queue = p.queue;
  auto cb = queue.command_buffer();
  auto enc = cb.compute_command_encoder();
  // record ends up as the index just past the last bound buffer; the per-frame kernels read their
  // parameter record from there.
  uint32_t record = 0;
  // Slots 0 to 7, shared by the attention kernel and the fused one; the fused kernel then takes
  // its FFN pieces from slot 8 on.
  const auto bind_attn_query_side = [&](const gpu::Buffer& attn) {
    enc.set_buffer(w.hidden_buf, 0, 0);
    enc.set_buffer(attn, a.ln_w, 1);
    enc.set_buffer(attn, a.ln_b, 2);
    enc.set_buffer(attn, a.wq, 3);
    enc.set_buffer(attn, a.bq, 4);
    enc.set_buffer(attn, a.wo, 5);
    enc.set_buffer(attn, a.bo, 6);
    enc.set_buffer(w.kv_scratch, 0, 7);
  };
  // Each case binds in the same order as per_frame_layer's dispatch for the same kernel.
  switch (kernel) {
    case Isolated::init:
      enc.set_pipeline(p.whisper_encoder_init);
      enc.set_buffer(w.hidden_buf, 0, 0);
      enc.set_buffer(w.stem_out, 0, 1);
      enc.set_buffer(w.pos_embed, 0, 2);
      record = 3;
      break;
    case Isolated::kv_proj: {
      const gpu::Buffer& attn = w.attn_block[0];
      enc.set_pipeline(p.whisper_encoder_kv_proj);
      enc.set_buffer(w.hidden_buf, 0, 0);
      enc.set_buffer(attn, a.ln_w, 1);
      enc.set_buffer(attn, a.ln_b, 2);
      enc.set_buffer(attn, a.wk, 3);
      enc.set_buffer(attn, a.wv, 4);
      enc.set_buffer(attn, a.bv, 5);
      enc.set_buffer(w.kv_scratch, 0, 6);
      record = 7;
      break;
    }
    case Isolated::attn:
      enc.set_pipeline(p.whisper_encoder_attn);
      bind_attn_query_side(w.attn_block[0]);
      record = 8;
      break;
    case Isolated::ffn:
      enc.set_pipeline(p.whisper_encoder_ffn);
      enc.set_buffer(w.hidden_buf, 0, 0);
      for (uint32_t i = 0; i < 6; ++i) enc.set_buffer(w.ffn_block[0], f[i], 1 + i);
      record = 7;
      break;
    case Isolated::attn_ffn:
      // Dereferenced without a check, because isolated_breakdown asks for this case only when the
      // fused kernel is loaded.
      enc.set_pipeline(*p.whisper_encoder_attn_ffn);
      bind_attn_query_side(w.attn_block[0]);
      for (uint32_t i = 0; i < 6; ++i) enc.set_buffer(w.ffn_block[0], f[i], 8 + i);
      record = 14;
      break;
  }
  enc.set_bytes(&params, sizeof params, record);
  // One threadgroup per frame, as in the layer loop.
  enc.dispatch_threadgroups({ENCODER_FRAMES, 1, 1}, {THREADS, 1, 1});
  enc.end_encoding();
  cb.commit();
  cb.wait_until_completed();
  // There is no error check: a failed run still reports its time.
  return gpu_ms(cb);
}

// Rows t..1499 of `encoder_out` to zero, so that a shortened encoding leaves
// silence rather than an older pass's frames behind it.
void zero_encoder_rows_from(const WhisperPipeline& p, const weights::EncoderWeights& w, uint32_t t) {
  // One row is d_model halves. For d=512 and t=100, row is 1024 bytes, begin is 102400 and end is
  // 1536000.
  const size_t row = p.d_model * sizeof(uint16_t);
  // Both ends are clamped to the buffer's length. When t ≥ 1500 or the buffer is shorter, begin ≥
  // end and nothing is written.
  const size_t begin = std::min(t * row, w.encoder_out.length());
  const size_t end = std::min(ENCODER_FRAMES * row, w.encoder_out.length());
  // This is a CPU write through contents(). Every pass in this file waits for its command buffer,
  // so no GPU work is writing encoder_out at this point.
  if (begin < end) std::memset(static_cast<std::byte*>(w.encoder_out.contents()) + begin, 0, end - begin);
}

// A product C = A x B^T (+ bias, GELU) on a given kernel, bound as the layer
// loop binds its GEMMs.
struct GemmCall {
  // These are references, so a GemmCall must not outlive the buffers it names.
  const gpu::Buffer& a;
  const gpu::Buffer& b;
  const gpu::Buffer& c;
  const gpu::Buffer& bias;
  // C is m×n, A is m×k and B is n×k; this is why dispatch_gemm sets lda = ldb = k and ldc = n.
  uint32_t m, n, k;
  // The fused kernel's norm of its A rows, in slots 6 and 7.
  const gpu::Buffer* ln_w = nullptr;
  // Both stay null for kernels other than the fused one; slots 6 and 7 are bound only when both
  // are set.
  const gpu::Buffer* ln_b = nullptr;
};

void dispatch_gemm(gpu::ComputeEncoder& enc, const ComputePipelineState& kernel, gpu::Size3 grid,
                   gpu::Size3 threads, const GemmCall& g) {
  // GELU and bias are always on and the residual always off, matching how the layer loop runs the
  // first feed-forward GEMM, the only product timed here.
  const TiledGemmParams params{.M = g.m, .N = g.n, .K = g.k, .lda = g.k, .ldb = g.k, .ldc = g.n,
                               .apply_gelu = 1, .apply_bias = 1, .apply_residual = 0};
  enc.set_pipeline(kernel);
  enc.set_buffer(g.a, 0, 0);
  enc.set_buffer(g.b, 0, 1);
  enc.set_buffer(g.c, 0, 2);
  enc.set_buffer(g.bias, 0, 3);
  // The residual slot still has to be bound, so it gets C, as encode_gemm does.
  enc.set_buffer(g.c, 0, 4);
  enc.set_bytes(&params, sizeof params, 5);
  if (g.ln_w && g.ln_b) {
    enc.set_buffer(*g.ln_w, 0, 6);
    enc.set_buffer(*g.ln_b, 0, 7);
  }
  enc.dispatch_threadgroups(grid, threads);
}

void dispatch_layernorm(const WhisperPipeline& p, gpu::ComputeEncoder& enc, const gpu::Buffer& in,
                        const gpu::Buffer& out, const gpu::Buffer& scale, const gpu::Buffer& bias, uint32_t rows) {
  // One threadgroup per row; rows is the frame count.
  const LayerNormParams params{.seq_len = rows, .d_model = u32(p.d_model)};
  enc.set_pipeline(p.layernorm_f16);
  enc.set_buffer(in, 0, 0);
  enc.set_buffer(out, 0, 1);
  enc.set_buffer(scale, 0, 2);
  enc.set_buffer(bias, 0, 3);
  enc.set_bytes(&params, sizeof params, 4);
  enc.dispatch_threadgroups({rows, 1, 1}, {THREADS, 1, 1});
}

// Binds the same slots as encode_attention; the caller supplies the grid and the parameters, so
// the reference and the experimental kernel can differ in length.
void dispatch_attention(gpu::ComputeEncoder& enc, const weights::EncoderWeights& w, const ComputePipelineState& kernel,
                        gpu::Size3 grid, const FlashAttnParams& params) {
  enc.set_pipeline(kernel);
  enc.set_buffer(w.q_buf, 0, 0);
  enc.set_buffer(w.k_buf, 0, 1);
  enc.set_buffer(w.v_buf, 0, 2);
  enc.set_buffer(w.attn_out, 0, 3);
  enc.set_bytes(&params, sizeof params, 4);
  enc.dispatch_threadgroups(grid, {THREADS, 1, 1});
}

void print_comparison(std::string_view what, double ref, double now) {
  // A ratio above 1 means the new kernel is faster: ref 2.0 ms and new 1.6 ms print 1.25x.
  platform::err("[bench] {}: ref={:.3f}ms new={:.3f}ms ({:.2f}x)", what, ref, now, ref / now);
}

struct Stages {
  double mel, stem, enc;
};

Result<void> isolated_breakdown(const WhisperPipeline& p, const weights::EncoderWeights& w, const Stages& s) {
  const uint64_t layers = p.n_layers;
  const double init = time_isolated_kernel(p, w, Isolated::init);
  // Without a layer there are no layer-0 weights to time the others with.
  const bool has_layer = !w.attn_block.empty() && !w.ffn_block.empty();
  double kv = 0, attn = 0, ffn = 0;
  // Left empty when the fused kernel is not loaded; the fused lines are then not printed.
  std::optional<double> attn_ffn;
  if (has_layer) {
    kv = time_isolated_kernel(p, w, Isolated::kv_proj);
    attn = time_isolated_kernel(p, w, Isolated::attn);
    ffn = time_isolated_kernel(p, w, Isolated::ffn);
    if (p.whisper_encoder_attn_ffn) attn_ffn = time_isolated_kernel(p, w, Isolated::attn_ffn);
  }
  // Layer totals are estimates: layer 0's isolated time multiplied by the model's layer count.
  const double ln = static_cast<double>(layers);
  platform::err("[bench] mel:      {:.2f}ms", s.mel);
  platform::err("[bench] stem:     {:.2f}ms", s.stem);
  platform::err("[bench] encoder:  {:.2f}ms", s.enc);
  platform::err_line("[bench] -- kernel breakdown (isolated) --");
  platform::err("[bench] init:     {:.2f}ms", init);
  if (has_layer) {
    platform::err("[bench] kv_proj:  {:.2f}ms (×{} layers = {:.2f}ms)", kv, layers, kv * ln);
    platform::err("[bench] attn:     {:.2f}ms (×{} layers = {:.2f}ms)", attn, layers, attn * ln);
    platform::err("[bench] ffn:      {:.2f}ms (×{} layers = {:.2f}ms)", ffn, layers, ffn * ln);
    if (attn_ffn) {
      platform::err("[bench] attn_ffn: {:.2f}ms (×{} layers = {:.2f}ms) [FUSED]", *attn_ffn, layers, *attn_ffn * ln);
      // Here the fused kernel stands in for attn and ffn. With init 0.5, kv 1 and attn_ffn 3 over
      // 4 layers, this gives 0.5 + 4 × 4 = 16.5 ms.
      platform::err("[bench] sum(fused): {:.2f}ms", init + (kv + *attn_ffn) * ln);
    }
  } else {
    platform::err_line("[bench] kv_proj:  [skipped — no encoder layers]");
    platform::err_line("[bench] attn:     [skipped — no encoder layers]");
    platform::err_line("[bench] ffn:      [skipped — no encoder layers]");
  }
  // Without layers, kv, attn and ffn stay 0, so this prints init alone.
  platform::err("[bench] sum(separate): {:.2f}ms", init + (kv + attn + ffn) * ln);
  // The total comes from the staged pass's three stages, not from the isolated kernels.
  platform::err("[bench] total:    {:.2f}ms", s.mel + s.stem + s.enc);
  return {};
}

Result<void> experiments(const WhisperPipeline& p, const weights::EncoderWeights& w, uint32_t t_enc) {
  platform::err_line("");
  platform::err_line("[bench] ── EXP A/B COMPARISON ──");
  const uint32_t d = u32(p.d_model), f = u32(p.d_ff), h = u32(p.n_heads);
  // Experiments A and B both need W1 and b1, and B also needs the FFN norm weights, so all four
  // lists must be non-empty.
  const bool has_w1 = !w.w1.empty() && !w.b1.empty() && !w.ffn_ln_w.empty() && !w.ffn_ln_b.empty();

  // A: the first feed-forward GEMM of layer 0 on the reduced-occupancy kernel.
  if (p.encoder_gemm_reduced_occ && has_w1) {
    // ffn_buf = ln_buf × W1ᵀ + b1 with GELU, with m = t_enc, n = f and k = d, reading whatever
    // ln_buf holds from earlier work.
    const GemmCall g{w.ln_buf, w.w1[0], w.ffn_buf, w.b1[0], t_enc, f, d};
    const ComputePipelineState* ref_kernel = nullptr;
    gpu::Size3 ref_grid;
    // The reference is the big kernel on 64-row tiles, or else the hybrid kernel on 32-row tiles.
    // For f=2048 and t_enc=500 the grids are 32×8 and 64×16.
    if (p.tiled_gemm_big_f16) {
      ref_kernel = &*p.tiled_gemm_big_f16;
      ref_grid = {tiles(f, 64), tiles(t_enc, 64), 1};
    } else if (p.tiled_gemm_hybrid_f16) {
      ref_kernel = &*p.tiled_gemm_hybrid_f16;
      ref_grid = {tiles(f, 32), tiles(t_enc, 32), 1};
    } else {
      // This returns an error, so experiments B, D+E and F, the scaling runs and the dump are not
      // reached.
      return fail(EngineError::inference("tiled_gemm_hybrid PSO not loaded"));
    }
    const double ref = run_isolated_median(
        p, [&](gpu::ComputeEncoder& enc) { dispatch_gemm(enc, *ref_kernel, ref_grid, {GEMM_THREADS, 1, 1}, g); });
    const double now = run_isolated_median(p, [&](gpu::ComputeEncoder& enc) {
      // The reduced-occupancy kernel uses the same 64-row tiling as the big kernel.
      dispatch_gemm(enc, *p.encoder_gemm_reduced_occ, {tiles(f, 64), tiles(t_enc, 64), 1}, {GEMM_THREADS, 1, 1}, g);
    });
    print_comparison("EXP-A reduced-occ GEMM (W1)", ref, now);
  } else {
    platform::err_line("[bench] EXP-A reduced-occ GEMM: [skipped — PSO or weights not loaded]");
  }

  // D+E: the experimental flash attention, whose length (a multiple of 64) is
  // held within the attention buffers' 1504 rows: beyond 1472 frames both
  // kernels run over 1472.
  if (p.flash_attn_tiled_v2_exp) {
    const uint32_t t = std::min(t_enc, EXP_ATTN_MAX_LEN);
    // The reference is whichever attention kernel the layer loop would pick for this length.
    const KernelChoice ref_choice = choose_attention(p, t);
    const FlashAttnParams ref_params{.d_model = d, .n_heads = h, .d_k = u32(p.d_model / p.n_heads), .seq_len = t};
    // For t=1000, exp_len is 1024 and the grid has 1024 / 16 = 64 threadgroups per head. A t_enc
    // above 1472 is capped to 1472, which is already a multiple of 64, so its grid has 92.
    const uint32_t exp_len = round_up(t, 64);
    FlashAttnParams exp_params = ref_params;
    // Only the experimental kernel gets the rounded length; the reference keeps seq_len = t.
    exp_params.seq_len = exp_len;
    const double ref = run_isolated_median(p, [&](gpu::ComputeEncoder& enc) {
      dispatch_attention(enc, w, *ref_choice.pipeline, ref_choice.grid, ref_params);
    });
    const double now = run_isolated_median(p, [&](gpu::ComputeEncoder& enc) {
      dispatch_attention(enc, w, *p.flash_attn_tiled_v2_exp, {exp_len / 16, h, 1}, exp_params);
    });
    print_comparison("EXP-D+E flash attn v2_exp", ref, now);
  } else {
    platform::err_line("[bench] EXP-D+E flash attn v2_exp: [skipped — PSO not loaded]");
  }

  // B: layer norm folded into the first feed-forward GEMM.
  if (p.fused_ln_gemm_f16 && has_w1) {
    const GemmCall g{w.ln_buf, w.w1[0], w.ffn_buf, w.b1[0], t_enc, f, d};
    // The reference GEMM is picked with choose_gemm, as the layer loop picks it for this shape.
    const KernelChoice choice = choose_gemm(p, t_enc, f, d);
    const double ref = run_isolated_median(p, [&](gpu::ComputeEncoder& enc) {
      dispatch_layernorm(p, enc, w.hidden_buf, w.ln_buf, w.ffn_ln_w[0], w.ffn_ln_b[0], t_enc);
      // The GEMM reads ln_buf, which the norm has just written, so the barrier orders them inside
      // the one encoder.
      enc.memory_barrier();
      dispatch_gemm(enc, *choice.pipeline, choice.grid, choice.threads, g);
    });
    const double now = run_isolated_median(p, [&](gpu::ComputeEncoder& enc) {
      // The fused kernel reads hidden_buf directly and normalizes its A rows itself with the FFN
      // norm weights in slots 6 and 7, on 32-row tiles.
      dispatch_gemm(enc, *p.fused_ln_gemm_f16, {tiles(f, 32), tiles(t_enc, 32), 1}, {GEMM_THREADS, 1, 1},
                    {w.hidden_buf, w.w1[0], w.ffn_buf, w.b1[0], t_enc, f, d, &w.ffn_ln_w[0], &w.ffn_ln_b[0]});
    });
    print_comparison("EXP-B fused LN+GEMM (W1)", ref, now);
  } else {
    platform::err_line("[bench] EXP-B fused LN+GEMM: [skipped — PSO or weights not loaded]");
  }

  // F: both stem convolutions in one kernel.
  if (p.fused_conv_stem) {
    // The reference is the two-encoder stem, in a command buffer of its own, timed once rather
    // than as a median.
    auto ref = run_command_buffer(p, "conv_stem_separate",
                                  [&](gpu::CommandBuffer& cb) { return encode_conv_stem(p, cb, w, t_enc); });
    // A GPU or encode failure here ends the whole bench pass with that error.
    if (!ref) return fail(std::move(ref.error()));
    auto now = run_command_buffer(p, "conv_stem_fused", [&](gpu::CommandBuffer& cb) -> Result<void> {
      // t_mel = 2 × t_enc as in encode_conv_stem; the fused kernel emits one encoder frame per
      // threadgroup.
      const WhisperStemParams params{.d_model = d, .n_mels = u32(p.n_mels), .t_mel = 2 * t_enc, .t_enc = t_enc};
      auto enc = cb.compute_command_encoder();
      enc.set_pipeline(*p.fused_conv_stem);
      enc.set_buffer(w.mel_buf, 0, 0);
      enc.set_buffer(w.conv1_w, 0, 1);
      enc.set_buffer(w.conv1_b, 0, 2);
      enc.set_buffer(w.conv2_w, 0, 3);
      enc.set_buffer(w.conv2_b, 0, 4);
      enc.set_buffer(w.stem_out, 0, 5);
      enc.set_bytes(&params, sizeof params, 6);
      enc.dispatch_threadgroups({t_enc, 1, 1}, {THREADS, 1, 1});
      enc.end_encoding();
      return {};
    });
    if (!now) return fail(std::move(now.error()));
    print_comparison("EXP-F fused conv stem", *ref, *now);
  } else {
    platform::err_line("[bench] EXP-F fused conv stem: [skipped — PSO not loaded]");
  }
  return {};
}

// C: how the stem and layers scale with the frame count. The last length is
// the full 1500, which leaves the whole input's encoding in `encoder_out`.
Result<void> variable_length_scaling(const WhisperPipeline& p, const weights::EncoderWeights& w, double total) {
  platform::err_line("");
  platform::err_line("[bench] ── VARIABLE-LENGTH SCALING (EXP-C) ──");
  // The lengths rise, and the full 1500 runs last, so encoder_out finishes holding a full-length
  // encoding.
  for (const uint32_t t : {250u, 500u, 1000u, ENCODER_FRAMES}) {
    // Clears rows that a longer earlier run, such as the staged pass at t_enc, left beyond t.
    zero_encoder_rows_from(p, w, t);
    // The mel stage is not rerun: the stem reads the mel_buf left by the staged pass.
    auto stem = run_command_buffer(p, "vl_stem", [&](gpu::CommandBuffer& cb) { return encode_conv_stem(p, cb, w, t); });
    if (!stem) return fail(std::move(stem.error()));
    auto enc =
        run_command_buffer(p, "vl_encoder", [&](gpu::CommandBuffer& cb) { return encode_encoder_layers(p, cb, w, t); });
    if (!enc) return fail(std::move(enc.error()));
    const double sum = *stem + *enc;
    // The percentage is taken against the staged pass's mel+stem+encoder total. With a total of 40
    // ms, a sum of 10 ms prints 25.0%.
    platform::err("[bench] t_enc={:>4}: stem={:.2f}ms enc={:.2f}ms total={:.2f}ms ({:.1f}% of full)", t, *stem, *enc,
                  sum, sum / total * 100.0);
  }
  return {};
}

}  // namespace

uint32_t bench_frame_count(size_t sample_count) {
  // Samples beyond one pass are never encoded, so they do not count.
  const size_t n = std::min<size_t>(sample_count, PASS_SAMPLES);
  // (n+159)/320 rounds to the nearest 320-sample frame, which is then held to 1..1485, and 15 is
  // added. For example, 0 samples give 16 frames and 16000 give 50 + 15 = 65; the top clamp yields
  // 1500.
  return static_cast<uint32_t>(std::min<size_t>(std::max<size_t>((n + 159) / 320, 1), 1485) + 15);
}

Result<EncodeTiming> encode_audio_bench(const WhisperPipeline& p, const weights::EncoderWeights& w,
                                        size_t sample_count) {
  // sample_count is the input's length before clipping; bench_frame_count does the clipping.
  const uint32_t t_enc = bench_frame_count(sample_count);
  platform::err("[bench] t_enc={} (of {} max)", t_enc, ENCODER_FRAMES);
  // At the full 1500 frames, the final norm rewrites every row, so there is nothing to clear.
  if (t_enc < ENCODER_FRAMES) zero_encoder_rows_from(p, w, t_enc);

  Stages s{};
  // Each stage runs in its own command buffer so that each gets its own GPU time; the normal pass
  // puts all three in one buffer.
  auto mel = run_command_buffer(p, "mel", [&](gpu::CommandBuffer& cb) { return encode_mel(p, cb, w); });
  if (!mel) return fail(std::move(mel.error()));
  auto stem = run_command_buffer(p, "conv_stem", [&](gpu::CommandBuffer& cb) { return encode_conv_stem(p, cb, w, t_enc); });
  if (!stem) return fail(std::move(stem.error()));
  auto enc =
      run_command_buffer(p, "encoder", [&](gpu::CommandBuffer& cb) { return encode_encoder_layers(p, cb, w, t_enc); });
  if (!enc) return fail(std::move(enc.error()));
  // This is filled only once all three stages have succeeded.
  s = {*mel, *stem, *enc};

  // The isolated kernels and the experiments read layouts that no ordinary
  // pass needs; the first bench pass has them built.
  if (auto r = weights::complete_encoder_layouts(w); !r) return fail(EngineError::weight_load(std::move(r.error())));
  if (auto r = isolated_breakdown(p, w, s); !r) return fail(std::move(r.error()));
  if (auto r = experiments(p, w, t_enc); !r) return fail(std::move(r.error()));
  if (auto r = variable_length_scaling(p, w, s.mel + s.stem + s.enc); !r) return fail(std::move(r.error()));

  bool encoder_file_written = false;
  if (platform::env_switch_set("QBT_LEGACY_IPC")) {
    // By now variable_length_scaling has run its full-length pass, so the file holds the
    // 1500-frame encoding.
    if (auto r = dump_encoder_output(p, w); !r) return fail(std::move(r.error()));
    encoder_file_written = true;
  }
  // t_enc is the length of the staged pass, which the timings above refer to.
  return EncodeTiming{.encoder_ms = s.enc, .conv_stem_ms = s.stem, .mel_ms = s.mel, .decode_ms = 0.0,
                      .t_enc = t_enc, .encoder_file_written = encoder_file_written};
}

}  // namespace qbt::inference
