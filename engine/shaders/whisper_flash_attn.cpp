// The library "whisper_flash_attn": the encoder's multi-head self-attention
// O = softmax(Q · Kᵀ · scale) · V, one pass over the keys with an online
// softmax, so no score matrix is ever held whole.
//
// The members compute the same attention and differ where their results can:
// the scale (0.125 for the warp family, 1/√d_k for the tiled one), P rounded
// to f16 before P · V (tiled family), the output accumulator held in f16
// between key blocks (the v2 tiled members), blocks of 64 keys (the _exp
// member), and the split over key blocks with its combine step. How many
// queries a threadgroup covers only sets the grid: on this device a range of
// threadgroups is computed a run of queries at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kernel_abi.h"
#include "support/attn/attn.hpp"
#include "support/f16.hpp"

namespace {

namespace attn = qbt::shaders::attn;

struct FlashAttnParams {
  uint32_t d_model, n_heads, d_k, seq_len;
};
struct SplitKParams {
  uint32_t d_model, n_heads, d_k, seq_len, k_split, n_q_tiles;
};

enum class Family : uint8_t { Warp, Tiled };

struct Member {
  Family family;
  uint32_t queries;  // per threadgroup
  uint32_t key_block;
  bool acc_half;     // output tile held in f16
  bool device_q;     // Q fragments read from device memory: needs seq_len ≥ 8
};

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int refuse(char* why, uint32_t cap, const char* text) {
  std::snprintf(why, cap, "%s", text);
  return 1;
}

uint64_t rows_bytes(uint64_t rows, uint64_t d_model, uint64_t col_end) {
  if (rows == 0 || col_end == 0) return 0;
  return qbt_mul(qbt_add(qbt_mul(rows - 1, d_model), col_end), 2);
}

// Head h's first column and width: the warp family always takes 64 columns
// at 64 h; the tiled family d_k columns at h · d_k.
uint32_t head_width(Family f, uint32_t d_k) { return f == Family::Warp ? 64u : d_k; }

int check_common(Family f, bool device_q, uint32_t d_k, uint32_t seq_len, char* why, uint32_t cap) {
  if (f == Family::Tiled && d_k > 64) return refuse(why, cap, "d_k above 64");
  if (device_q && seq_len > 0 && seq_len < 8) return refuse(why, cap, "seq_len below 8 (Q is read from device memory)");
  return 0;
}

// Q rows of the grid's query tiles, K and V rows of every key, O like Q.
void qkvo_extents(const qbt_dispatch* d, Family f, uint32_t queries, uint32_t d_model, uint32_t d_k, uint32_t seq_len,
                  uint64_t* need, int o_index) {
  if (d->grid.x == 0 || d->grid.y == 0 || d->grid.z == 0 || seq_len == 0) return;
  const uint64_t q_rows = std::min<uint64_t>(qbt_mul(d->grid.x, queries), seq_len);
  const uint32_t w = head_width(f, d_k);
  const uint64_t col_end = qbt_add(qbt_mul(d->grid.y - 1, w), w);
  need[0] = rows_bytes(q_rows, d_model, col_end);
  need[1] = need[2] = rows_bytes(seq_len, d_model, col_end);
  if (o_index >= 0) need[o_index] = need[0];
}

template <const Member& m>
int attn_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const FlashAttnParams*>(qbt_params(d, 4, sizeof(FlashAttnParams)));
  if (!p) return refuse(why, cap, "FlashAttnParams missing or short at buffer index 4");
  if (check_common(m.family, m.device_q, p->d_k, p->seq_len, why, cap)) return 1;
  qkvo_extents(d, m.family, m.queries, p->d_model, p->d_k, p->seq_len, need, 3);
  return 0;
}

attn::Problem make_problem(const qbt_dispatch* d, Family f, uint32_t key_block, bool acc_half, uint32_t d_model,
                           uint32_t d_k, uint32_t seq_len) {
  attn::Problem pr;
  pr.q = static_cast<const uint16_t*>(d->bindings[0].data);
  pr.k = static_cast<const uint16_t*>(d->bindings[1].data);
  pr.v = static_cast<const uint16_t*>(d->bindings[2].data);
  pr.d_model = d_model;
  pr.seq_len = seq_len;
  pr.width = head_width(f, d_k);
  pr.scale = f == Family::Warp ? 0.125f : 1.0f / std::sqrt(float(d_k));
  pr.key_block = key_block;
  pr.p_half = f == Family::Tiled;
  pr.acc_half = acc_half;
  return pr;
}

// Calls fn(head, split, first query, query count) for the valid queries of
// the range's threadgroups, merged into runs of at most kMaxQueries.
template <class Fn>
void for_each_run(const qbt_call* c, uint32_t queries, uint32_t seq_len, Fn&& fn) {
  const qbt_dispatch* d = c->dispatch;
  uint64_t id = c->first;
  while (id < c->last) {
    const qbt_uint3 tg = qbt_threadgroup_id(d, id);
    // Threadgroups of this (head, split) in the range: up to the row's end.
    const uint64_t row_end = std::min<uint64_t>(c->last, id + (d->grid.x - tg.x));
    const uint64_t x_end = tg.x + (row_end - id);
    const uint64_t q_begin = uint64_t(tg.x) * queries;
    const uint64_t q_end = std::min<uint64_t>(x_end * queries, seq_len);
    for (uint64_t q = q_begin; q < q_end; q += attn::kMaxQueries)
      fn(tg.y, tg.z, uint32_t(q), uint32_t(std::min<uint64_t>(attn::kMaxQueries, q_end - q)));
    id = row_end;
  }
}

// The worker's scratch: the softmax state of one run, then attend()'s own.
struct Work {
  attn::State* st;
  float* rest;
};
Work work_area(const qbt_call* c) {
  auto* base = static_cast<char*>(c->scratch);
  return {reinterpret_cast<attn::State*>(base), reinterpret_cast<float*>(base + sizeof(attn::State))};
}

template <const Member& m>
void attn_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const FlashAttnParams*>(d->bindings[4].data);
  auto* o = static_cast<uint16_t*>(d->bindings[3].data);
  const attn::Problem pr = make_problem(d, m.family, m.key_block, m.acc_half, p->d_model, p->d_k, p->seq_len);
  const Work w = work_area(c);
  const auto isa = qbt::support::active_isa();
  for_each_run(c, m.queries, p->seq_len, [&](uint32_t h, uint32_t z, uint32_t q0, uint32_t nq) {
    if (z != 0) return;  // a deeper grid only repeats the first plane
    const uint32_t col0 = h * pr.width;
    attn::attend(isa, pr, col0, q0, nq, 0, p->seq_len, *w.st, w.rest);
    for (uint32_t i = 0; i < nq; ++i) {
      const float l = w.st->l[i];
      const float inv = l > 0.0f ? 1.0f / l : 0.0f;
      uint16_t* out = o + uint64_t(q0 + i) * p->d_model + col0;
      for (uint32_t col = 0; col < pr.width; ++col) out[col] = qbt::support::f32_to_f16(w.st->acc[i][col] * inv);
    }
  });
}

// ---- the split-key pair ----------------------------------------------------

// Element index of (split, query tile, head, tile row) in the partial buffers.
uint64_t partial_index(const SplitKParams& p, uint64_t s, uint64_t x, uint64_t h, uint64_t r) {
  return qbt_add(qbt_mul(qbt_add(qbt_mul(qbt_add(qbt_mul(s, p.n_q_tiles), x), p.n_heads), h), 16), r);
}

// Bytes of the partial buffers that splits < splits, tiles < tiles and heads
// < heads reach (16 rows each; `per_row` floats per row).
uint64_t partial_bytes(const SplitKParams& p, uint64_t splits, uint64_t tiles, uint64_t heads, uint64_t per_row) {
  if (splits == 0 || tiles == 0 || heads == 0) return 0;
  return qbt_mul3(qbt_add(partial_index(p, splits - 1, tiles - 1, heads - 1, 15), 1), per_row, 4);
}

uint64_t valid_tiles(uint32_t grid_x, uint32_t seq_len) {
  return std::min<uint64_t>(grid_x, (uint64_t(seq_len) + 15) / 16);
}

int partial_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const SplitKParams*>(qbt_params(d, 6, sizeof(SplitKParams)));
  if (!p) return refuse(why, cap, "SplitKParams missing or short at buffer index 6");
  if (check_common(Family::Tiled, true, p->d_k, p->seq_len, why, cap)) return 1;
  qkvo_extents(d, Family::Tiled, 16, p->d_model, p->d_k, p->seq_len, need, -1);
  const uint64_t splits = std::min<uint64_t>(d->grid.z, p->k_split);
  const uint64_t tiles = valid_tiles(d->grid.x, p->seq_len);
  need[3] = partial_bytes(*p, splits, tiles, d->grid.y, 64);
  need[4] = need[5] = partial_bytes(*p, splits, tiles, d->grid.y, 1);
  return 0;
}

void partial_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const SplitKParams*>(d->bindings[6].data);
  auto* po = static_cast<float*>(d->bindings[3].data);
  auto* pm = static_cast<float*>(d->bindings[4].data);
  auto* pl = static_cast<float*>(d->bindings[5].data);
  const attn::Problem pr = make_problem(d, Family::Tiled, 32, false, p->d_model, p->d_k, p->seq_len);
  const Work w = work_area(c);
  const auto isa = qbt::support::active_isa();
  const uint32_t n_kb = (p->seq_len + 31) / 32;
  const uint32_t width = std::min<uint32_t>(pr.width, 64);
  for_each_run(c, 16, p->seq_len, [&](uint32_t h, uint32_t s, uint32_t q0, uint32_t nq) {
    if (s >= p->k_split) return;
    const uint32_t per = (n_kb + p->k_split - 1) / p->k_split;
    const uint64_t kb0 = uint64_t(s) * per;
    const uint64_t kb1 = std::min<uint64_t>(kb0 + per, n_kb);
    if (kb0 < kb1) {
      attn::attend(isa, pr, h * pr.width, q0, nq, uint32_t(kb0 * 32), uint32_t(std::min<uint64_t>(kb1 * 32, p->seq_len)),
                   *w.st, w.rest);
    } else {
      // A split without keys leaves the neutral state, so the combine step
      // gives it no weight instead of reading whatever the buffers held.
      for (uint32_t i = 0; i < nq; ++i) {
        w.st->m[i] = kNegInf;
        w.st->l[i] = 0.0f;
        std::fill_n(w.st->acc[i], attn::kHeadDim, 0.0f);
      }
    }
    for (uint32_t i = 0; i < nq; ++i) {
      const uint32_t q = q0 + i;
      const uint64_t at = partial_index(*p, s, q / 16, h, q % 16);
      pm[at] = w.st->m[i];
      pl[at] = w.st->l[i];
      std::copy_n(w.st->acc[i], width, po + at * 64);
    }
  });
}

int combine_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const SplitKParams*>(qbt_params(d, 4, sizeof(SplitKParams)));
  if (!p) return refuse(why, cap, "SplitKParams missing or short at buffer index 4");
  if (check_common(Family::Tiled, false, p->d_k, p->seq_len, why, cap)) return 1;
  if (d->grid.x == 0 || d->grid.y == 0 || d->grid.z == 0 || p->seq_len == 0) return 0;
  const uint64_t tiles = valid_tiles(d->grid.x, p->seq_len);
  need[0] = partial_bytes(*p, p->k_split, tiles, d->grid.y, 64);
  need[1] = need[2] = partial_bytes(*p, p->k_split, tiles, d->grid.y, 1);
  const uint64_t rows = std::min<uint64_t>(qbt_mul(d->grid.x, 16), p->seq_len);
  need[3] = rows_bytes(rows, p->d_model, qbt_mul(d->grid.y, p->d_k));
  return 0;
}

void combine_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const SplitKParams*>(d->bindings[4].data);
  auto* po = static_cast<const float*>(d->bindings[0].data);
  auto* pm = static_cast<const float*>(d->bindings[1].data);
  auto* pl = static_cast<const float*>(d->bindings[2].data);
  auto* o = static_cast<uint16_t*>(d->bindings[3].data);
  const uint32_t dk = p->d_k;
  float acc[64];
  for (uint64_t id = c->first; id < c->last; ++id) {
    const qbt_uint3 tg = qbt_threadgroup_id(d, id);
    if (tg.z != 0) continue;
    const uint64_t q0 = uint64_t(tg.x) * 16;
    if (q0 >= p->seq_len) continue;
    const uint32_t nq = uint32_t(std::min<uint64_t>(16, p->seq_len - q0));
    for (uint32_t r = 0; r < nq; ++r) {
      float mx = kNegInf;
      for (uint32_t s = 0; s < p->k_split; ++s) mx = std::max(mx, pm[partial_index(*p, s, tg.x, tg.y, r)]);
      float total = 0.0f;
      std::fill_n(acc, 64, 0.0f);
      // With no split holding a key the maximum stays −∞ and every weight is
      // 0 (not exp(−∞ + ∞), which is NaN).
      for (uint32_t s = 0; s < p->k_split && mx != kNegInf; ++s) {
        const uint64_t at = partial_index(*p, s, tg.x, tg.y, r);
        const float wgt = std::exp(pm[at] - mx);
        total += wgt * pl[at];
        for (uint32_t col = 0; col < dk; ++col) acc[col] += wgt * po[at * 64 + col];
      }
      const float inv = total > 0.0f ? 1.0f / total : 0.0f;
      uint16_t* out = o + (q0 + r) * p->d_model + uint64_t(tg.y) * dk;
      for (uint32_t col = 0; col < dk; ++col) out[col] = qbt::support::f32_to_f16(acc[col] * inv);
    }
  }
}

constexpr Member kTiled{Family::Tiled, 16, 32, false, false};
constexpr Member kTiledV3{Family::Tiled, 16, 32, false, false};
constexpr Member kTiledV2{Family::Tiled, 16, 32, true, true};
constexpr Member kTiledV2Exp{Family::Tiled, 16, 64, true, false};
constexpr Member kWarp{Family::Warp, 8, 32, false, false};
constexpr Member kWarpV2{Family::Warp, 4, 32, false, false};
constexpr Member kWarpMultiQ{Family::Warp, 16, 32, false, false};

constexpr uint64_t kScratch = attn::kScratchBytes;

const qbt_kernel kernels[] = {
    {"tiled_flash_attn_f16", 256, 15552, kScratch, 0, attn_extents<kTiled>, attn_entry<kTiled>},
    {"tiled_flash_attn_v3_f16", 256, 15552, kScratch, 0, attn_extents<kTiledV3>, attn_entry<kTiledV3>},
    {"tiled_flash_attn_v2_f16", 256, 10432, kScratch, 0, attn_extents<kTiledV2>, attn_entry<kTiledV2>},
    {"split_k_flash_attn_partial_f16", 256, 13504, kScratch, 0, partial_extents, partial_entry},
    {"split_k_flash_attn_combine_f16", 256, 128, 0, 0, combine_extents, combine_entry},
    {"warp_flash_attn_f16", 256, 9344, kScratch, 0, attn_extents<kWarp>, attn_entry<kWarp>},
    {"warp_flash_attn_v2_f16", 128, 8832, kScratch, 0, attn_extents<kWarpV2>, attn_entry<kWarpV2>},
    {"warp_flash_attn_multiq_f16", 256, 10368, kScratch, 0, attn_extents<kWarpMultiQ>, attn_entry<kWarpMultiQ>},
    {"flash_attn_tiled_v2_exp", 256, 19648, kScratch, 0, attn_extents<kTiledV2Exp>, attn_entry<kTiledV2Exp>},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
