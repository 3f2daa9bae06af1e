// Library "decoder_ln_gemv": layer norm and matrix-vector product in one
// dispatch. Every threadgroup normalises the whole input for itself, so no
// second dispatch (and no write and re-read of the normalised vector) is
// needed; here a call normalises once for all the threadgroups it runs.
#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemv/gemv.hpp"
#include "support/gemv/rows.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

constexpr uint32_t kMaxK = 1280;  // the staged, normalised input

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderLnGemvParams>(d, 6);
  if (!p) return refuse(why, cap, "DecoderLnGemvParams (16 bytes) not bound at index 6");
  need[6] = sizeof(DecoderLnGemvParams);
  if (p->K % 2 != 0) return refuse(why, cap, "K %u is odd (weights are read in pairs)", p->K);
  if (p->K > kMaxK) return refuse(why, cap, "K %u is above %u", p->K, kMaxK);
  if (!gemv::grid_active(d)) return 0;
  // Every threadgroup stages and normalises the input, rows or not.
  need[0] = qbt_mul(p->K, 4);
  need[1] = need[2] = qbt_mul(p->K, 2);
  if (p->M == 0) return 0;
  need[3] = qbt_mul3(p->M, p->K, 2);
  need[4] = qbt_mul(p->M, 4);
  if (p->apply_bias) need[5] = qbt_mul(p->M, 2);
  return 0;
}

void entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderLnGemvParams*>(d->bindings[6].data);
  const gemv::Rows rows = gemv::rows_of(c, p->M);
  if (rows.empty()) return;
  float* y = static_cast<float*>(c->scratch);
  vmath().layer_norm_f32(static_cast<const float*>(d->bindings[0].data), static_cast<int>(p->K),
                         static_cast<const uint16_t*>(d->bindings[1].data),
                         static_cast<const uint16_t*>(d->bindings[2].data), y);
  gemv::Epilogue e;
  if (p->apply_bias) e.bias = static_cast<const uint16_t*>(d->bindings[5].data) + rows.begin;
  e.gelu = p->apply_gelu != 0;
  auto* w = static_cast<const uint16_t*>(d->bindings[3].data);
  gemv::gemv_f16(w + rows.begin * p->K, p->K, rows.end - rows.begin, p->K, y,
                 static_cast<float*>(d->bindings[4].data) + rows.begin, e);
}

const qbt_kernel kernels[] = {
    {"decoder_ln_gemv", 256, 6144, kMaxK * 4, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
