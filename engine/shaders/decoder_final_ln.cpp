// Library "decoder_final_ln": the decoder's final layer norm, applied to the
// hidden state in place, with its scale and bias at byte offsets in the
// packed weights.
#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

constexpr uint32_t kMaxWidth = 1280;  // the staged hidden state

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderFinalLNParams>(d, 2);
  if (!p) return refuse(why, cap, "DecoderFinalLNParams (16 bytes) not bound at index 2");
  need[2] = sizeof(DecoderFinalLNParams);
  if (p->d_model > kMaxWidth) return refuse(why, cap, "d_model %u is above %u", p->d_model, kMaxWidth);
  if (p->final_ln_w_off % 2 || p->final_ln_b_off % 2) return refuse(why, cap, "norm offsets must be even");
  if (qbt_grid_size(d) == 0 || p->d_model == 0) return 0;
  need[0] = qbt_mul(p->d_model, 4);
  const uint64_t w_end = qbt_add(p->final_ln_w_off, qbt_mul(p->d_model, 2));
  const uint64_t b_end = qbt_add(p->final_ln_b_off, qbt_mul(p->d_model, 2));
  need[1] = w_end > b_end ? w_end : b_end;
  return 0;
}

// One threadgroup; others would race on the in-place update.
void entry(const qbt_call* c) {
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderFinalLNParams*>(d->bindings[2].data);
  if (p->d_model == 0) return;
  auto* packed = static_cast<const unsigned char*>(d->bindings[1].data);
  auto* hidden = static_cast<float*>(d->bindings[0].data);
  vmath().layer_norm_f32(hidden, static_cast<int>(p->d_model),
                         reinterpret_cast<const uint16_t*>(packed + p->final_ln_w_off),
                         reinterpret_cast<const uint16_t*>(packed + p->final_ln_b_off), hidden);
}

const qbt_kernel kernels[] = {
    {"decoder_final_ln", 256, 6144, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
