// Library "decoder_vocab_proj": the logits, each the dot product of one row
// of the token embedding (Whisper's output projection is the embedding
// itself, read from the start of the bound buffer) with the final hidden
// state; one output row per thread, 256 per threadgroup.
#include "kernel_abi.h"
#include "support/decoder_params.hpp"
#include "support/gemv/gemv.hpp"
#include "support/kernel_util.hpp"

namespace {

using namespace qbt::support;
using namespace qbt::shaders;

constexpr uint32_t kMaxWidth = 1280;  // the staged hidden state
constexpr uint64_t kRowsPerGroup = 256;

int extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<DecoderVocabParams>(d, 3);
  if (!p) return refuse(why, cap, "DecoderVocabParams (16 bytes) not bound at index 3");
  need[3] = sizeof(DecoderVocabParams);
  if (p->d_model % 2 != 0) return refuse(why, cap, "d_model %u is odd (weights are read in pairs)", p->d_model);
  if (p->d_model > kMaxWidth) return refuse(why, cap, "d_model %u is above %u", p->d_model, kMaxWidth);
  if (qbt_grid_size(d) == 0) return 0;
  need[1] = qbt_mul(p->d_model, 4);  // every threadgroup stages hidden
  const uint64_t rows = qbt_mul(d->grid.x, kRowsPerGroup) < p->vocab_size ? qbt_mul(d->grid.x, kRowsPerGroup)
                                                                           : p->vocab_size;
  if (rows == 0) return 0;
  need[0] = qbt_mul3(rows, p->d_model, 2);
  need[2] = qbt_mul(rows, 4);
  return 0;
}

void entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const DecoderVocabParams*>(d->bindings[3].data);
  const FrameRange g = frames_of(c, d->grid.x);
  if (g.empty()) return;
  const uint64_t v0 = g.first * kRowsPerGroup < p->vocab_size ? g.first * kRowsPerGroup : p->vocab_size;
  const uint64_t v1 = g.last * kRowsPerGroup < p->vocab_size ? g.last * kRowsPerGroup : p->vocab_size;
  if (v0 >= v1) return;
  auto* e = static_cast<const uint16_t*>(d->bindings[0].data);
  gemv::dot_rows_f16(e + v0 * p->d_model, p->d_model, v1 - v0, p->d_model,
                     static_cast<const float*>(d->bindings[1].data), static_cast<float*>(d->bindings[2].data) + v0);
}

const qbt_kernel kernels[] = {
    {"decoder_vocab_proj", 256, 5120, 0, 0, extents, entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
