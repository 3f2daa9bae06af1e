// Library "decoder_sa_heads": self-attention of the current position, one
// threadgroup per head, over the keys and values of positions 0 … pos in the
// f32 cache (which holds nothing later, so nothing is masked).
#include <cmath>

#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemv/gemv.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

// Up to pos + 1 scores are held here, and extents refuses pos of 448 or more, so s cannot be
// overrun.
constexpr uint32_t kMaxKeys = 448;  // the threadgroup's score array

// This uses the same layout as decoder_kv_write: the key rows of all layers come first, and the
// value rows follow after n_layers·max_tokens rows.
uint64_t key_base(const DecoderSAHeadsParams& p) { return qbt_mul3(p.layer_idx, p.max_tokens, p.d_model); }
uint64_t value_base(const DecoderSAHeadsParams& p) {
  return qbt_mul3(qbt_add(p.n_layers, p.layer_idx), p.max_tokens, p.d_model);
}

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderSAHeadsParams>(d, 3);
  if (!p) return refuse(why, cap, "DecoderSAHeadsParams (32 bytes) not bound at index 3");
  need[3] = sizeof(DecoderSAHeadsParams);
  if (p->pos >= kMaxKeys) return refuse(why, cap, "pos %u leaves more than %u keys", p->pos, kMaxKeys);
  const uint64_t heads = d->grid.y && d->grid.z ? d->grid.x : 0;
  if (heads == 0 || p->d_k == 0) return 0;
  const uint64_t width = qbt_mul(heads, p->d_k);  // q, out and each cache row are read up to here
  need[0] = need[2] = qbt_mul(width, 4);
  // The last row read is position pos. Example: layer 0, pos 3, d_model 384 and six heads of 64
  // give a key end of 3·384 + 384 = 1536 floats.
  const uint64_t last_row = qbt_mul(p->pos, p->d_model);
  const uint64_t k_end = qbt_add(qbt_add(key_base(*p), last_row), width);
  const uint64_t v_end = qbt_add(qbt_add(value_base(*p), last_row), width);
  need[1] = qbt_mul(k_end > v_end ? k_end : v_end, 4);
  return 0;
}

void entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderSAHeadsParams*>(d->bindings[3].data);
  const FrameRange heads = frames_of(c, d->grid.x);
  if (heads.empty() || p->d_k == 0) return;
  auto* q = static_cast<const float*>(d->bindings[0].data);
  auto* cache = static_cast<const float*>(d->bindings[1].data);
  auto* out = static_cast<float*>(d->bindings[2].data);
  // Positions 0 through pos are read, so pos 0 yields a single key, whose weight becomes 1.
  const uint64_t n = uint64_t(p->pos) + 1, dk = p->d_k, dm = p->d_model;
  const float scale = 1.0f / std::sqrt(float(p->d_k));
  float s[kMaxKeys];
  for (uint64_t h = heads.first; h < heads.last; ++h) {
    const float* qh = q + h * dk;
    // Head h reads a d_k-wide column slice of each d_model-wide row, which is why rows are stepped
    // by dm.
    const float* keys = cache + key_base(*p) + h * dk;
    const float* values = cache + value_base(*p) + h * dk;
    float m = -INFINITY;
    for (uint64_t u = 0; u < n; ++u) {
      const float* k = keys + u * dm;
      float a = 0.0f;
      for (uint64_t j = 0; j < dk; ++j) a += qh[j] * k[j];
      s[u] = a * scale;
      m = s[u] > m ? s[u] : m;
    }
    const float inv = 1.0f / (gemv::exp_shifted(s, n, m) + 1e-10f);
    float* o = out + h * dk;
    // The output is cleared first because the value rows are summed into it with their softmax
    // weights.
    for (uint64_t j = 0; j < dk; ++j) o[j] = 0.0f;
    for (uint64_t u = 0; u < n; ++u) {
      const float pu = s[u] * inv;
      const float* v = values + u * dm;
      for (uint64_t j = 0; j < dk; ++j) o[j] += pu * v[j];
    }
  }
}

const qbt_kernel kernels[] = {
    {"decoder_sa_heads", 256, 2816, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
