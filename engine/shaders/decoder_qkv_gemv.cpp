// Library "decoder_qkv_gemv": the query, key and value projections of a
// self-attention block in one dispatch, reading the three weights (and the
// two biases; the key has none) at element offsets into the packed weights.
#include <algorithm>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemv/gemv.hpp"
#include "support/gemv/rows.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

constexpr uint32_t kMaxK = 1280;  // the staged input

// Offsets and counts are in f16 elements, and the result is in bytes. Example: offset 100 with 384
// elements gives 968.
uint64_t end_of(uint64_t element_offset, uint64_t elements) {
  return qbt_mul(qbt_add(element_offset, elements), 2);
}

// The packed size is the furthest end among the three M × K matrices and the enabled biases. When
// M is 0, only x is required.
int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderQkvBatchParams>(d, 5);
  if (!p) return refuse(why, cap, "DecoderQkvBatchParams (48 bytes) not bound at index 5");
  need[5] = sizeof(DecoderQkvBatchParams);
  if (p->K % 2 != 0) return refuse(why, cap, "K %u is odd (weights are read in pairs)", p->K);
  if (p->K > kMaxK) return refuse(why, cap, "K %u is above %u", p->K, kMaxK);
  if (!gemv::grid_active(d)) return 0;
  need[1] = qbt_mul(p->K, 4);
  if (p->M == 0) return 0;
  const uint64_t mat = qbt_mul(p->M, p->K);
  uint64_t packed = std::max({end_of(p->wq_off, mat), end_of(p->wk_off, mat), end_of(p->wv_off, mat)});
  if (p->q_bias) packed = std::max(packed, end_of(p->bq_off, p->M));
  if (p->v_bias) packed = std::max(packed, end_of(p->bv_off, p->M));
  need[0] = packed;
  need[2] = need[3] = need[4] = qbt_mul(p->M, 4);
  return 0;
}

void entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderQkvBatchParams*>(d->bindings[5].data);
  const gemv::Rows rows = gemv::rows_of(c, p->M);
  if (rows.empty()) return;
  auto* packed = static_cast<const uint16_t*>(d->bindings[0].data);
  auto* x = static_cast<const float*>(d->bindings[1].data);
  const uint64_t n = rows.end - rows.begin, k = p->K, r0 = rows.begin;
  // A bias pointer is already advanced to row r0, and out is the binding index of this
  // projection's output.
  struct Projection {
    uint32_t w_off;
    const uint16_t* bias;
    uint32_t out;
  };
  // The key projection never takes a bias, and the outputs go to bindings 2, 3 and 4 in that
  // order.
  const Projection proj[3] = {
      {p->wq_off, p->q_bias ? packed + p->bq_off + r0 : nullptr, 2},
      {p->wk_off, nullptr, 3},
      {p->wv_off, p->v_bias ? packed + p->bv_off + r0 : nullptr, 4},
  };
  for (const Projection& pr : proj) {
    gemv::Epilogue e;
    e.bias = pr.bias;
    // Each call computes rows [r0, r0 + n) of every output. Row r's weights start at w_off + r·K.
    gemv::gemv_f16(packed + pr.w_off + r0 * k, k, n, k, x, static_cast<float*>(d->bindings[pr.out].data) + r0, e);
  }
}

const qbt_kernel kernels[] = {
    {"decoder_qkv_gemv", 256, 5120, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
