// Library "decoder_kv_write": appends the current position's key and value
// to the self-attention cache (all layers' keys first, then all values).
#include <cstring>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

// The cache holds one d_model-wide f32 row per layer and position. Example: 4 layers, max_tokens
// 448, layer 1, pos 10, d_model 384 gives a key row at (448 + 10)·384 = 175,872 and a value row at
// ((4 + 1)·448 + 10)·384 = 864,000.
uint64_t key_row(const DecoderKvWriteParams& p) {
  return qbt_mul(qbt_add(qbt_mul(p.layer_idx, p.max_tokens), p.pos), p.d_model);
}
uint64_t value_row(const DecoderKvWriteParams& p) {
  return qbt_mul(qbt_add(qbt_mul(qbt_add(p.n_layers, p.layer_idx), p.max_tokens), p.pos), p.d_model);
}

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderKvWriteParams>(d, 3);
  if (!p) return refuse(why, cap, "DecoderKvWriteParams (32 bytes) not bound at index 3");
  need[3] = sizeof(DecoderKvWriteParams);
  if (qbt_grid_size(d) == 0 || p->d_model == 0) return 0;
  need[0] = need[1] = qbt_mul(p->d_model, 4);
  const uint64_t k_end = qbt_add(key_row(*p), p->d_model);
  const uint64_t v_end = qbt_add(value_row(*p), p->d_model);
  need[2] = qbt_mul(k_end > v_end ? k_end : v_end, 4);
  return 0;
}

void entry(const qbt_call* c) {
  // Only the first call copies, so each row is written once.
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderKvWriteParams*>(d->bindings[3].data);
  auto* cache = static_cast<float*>(d->bindings[2].data);
  // memmove keeps the copy defined even when the source overlaps the cache row.
  std::memmove(cache + key_row(*p), d->bindings[0].data, uint64_t(p->d_model) * 4);
  std::memmove(cache + value_row(*p), d->bindings[1].data, uint64_t(p->d_model) * 4);
}

const qbt_kernel kernels[] = {
    {"decoder_kv_write", 256, 0, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
