// Library "decoder_embed": the decoder's input vector, token embedding plus
// positional embedding, both read at byte offsets in the packed weights.
#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/f16.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderEmbedParams>(d, 2);
  if (!p) return refuse(why, cap, "DecoderEmbedParams (32 bytes) not bound at index 2");
  need[2] = sizeof(DecoderEmbedParams);
  // Both offsets must be even because the embeddings are read through uint16_t pointers.
  if (p->token_emb_off % 2 || p->pos_emb_off % 2) return refuse(why, cap, "embedding offsets must be even");
  // An id beyond the vocabulary writes nothing and reads nothing.
  if (qbt_grid_size(d) == 0 || p->token_id >= p->vocab_size || p->d_model == 0) return 0;
  // The byte end of the token's row. Example: offset 1000, token 5, d_model 384 gives 1000 +
  // 6·384·2 = 5608.
  const uint64_t tok_end = qbt_add(p->token_emb_off, qbt_mul3(uint64_t(p->token_id) + 1, p->d_model, 2));
  const uint64_t pos_end = qbt_add(p->pos_emb_off, qbt_mul3(uint64_t(p->pos) + 1, p->d_model, 2));
  need[0] = tok_end > pos_end ? tok_end : pos_end;
  need[1] = qbt_mul(p->d_model, 4);
  return 0;
}

void entry(const qbt_call* c) {
  // Only the call holding threadgroup 0 writes the vector, so it is written once.
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderEmbedParams*>(d->bindings[2].data);
  // This matches extents, which requested no bytes for such an id, so the hidden vector is left
  // untouched.
  if (p->token_id >= p->vocab_size) return;
  auto* base = static_cast<const unsigned char*>(d->bindings[0].data);
  auto* t = reinterpret_cast<const uint16_t*>(base + p->token_emb_off) + uint64_t(p->token_id) * p->d_model;
  auto* pe = reinterpret_cast<const uint16_t*>(base + p->pos_emb_off) + uint64_t(p->pos) * p->d_model;
  auto* hidden = static_cast<float*>(d->bindings[1].data);
  // Both halves are widened to f32 before they are added.
  for (uint32_t i = 0; i < p->d_model; ++i) hidden[i] = f16_to_f32(t[i]) + f16_to_f32(pe[i]);
}

const qbt_kernel kernels[] = {
    {"decoder_embed", 256, 0, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
