// Library "decoder_argmax": the next token, chosen on the device so that one
// id is read back per step instead of the logits. Ids from timestamp_begin on
// and the token just fed are never candidates.
//
// The winner is defined by the GPU's reduction and reproduced exactly: slot t
// (of 256) keeps the first strictly greatest candidate among ids ≡ t mod 256,
// then a tree over the slots takes the upper half's value only when strictly
// greater. Among equal maxima the smallest id mod 256 wins, then the smallest
// id; when every candidate is −∞ (or NaN) the result is 0.
#include <cmath>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

constexpr uint32_t kSlots = 256;

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderArgmaxParams>(d, 2);
  if (!p) return refuse(why, cap, "DecoderArgmaxParams (16 bytes) not bound at index 2");
  need[2] = sizeof(DecoderArgmaxParams);
  if (qbt_grid_size(d) == 0) return 0;
  need[0] = qbt_mul(p->vocab_size, 4);
  need[1] = 4;
  return 0;
}

void entry(const qbt_call* c) {
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderArgmaxParams*>(d->bindings[2].data);
  auto* logits = static_cast<const float*>(d->bindings[0].data);
  float best[kSlots];
  uint32_t index[kSlots];
  for (uint32_t t = 0; t < kSlots; ++t) best[t] = -INFINITY, index[t] = 0;
  // Every id below both limits is a plain candidate; that part vectorises.
  const uint32_t v = p->vocab_size, open = v < p->timestamp_begin ? v : p->timestamp_begin;
  uint32_t base = 0;
  for (; base + kSlots <= open; base += kSlots)
    for (uint32_t t = 0; t < kSlots; ++t) {
      const float x = logits[base + t];
      const bool take = x > best[t];
      best[t] = take ? x : best[t];
      index[t] = take ? base + t : index[t];
    }
  for (uint32_t id = base; id < open; ++id) {
    const uint32_t t = id % kSlots;
    if (logits[id] > best[t]) best[t] = logits[id], index[t] = id;
  }
  // Ids at or beyond timestamp_begin are −∞ and never replace a slot's best,
  // so they need no visit. The fed token is taken out afterwards by
  // recomputing its slot without it.
  if (p->prev_token < open) {
    const uint32_t t = p->prev_token % kSlots;
    best[t] = -INFINITY, index[t] = 0;
    for (uint32_t id = t; id < open; id += kSlots)
      if (id != p->prev_token && logits[id] > best[t]) best[t] = logits[id], index[t] = id;
  }
  for (uint32_t stride = kSlots / 2; stride >= 1; stride /= 2)
    for (uint32_t t = 0; t < stride; ++t)
      if (best[t + stride] > best[t]) best[t] = best[t + stride], index[t] = index[t + stride];
  *static_cast<uint32_t*>(d->bindings[1].data) = index[0];
}

const qbt_kernel kernels[] = {
    {"decoder_argmax", 256, 2048, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
