#pragma once
// How the decoder's matrix-vector kernels divide their rows: G threadgroups
// along x, R = ⌈M / G⌉ rows each, threadgroup g owning rows [g·R, (g+1)·R)
// clipped to M. Threadgroups with y or z above 0 would only repeat those
// rows, so they do nothing here.
#include <cstdint>

#include "kernel_abi.h"
#include "support/kernel_util.hpp"

namespace qbt::shaders::gemv {

struct Rows {
  uint64_t begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// The rows that the threadgroups of this call own.
static inline Rows rows_of(const qbt_call* c, uint64_t m) {
  const uint64_t g = c->dispatch->grid.x;
  if (g == 0 || m == 0) return {};
  const uint64_t r = (m + g - 1) / g;
  const support::FrameRange f = support::frames_of(c, g);
  if (f.empty()) return {};
  const uint64_t begin = f.first * r < m ? f.first * r : m;
  const uint64_t end = f.last * r < m ? f.last * r : m;
  return {begin, end};
}

// True when the grid has at least one threadgroup.
static inline bool grid_active(const qbt_dispatch* d) { return qbt_grid_size(d) != 0; }

// Bytes of an f16 cache block in the head-major layout, element
// ((n div d_k)·t_enc + m)·d_k + (n mod d_k), holding rows m < rows (rows ≤
// t_enc, both ≥ 1) and columns n < cols.
static inline uint64_t head_major_bytes(uint64_t rows, uint64_t cols, uint64_t d_k, uint64_t t_enc) {
  if (rows == 0 || cols == 0 || d_k == 0) return 0;
  const uint64_t last_head = (cols - 1) / d_k;
  const uint64_t last = qbt_add(qbt_mul(qbt_add(qbt_mul(last_head, t_enc), rows - 1), d_k), (cols - 1) % d_k);
  return qbt_mul(qbt_add(last, 1), 2);
}

}  // namespace qbt::shaders::gemv
