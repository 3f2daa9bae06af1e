// Library "decoder_gemv": the decoder's matrix-vector products (plain, with
// bias and tanh GELU, or added to a residual), its standalone layer norm,
// and the three cross-attention key/value projections that fill the
// head-major cross cache once per decode.
//
// The matrix-vector kernels keep the threadgroup row split, so each output
// is computed by the threadgroup that owns it; the projections batch all the
// frames of a call into one tiled product (the encoder's GEMM micro-kernel)
// and write the head-major layout straight from its epilogue.
#include <algorithm>
#include <cstring>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemm/gemm.hpp"
#include "support/gemv/gemv.hpp"
#include "support/gemv/rows.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;
namespace gemm = qbt::shaders::gemm;
using gemv::Rows;

constexpr uint32_t kMaxGemvK = 5120;   // the staged input vector
constexpr uint32_t kMaxProjWidth = 1280;  // the staged encoder frame
constexpr uint32_t kProjHeadWidth = 64;   // the per-projection kernels' fixed head width

// ---- decoder_gemv, decoder_gemv_residual -------------------------------------

template <bool Residual>
int gemv_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  constexpr uint32_t pi = Residual ? 5 : 4;
  auto* p = params_at<DecoderGemvParams>(d, pi);
  if (!p) return refuse(why, cap, "DecoderGemvParams (16 bytes) not bound at index %u", pi);
  need[pi] = sizeof(DecoderGemvParams);
  if (p->K % 2 != 0) return refuse(why, cap, "K %u is odd (weights are read in pairs)", p->K);
  if (p->K > kMaxGemvK) return refuse(why, cap, "K %u is above %u", p->K, kMaxGemvK);
  if (!gemv::grid_active(d) || p->M == 0) return 0;
  need[0] = qbt_mul3(p->M, p->K, 2);
  need[1] = qbt_mul(p->K, 4);
  need[2] = qbt_mul(p->M, 4);
  if (p->apply_bias) need[3] = qbt_mul(p->M, 2);
  if (Residual) need[4] = qbt_mul(p->M, 4);
  return 0;
}

template <bool Residual>
void gemv_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderGemvParams*>(d->bindings[Residual ? 5 : 4].data);
  const Rows rows = gemv::rows_of(c, p->M);
  if (rows.empty()) return;
  auto* w = static_cast<const uint16_t*>(d->bindings[0].data);
  auto* x = static_cast<const float*>(d->bindings[1].data);
  auto* out = static_cast<float*>(d->bindings[2].data);
  gemv::Epilogue e;
  if (p->apply_bias) e.bias = static_cast<const uint16_t*>(d->bindings[3].data) + rows.begin;
  if (Residual) e.residual = static_cast<const float*>(d->bindings[4].data) + rows.begin;
  else e.gelu = p->apply_gelu != 0;
  gemv::gemv_f16(w + rows.begin * p->K, p->K, rows.end - rows.begin, p->K, x, out + rows.begin, e);
}

// ---- decoder_layernorm --------------------------------------------------------

int layernorm_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* n = static_cast<const uint32_t*>(qbt_params(d, 4, 4));
  if (!n) return refuse(why, cap, "width (u32) not bound at index 4");
  need[4] = 4;
  if (!gemv::grid_active(d) || *n == 0) return 0;
  need[0] = need[1] = qbt_mul(*n, 4);
  need[2] = need[3] = qbt_mul(*n, 2);
  return 0;
}

// One threadgroup normalises the vector; further threadgroups would only
// race with it when input and output are the same buffer.
void layernorm_entry(const qbt_call* c) {
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  const uint32_t n = *static_cast<const uint32_t*>(d->bindings[4].data);
  if (n == 0) return;
  vmath().layer_norm_f32(static_cast<const float*>(d->bindings[0].data), static_cast<int>(n),
                         static_cast<const uint16_t*>(d->bindings[2].data),
                         static_cast<const uint16_t*>(d->bindings[3].data), static_cast<float*>(d->bindings[1].data));
}

// ---- the cross-KV projections -------------------------------------------------

// Rows [m0, m1) and columns [n0, n1) of E · Wᵀ (+ bias), stored as f16 at
// ((n div d_k)·t_enc + m)·d_k + (n mod d_k) of `out`. One product per head
// slice, so each keeps a plain row stride (d_k) in the cache.
void project_head_major(const uint16_t* e, uint64_t lda, uint32_t m0, uint32_t m1, const uint16_t* w, uint64_t ldb,
                        uint32_t n0, uint32_t n1, uint32_t k, const uint16_t* bias, uint16_t* out, uint32_t d_k,
                        uint32_t t_enc, void* scratch, size_t scratch_len) {
  if (m0 >= m1 || n0 >= n1) return;
  const uint32_t rows = m1 - m0;
  for (uint32_t n = n0; n < n1;) {
    const uint32_t head = n / d_k;
    const uint32_t end = std::min<uint64_t>(uint64_t(head + 1) * d_k, n1);
    gemm::Problem pr;
    pr.a = e + uint64_t(m0) * lda;
    pr.b = w + uint64_t(n) * ldb;
    pr.c = out + (uint64_t(head) * t_enc + m0) * d_k + (n - uint64_t(head) * d_k);
    pr.M = rows, pr.N = end - n, pr.K = k;
    pr.lda = uint32_t(lda), pr.ldb = uint32_t(ldb), pr.ldc = d_k;
    if (bias) {
      pr.bias = bias + n;
      pr.apply_bias = true;
    }
    const gemm::Tiles t{64, 64, 1, (rows + 63) / 64};
    gemm::run(active_isa(), pr, t, 0, t.grid_y, scratch, scratch_len);
    n = end;
  }
}

uint64_t span_bytes(uint64_t rows, uint64_t cols, uint64_t ld, uint64_t elem) {
  if (rows == 0 || cols == 0) return 0;
  return qbt_mul(qbt_add(qbt_mul(rows - 1, ld), cols), elem);
}

// cross_kv_tiled_gemm: 64 x 64 output tiles on the grid (⌈N/64⌉, ⌈M/64⌉).
int tiled_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<CrossKvTiledParams>(d, 4);
  if (!p) return refuse(why, cap, "CrossKvTiledParams (40 bytes) not bound at index 4");
  need[4] = sizeof(CrossKvTiledParams);
  // The encoder output is read directly, as the GEMM it is built on reads A.
  if (p->M < 8) return refuse(why, cap, "M must be at least 8 (A is read directly)");
  if (p->K % 32 != 0) return refuse(why, cap, "K must be a multiple of 32 (A is read directly)");
  if (p->d_k == 0) return refuse(why, cap, "d_k is 0");
  if (p->t_enc < p->M) return refuse(why, cap, "t_enc %u is below M %u (head blocks would overlap)", p->t_enc, p->M);
  if (!gemv::grid_active(d)) return 0;
  const uint64_t rows = std::min<uint64_t>(qbt_mul(d->grid.y, 64), p->M);
  const uint64_t cols = std::min<uint64_t>(qbt_mul(d->grid.x, 64), p->N);
  if (rows == 0 || cols == 0) return 0;
  if (p->K > 0) {
    need[0] = span_bytes(rows, p->K, p->lda, 2);
    need[1] = span_bytes(cols, p->K, p->ldb, 2);
  }
  need[2] = gemv::head_major_bytes(rows, cols, p->d_k, p->t_enc);
  if (p->apply_bias) need[3] = qbt_mul(cols, 2);
  return 0;
}

void tiled_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const CrossKvTiledParams*>(d->bindings[4].data);
  const uint64_t gx = d->grid.x;
  const uint64_t last = std::min<uint64_t>(c->last, gx * d->grid.y);  // the z = 0 plane
  if (c->first >= last) return;
  auto* e = static_cast<const uint16_t*>(d->bindings[0].data);
  auto* w = static_cast<const uint16_t*>(d->bindings[1].data);
  auto* out = static_cast<uint16_t*>(d->bindings[2].data);
  auto* bias = p->apply_bias ? static_cast<const uint16_t*>(d->bindings[3].data) : nullptr;
  // Column by column, so each weight slice is packed once for every tile
  // row of the call below it.
  const uint64_t y_first = c->first / gx, y_last = (last - 1) / gx;
  for (uint64_t x = 0; x < gx; ++x) {
    const uint64_t lo = y_first + (x < c->first % gx ? 1 : 0);
    const uint64_t hi_plus = y_last + 1 - (x > (last - 1) % gx ? 1 : 0);
    if (lo >= hi_plus) continue;
    const uint64_t n0 = x * 64, m0 = lo * 64;
    if (n0 >= p->N || m0 >= p->M) continue;
    project_head_major(e, p->lda, uint32_t(m0), uint32_t(std::min<uint64_t>(hi_plus * 64, p->M)), w, p->ldb,
                       uint32_t(n0), uint32_t(std::min<uint64_t>(n0 + 64, p->N)), p->K, bias, out, p->d_k, p->t_enc,
                       c->scratch, c->scratch_len);
  }
}

// Frames [first, last) that threadgroups [g0, g1) of a G-wide row own.
struct Frames {
  uint32_t first, last;
};
Frames frames_for(uint64_t g0, uint64_t g1, uint64_t groups, uint64_t seq_len) {
  const uint64_t r = (seq_len + groups - 1) / groups;
  return {uint32_t(std::min(g0 * r, seq_len)), uint32_t(std::min(g1 * r, seq_len))};
}

// cross_kv_proj: one projection, the frames split over the grid's x.
int proj_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<CrossKvParams>(d, 4);
  if (!p) return refuse(why, cap, "CrossKvParams (16 bytes) not bound at index 4");
  need[4] = sizeof(CrossKvParams);
  if (p->d_model % 2 != 0) return refuse(why, cap, "d_model %u is odd (weights are read in pairs)", p->d_model);
  if (p->d_model > kMaxProjWidth) return refuse(why, cap, "d_model %u is above %u", p->d_model, kMaxProjWidth);
  if (!gemv::grid_active(d) || p->seq_len == 0 || p->d_model == 0) return 0;
  need[0] = qbt_mul3(p->d_model, p->d_model, 2);
  need[1] = qbt_mul3(p->seq_len, p->d_model, 2);
  need[2] = gemv::head_major_bytes(p->seq_len, p->d_model, kProjHeadWidth, p->seq_len);
  if (p->apply_bias) need[3] = qbt_mul(p->d_model, 2);
  return 0;
}

void proj_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const CrossKvParams*>(d->bindings[4].data);
  if (p->seq_len == 0 || p->d_model == 0) return;
  const FrameRange g = frames_of(c, d->grid.x);
  if (g.empty()) return;
  const Frames f = frames_for(g.first, g.last, d->grid.x, p->seq_len);
  project_head_major(static_cast<const uint16_t*>(d->bindings[1].data), p->d_model, f.first, f.last,
                     static_cast<const uint16_t*>(d->bindings[0].data), p->d_model, 0, p->d_model, p->d_model,
                     p->apply_bias ? static_cast<const uint16_t*>(d->bindings[3].data) : nullptr,
                     static_cast<uint16_t*>(d->bindings[2].data), kProjHeadWidth, p->seq_len, c->scratch,
                     c->scratch_len);
}

// cross_kv_proj_mega: row p of the grid projects with table entry p. The
// table is parameter data in a buffer; the device checks extents again just
// before the dispatch runs, so what is checked here is what runs.
int mega_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<MegaCrossKvParams>(d, 4);
  if (!p) return refuse(why, cap, "MegaCrossKvParams (16 bytes) not bound at index 4");
  need[4] = sizeof(MegaCrossKvParams);
  if (!gemv::grid_active(d) || p->seq_len == 0) return 0;
  const uint64_t used = std::min<uint64_t>(p->n_projections, d->grid.y);
  if (used == 0) return 0;
  auto* table = static_cast<const ProjectionParams*>(qbt_params(d, 5, qbt_mul(used, sizeof(ProjectionParams))));
  if (!table) return refuse(why, cap, "projection table at index 5 holds fewer than %llu entries",
                            static_cast<unsigned long long>(used));
  need[5] = qbt_mul(used, sizeof(ProjectionParams));
  for (uint64_t i = 0; i < used; ++i) {
    const ProjectionParams& e = table[i];
    if (e.d_model % 2 != 0 || e.d_model > kMaxProjWidth)
      return refuse(why, cap, "projection %llu: d_model %u is odd or above %u", static_cast<unsigned long long>(i),
                    e.d_model, kMaxProjWidth);
    if (e.weight_offset % 2 || e.bias_offset % 2 || e.output_offset % 2)
      return refuse(why, cap, "projection %llu: offsets must be even", static_cast<unsigned long long>(i));
    if (e.d_model == 0) continue;
    need[0] = std::max(need[0], qbt_add(e.weight_offset, qbt_mul3(e.d_model, e.d_model, 2)));
    need[1] = std::max(need[1], qbt_mul3(p->seq_len, e.d_model, 2));
    need[2] = std::max(need[2], qbt_add(e.output_offset,
                                        gemv::head_major_bytes(p->seq_len, e.d_model, kProjHeadWidth, p->seq_len)));
    if (e.has_bias) need[3] = std::max(need[3], qbt_add(e.bias_offset, qbt_mul(e.d_model, 2)));
  }
  return 0;
}

void mega_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const MegaCrossKvParams*>(d->bindings[4].data);
  const uint64_t gx = d->grid.x;
  const uint64_t rows = std::min<uint64_t>(p->n_projections, d->grid.y);
  const uint64_t last = std::min<uint64_t>(c->last, gx * rows);
  if (p->seq_len == 0 || c->first >= last) return;
  auto* table = static_cast<const ProjectionParams*>(d->bindings[5].data);
  auto* wbase = static_cast<const unsigned char*>(d->bindings[0].data);
  auto* bbase = static_cast<const unsigned char*>(d->bindings[3].data);
  auto* obase = static_cast<unsigned char*>(d->bindings[2].data);
  auto* e = static_cast<const uint16_t*>(d->bindings[1].data);
  for (uint64_t row = c->first / gx; row <= (last - 1) / gx; ++row) {
    const uint64_t g0 = std::max(c->first, row * gx) - row * gx;
    const uint64_t g1 = std::min(last, (row + 1) * gx) - row * gx;
    const ProjectionParams& t = table[row];
    if (t.d_model == 0) continue;
    const Frames f = frames_for(g0, g1, gx, p->seq_len);
    project_head_major(e, t.d_model, f.first, f.last, reinterpret_cast<const uint16_t*>(wbase + t.weight_offset),
                       t.d_model, 0, t.d_model, t.d_model,
                       t.has_bias ? reinterpret_cast<const uint16_t*>(bbase + t.bias_offset) : nullptr,
                       reinterpret_cast<uint16_t*>(obase + t.output_offset), kProjHeadWidth, p->seq_len, c->scratch,
                       c->scratch_len);
  }
}

constexpr uint64_t kGemvScratch = 0;

const qbt_kernel kernels[] = {
    {"decoder_gemv", 256, 20480, kGemvScratch, 0, gemv_extents<false>, gemv_entry<false>},
    {"decoder_gemv_residual", 256, 20480, kGemvScratch, 0, gemv_extents<true>, gemv_entry<true>},
    {"decoder_layernorm", 256, 1024, 0, 0, layernorm_extents, layernorm_entry},
    {"cross_kv_proj", 256, 5120, gemm::kScratchBytes, 0, proj_extents, proj_entry},
    {"cross_kv_proj_mega", 256, 5120, gemm::kScratchBytes, 0, mega_extents, mega_entry},
    {"cross_kv_tiled_gemm", 128, 6144, gemm::kScratchBytes, 0, tiled_extents, tiled_entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
