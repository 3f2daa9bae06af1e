// The library "whisper_tiled_gemm": the encoder's matrix products
// C = A · Bᵀ (+ bias, GELU, residual) and its row layer norm.
//
// Every GEMM member computes the same product; on this device they share one
// blocked kernel per instruction-set tier and differ in their tile grid, in
// the preconditions of their direct operand reads (held in the extent checks,
// so a dispatch that breaks one fails instead of reading out of bounds), in
// the 4-bit weights of the q4 member and in the layer norm of the fused one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel_abi.h"
#include "support/f16.hpp"
#include "support/gemm/gemm.hpp"

namespace {

namespace gemm = qbt::shaders::gemm;

// Parameters bound at buffer index 5. The three apply_ flags count as on when nonzero, and lda,
// ldb and ldc are row strides in elements, since span_bytes multiplies them by the 2-byte element
// size.
struct TiledGemmParams {
  uint32_t M, N, K, lda, ldb, ldc, apply_gelu, apply_bias, apply_residual, _pad0;
};
// gemm_extents asks qbt_params for exactly this many bytes, so the block must stay ten 32-bit
// words, the last one padding.
static_assert(sizeof(TiledGemmParams) == 40);

// Parameters at buffer index 4 of layernorm_f16: seq_len rows of d_model half-precision values
// each.
struct LayerNormParams {
  uint32_t seq_len, d_model;
};

// How a member reads an operand. Only Direct adds preconditions in gemm_extents: for A, M of at
// least 8 and K a multiple of k_step; for Bᵀ, N a multiple of 64 and K a multiple of 8.
enum class Operand : uint8_t { Staged, Direct };

// One GEMM member's fixed shape. Each threadgroup covers tile_h by tile_w elements of C. k_step is
// the K divisor a direct A needs. q4 reads Bᵀ as 4-bit weights with scales at index 6, and
// layer_norm reads a scale and bias at indices 6 and 7.
struct Member {
  uint32_t tile_h, tile_w, k_step;
  Operand a, b;
  bool q4, layer_norm;
};

// Copies the reason into the caller's buffer, truncated to cap, and returns the nonzero status the
// extent checks use to refuse a dispatch.
int refuse(char* why, uint32_t cap, const char* text) {
  std::snprintf(why, cap, "%s", text);
  return 1;
}

// Bytes of `rows` rows of `cols` elements at row stride `ld`.
uint64_t span_bytes(uint64_t rows, uint64_t cols, uint64_t ld, uint64_t elem) {
  // An empty span needs no bytes; returning early also keeps rows - 1 from wrapping when rows is
  // 0.
  if (rows == 0 || cols == 0) return 0;
  // The last row starts at (rows - 1) * ld and holds cols elements. For example, rows 3, cols 10,
  // ld 16 and elem 2 give (2 * 16 + 10) * 2 = 84 bytes.
  return qbt_mul(qbt_add(qbt_mul(rows - 1, ld), cols), elem);
}

// Rows and columns of C that the grid's tiles cover.
uint64_t covered(uint64_t tiles, uint64_t tile, uint64_t extent) { return std::min(qbt_mul(tiles, tile), extent); }

// Checks a dispatch of member m before it runs and sets need[i] to the bytes binding i must hold
// for the tiles the grid launches. The preconditions of direct reads are refused here, so
// gemm_entry never checks them.
template <const Member& m>
int gemm_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const TiledGemmParams*>(qbt_params(d, 5, sizeof(TiledGemmParams)));
  if (!p) return refuse(why, cap, "TiledGemmParams missing or short at buffer index 5");
  if (m.a == Operand::Direct && p->M < 8) return refuse(why, cap, "M must be at least 8 (A is read directly)");
  // Among Direct-A members k_step is either 8 or 32, and the two messages cover both.
  if (m.a == Operand::Direct && p->K % m.k_step != 0)
    return refuse(why, cap, m.k_step == 8 ? "K must be a multiple of 8 (A is read directly)"
                                          : "K must be a multiple of 32 (A is read directly)");
  if (m.b == Operand::Direct && (p->N % 64 != 0 || p->K % 8 != 0))
    return refuse(why, cap, "N must be a multiple of 64 and K of 8 (Bᵀ is read directly)");
  if (m.q4 && p->K % 32 != 0) return refuse(why, cap, "K must be a multiple of 32 (4-bit weights)");
  // A grid with any zero dimension launches no threadgroups, so no binding needs any bytes.
  if (d->grid.x == 0 || d->grid.y == 0 || d->grid.z == 0) return 0;

  // Only launched tiles count. With tile_h 64 and grid.y 3 the grid covers min(192, M) rows: 150
  // when M is 150, 192 when M is 1000.
  const uint64_t rows = covered(d->grid.y, m.tile_h, p->M);
  const uint64_t cols = covered(d->grid.x, m.tile_w, p->N);
  if (rows == 0 || cols == 0) return 0;
  // With K of 0, A and Bᵀ are never read, so their needs are not set here.
  if (p->K > 0) {
    need[0] = span_bytes(rows, p->K, p->lda, 2);
    // 4-bit Bᵀ packs two weights per byte, K / 2 bytes per row of Bᵀ, with no stride. For example,
    // cols 64 and K 512 need 64 * 256 = 16384 bytes.
    need[1] = m.q4 ? qbt_mul(cols, p->K / 2) : span_bytes(cols, p->K, p->ldb, 2);
  }
  // C and the residual share the stride ldc, so they need the same span.
  need[2] = span_bytes(rows, cols, p->ldc, 2);
  if (p->apply_bias) need[3] = qbt_mul(cols, 2);
  if (p->apply_residual) need[4] = span_bytes(rows, cols, p->ldc, 2);
  // There is one 2-byte scale per 32 weights of each Bᵀ row: cols 64 and K 512 need 64 * 16 * 2 =
  // 2048 bytes.
  if (m.q4) need[6] = qbt_mul3(cols, p->K / 32, 2);
  // The layer norm's scale and bias each hold one 2-byte value per column of K.
  if (m.layer_norm) need[6] = need[7] = qbt_mul(p->K, 2);
  return 0;
}

// Runs threadgroups first to last of a dispatch that gemm_extents<m> accepted, so parameters and
// bindings are not checked again; the blocked kernel for the active instruction set does the work.
template <const Member& m>
void gemm_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const TiledGemmParams*>(d->bindings[5].data);
  // Threadgroups with z > 0 would only repeat the tiles of z = 0.
  const uint64_t plane = uint64_t(d->grid.x) * d->grid.y;
  // Ids at or above grid.x * grid.y are dropped. For example, a 4 by 3 by 2 grid keeps ids 0 to 11
  // of 24.
  const uint64_t last = std::min<uint64_t>(c->last, plane);
  if (c->first >= last) return;

  gemm::Problem pr;
  pr.a = static_cast<const uint16_t*>(d->bindings[0].data);
  // Left untyped because it holds either half-precision values or packed 4-bit weights, depending
  // on b_kind.
  pr.b = d->bindings[1].data;
  pr.c = static_cast<uint16_t*>(d->bindings[2].data);
  pr.bias = static_cast<const uint16_t*>(d->bindings[3].data);
  pr.residual = static_cast<const uint16_t*>(d->bindings[4].data);
  pr.M = p->M, pr.N = p->N, pr.K = p->K;
  pr.lda = p->lda, pr.ldb = p->ldb, pr.ldc = p->ldc;
  pr.apply_gelu = p->apply_gelu != 0;
  pr.apply_bias = p->apply_bias != 0;
  pr.apply_residual = p->apply_residual != 0;
  // Index 6 holds the Q4 scales for the q4 member and the layer-norm scale for the fused member;
  // no member sets both flags.
  if (m.q4) {
    pr.b_kind = gemm::BKind::Q4;
    pr.b_scales = static_cast<const uint16_t*>(d->bindings[6].data);
  }
  if (m.layer_norm) {
    pr.ln_scale = static_cast<const uint16_t*>(d->bindings[6].data);
    pr.ln_bias = static_cast<const uint16_t*>(d->bindings[7].data);
  }
  const gemm::Tiles t{m.tile_h, m.tile_w, d->grid.x, d->grid.y};
  // The scratch handed in is the per-call amount the kernel table declares, gemm::kScratchBytes
  // for every GEMM member.
  gemm::run(qbt::support::active_isa(), pr, t, c->first, last, c->scratch, c->scratch_len);
}

// kReference, kCoop and kReducedOcc hold equal values but are separate objects. Because the
// template parameter is a reference, each still gets its own instantiation.
constexpr Member kReference{64, 64, 32, Operand::Staged, Operand::Staged, false, false};
constexpr Member kBk16{64, 64, 16, Operand::Staged, Operand::Staged, false, false};
constexpr Member kDirect{64, 64, 8, Operand::Direct, Operand::Direct, false, false};
constexpr Member kFusedLn{32, 32, 32, Operand::Staged, Operand::Staged, false, true};
constexpr Member kHybrid{32, 32, 32, Operand::Direct, Operand::Staged, false, false};
constexpr Member kBig{64, 64, 32, Operand::Direct, Operand::Staged, false, false};
constexpr Member kCoop{64, 64, 32, Operand::Staged, Operand::Staged, false, false};
constexpr Member kDoubleBuf{32, 32, 32, Operand::Direct, Operand::Staged, false, false};
constexpr Member kQ4{64, 64, 16, Operand::Staged, Operand::Staged, true, false};
constexpr Member kReducedOcc{64, 64, 32, Operand::Staged, Operand::Staged, false, false};

// ---- layernorm_f16: one threadgroup per row, two passes, epsilon 1e-5 ----

// Rows up to this long fit the layer norm's scratch (the models' widest is 1280).
constexpr uint32_t kLayerNormMaxWidth = 65536;
// Three float arrays of the row width, used as the row, scale and bias, in the way layernorm_entry
// splits the scratch: 3 * 4 * 65536 = 786432 bytes.
constexpr uint64_t kLayerNormScratch = 3ull * 4 * kLayerNormMaxWidth;

// Rows come from grid.x alone, clamped to seq_len; the input and output each need rows * d_model
// halves. For example, 1500 by 1280 needs 3840000 bytes each.
int layernorm_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const LayerNormParams*>(qbt_params(d, 4, sizeof(LayerNormParams)));
  if (!p) return refuse(why, cap, "LayerNormParams missing or short at buffer index 4");
  // A wider row would overrun the scratch, which holds three floats per column.
  if (p->d_model > kLayerNormMaxWidth) return refuse(why, cap, "d_model above 65536");
  // The entry skips threadgroups with nonzero y or z, so an empty y or z leaves no work; a grid.x
  // of 0 is caught by the rows check below.
  if (d->grid.y == 0 || d->grid.z == 0) return 0;
  const uint64_t rows = std::min<uint64_t>(d->grid.x, p->seq_len);
  if (rows == 0 || p->d_model == 0) return 0;
  need[0] = need[1] = qbt_mul3(rows, p->d_model, 2);
  need[2] = need[3] = qbt_mul(p->d_model, 2);
  return 0;
}

// Normalises row tg.x for each threadgroup in its range, using the population variance: it divides
// by n and adds 1e-5. For example, the row {1, 3} has mean 2 and variance 1, giving about -1 and 1
// before scale and bias.
void layernorm_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const LayerNormParams*>(d->bindings[4].data);
  auto* in = static_cast<const uint16_t*>(d->bindings[0].data);
  auto* out = static_cast<uint16_t*>(d->bindings[1].data);
  auto* scale = static_cast<const uint16_t*>(d->bindings[2].data);
  auto* bias = static_cast<const uint16_t*>(d->bindings[3].data);
  const uint32_t n = p->d_model;
  if (n == 0) return;
  float* x = static_cast<float*>(c->scratch);
  float* s = x + n;
  float* b = s + n;
  // Scale and bias are converted once per call, on the first row it handles; a call whose ids are
  // all skipped converts nothing.
  bool params_ready = false;
  for (uint64_t id = c->first; id < c->last; ++id) {
    const qbt_uint3 tg = qbt_threadgroup_id(d, id);
    // Only ids in the first y and z plane with a row below seq_len do work, so grid.x past seq_len
    // is harmless.
    if (tg.y != 0 || tg.z != 0 || tg.x >= p->seq_len) continue;
    if (!params_ready) {
      qbt::support::f16_to_f32_array(scale, s, n);
      qbt::support::f16_to_f32_array(bias, b, n);
      params_ready = true;
    }
    // The whole row is read before any of it is written: input and output
    // may be the same buffer.
    qbt::support::f16_to_f32_array(in + uint64_t(tg.x) * n, x, n);
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sum += x[i];
    const float mean = sum / float(n);
    float sq = 0.0f;
    for (uint32_t i = 0; i < n; ++i) sq += (x[i] - mean) * (x[i] - mean);
    const float inv = 1.0f / std::sqrt(sq / float(n) + 1e-5f);
    for (uint32_t i = 0; i < n; ++i) x[i] = (x[i] - mean) * inv * s[i] + b[i];
    qbt::support::f32_to_f16_array(x, out + uint64_t(tg.x) * n, n);
  }
}

// Each entry pairs a kernel name with its extent check and its entry point. Every GEMM member
// takes gemm::kScratchBytes of scratch, and the layer norm takes kLayerNormScratch.
const qbt_kernel kernels[] = {
    {"tiled_gemm_f16", 256, 10240, gemm::kScratchBytes, 0, gemm_extents<kReference>, gemm_entry<kReference>},
    {"layernorm_f16", 256, 32, kLayerNormScratch, 0, layernorm_extents, layernorm_entry},
    {"tiled_gemm_f16_bk16", 128, 6144, gemm::kScratchBytes, 0, gemm_extents<kBk16>, gemm_entry<kBk16>},
    {"tiled_gemm_direct_f16", 128, 2048, gemm::kScratchBytes, 0, gemm_extents<kDirect>, gemm_entry<kDirect>},
    {"fused_ln_gemm_f16", 128, 5376, gemm::kScratchBytes, 0, gemm_extents<kFusedLn>, gemm_entry<kFusedLn>},
    {"tiled_gemm_hybrid_f16", 128, 3072, gemm::kScratchBytes, 0, gemm_extents<kHybrid>, gemm_entry<kHybrid>},
    {"tiled_gemm_big_f16", 128, 6144, gemm::kScratchBytes, 0, gemm_extents<kBig>, gemm_entry<kBig>},
    {"tiled_gemm_coop_f16", 128, 10240, gemm::kScratchBytes, 0, gemm_extents<kCoop>, gemm_entry<kCoop>},
    {"tiled_gemm_doublebuf_f16", 128, 5120, gemm::kScratchBytes, 0, gemm_extents<kDoubleBuf>,
     gemm_entry<kDoubleBuf>},
    {"tiled_gemm_q4_bk16", 128, 6144, gemm::kScratchBytes, 0, gemm_extents<kQ4>, gemm_entry<kQ4>},
    {"encoder_gemm_reduced_occ", 128, 9216, gemm::kScratchBytes, 0, gemm_extents<kReducedOcc>,
     gemm_entry<kReducedOcc>},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
