// Library "decoder_ca_heads": cross-attention of the current position, one
// threadgroup per head, over every encoder frame of the layer's head-major
// f16 key and value blocks (none is masked).
#include <cmath>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemv/gemv.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

// The score array s in entry is sized by this, and extents refuses any t_enc above it, so s cannot
// be overrun.
constexpr uint32_t kMaxFrames = 1500;  // the threadgroup's score array
constexpr uint32_t kMaxHeadWidth = 64; // its per-simdgroup output slots

// Element offsets of head h's key and value rows of layer l.
uint64_t key_block(const DecoderCAHeadsParams& p, uint64_t h) {
  // Each layer holds 2·n_heads blocks of t_enc × d_k halves, all keys first, then all values.
  // Example: layer 1, 6 heads, head 2, t_enc 1500, d_k 64 gives (12 + 2)·96000 = 1,344,000, and
  // its value block starts at (12 + 6 + 2)·96000 = 1,920,000.
  return qbt_mul(qbt_mul(qbt_add(qbt_mul3(2, p.layer_idx, p.n_heads), h), p.t_enc), p.d_k);
}
uint64_t value_block(const DecoderCAHeadsParams& p, uint64_t h) {
  return qbt_mul(qbt_mul(qbt_add(qbt_add(qbt_mul3(2, p.layer_idx, p.n_heads), p.n_heads), h), p.t_enc), p.d_k);
}

// Heads come from grid.x, one per threadgroup. The cache size in bytes is taken from the later of
// the last head's key and value block ends, at 2 bytes per half.
int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderCAHeadsParams>(d, 3);
  if (!p) return refuse(why, cap, "DecoderCAHeadsParams (32 bytes) not bound at index 3");
  need[3] = sizeof(DecoderCAHeadsParams);
  if (p->t_enc > kMaxFrames) return refuse(why, cap, "t_enc %u is above %u", p->t_enc, kMaxFrames);
  if (p->d_k > kMaxHeadWidth) return refuse(why, cap, "d_k %u is above %u", p->d_k, kMaxHeadWidth);
  // A grid with zero y or z has no threadgroups, so it reads and writes nothing.
  const uint64_t heads = d->grid.y && d->grid.z ? d->grid.x : 0;
  if (heads == 0 || p->d_k == 0) return 0;
  need[0] = need[2] = qbt_mul3(heads, p->d_k, 4);
  // With no frames the cache is not read, so no cache size is required.
  if (p->t_enc == 0) return 0;
  const uint64_t block = qbt_mul(p->t_enc, p->d_k);
  const uint64_t k_end = qbt_add(key_block(*p, heads - 1), block);
  const uint64_t v_end = qbt_add(value_block(*p, heads - 1), block);
  need[1] = qbt_mul(k_end > v_end ? k_end : v_end, 2);
  return 0;
}

void entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderCAHeadsParams*>(d->bindings[3].data);
  const FrameRange heads = frames_of(c, d->grid.x);
  if (heads.empty() || p->d_k == 0) return;
  auto* q = static_cast<const float*>(d->bindings[0].data);
  auto* cache = static_cast<const uint16_t*>(d->bindings[1].data);
  auto* out = static_cast<float*>(d->bindings[2].data);
  const uint64_t n = p->t_enc, dk = p->d_k;
  // For d_k 64 this is 0.125.
  const float scale = 1.0f / std::sqrt(float(p->d_k));
  float s[kMaxFrames];
  for (uint64_t h = heads.first; h < heads.last; ++h) {
    float* o = out + h * dk;
    // With no frames there is nothing to weight, so the head's output is set to zero.
    if (n == 0) {
      for (uint64_t j = 0; j < dk; ++j) o[j] = 0.0f;
      continue;
    }
    gemv::dot_rows_f16(cache + key_block(*p, h), dk, n, dk, q + h * dk, s);
    // The maximum scaled score is subtracted before exponentiating, so the exponentials stay at or
    // below 1 and cannot overflow.
    float m = -INFINITY;
    for (uint64_t u = 0; u < n; ++u) {
      s[u] *= scale;
      m = s[u] > m ? s[u] : m;
    }
    // The 1e-10 keeps the reciprocal finite if the sum returned is zero.
    const float inv = 1.0f / (gemv::exp_shifted(s, n, m) + 1e-10f);
    for (uint64_t u = 0; u < n; ++u) s[u] *= inv;
    gemv::weighted_rows_f16(s, cache + value_block(*p, h), dk, n, dk, o);
  }
}

const qbt_kernel kernels[] = {
    {"decoder_ca_heads", 256, 8048, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
