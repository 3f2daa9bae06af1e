// Library "whisper_conv_stem": the encoder's two width-3 convolutions with
// the tanh GELU, the second with stride 2. A call's frames are computed
// together: each frame's taps are laid out as one row (im2col) and multiplied
// by the input-major weights.
#include <cstring>

#include "kernel_abi.h"
#include "support/f16.hpp"
#include "support/gemm.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;

struct WhisperStemParams {
  uint32_t d_model;
  uint32_t n_mels;
  uint32_t t_mel;
  uint32_t t_enc;
};
static_assert(sizeof(WhisperStemParams) == 16);

constexpr uint64_t kScratch = 8u << 20;
constexpr uint64_t kMaxBlock = 128;
constexpr uint32_t kFusedMaxWidth = 1280;  // the fused kernel's threadgroup array: 3 x 1280 halves

// Working memory of one block of `rows` output rows with taps of width `k`
// and outputs of width `n`: the tap rows, the products, one converted row.
uint64_t block_bytes(uint64_t rows, uint64_t k, uint64_t n) {
  return round64(rows * k * 4) + round64(rows * n * 4) + round64(n * 4) + round64(gemm_work_floats(rows) * 4);
}

uint64_t fit_block(uint64_t left, uint64_t k, uint64_t n) {
  uint64_t rows = kMaxBlock;
  while (rows > 1 && block_bytes(rows, k, n) > left) rows /= 2;
  return rows;
}

// conv1 of frames [t0, t0 + rows): taps from the band-major spectrogram,
// zero outside [0, t_mel); f16(g(bias + sum)) into out (row stride d).
void conv1_block(const WhisperStemParams& p, const float* mel, const uint16_t* w1, const uint16_t* b1,
                 int64_t t0, int rows, float* a, float* c, float* work, uint16_t* out) {
  const int k = 3 * static_cast<int>(p.n_mels);
  const int64_t t_mel = p.t_mel;
  for (uint32_t m = 0; m < p.n_mels; ++m) {
    const float* xm = mel + static_cast<uint64_t>(m) * t_mel;
    for (int r = 0; r < rows; ++r) {
      int64_t t = t0 + r;
      float* ar = a + static_cast<uint64_t>(r) * k + m * 3;
      ar[0] = t - 1 >= 0 ? xm[t - 1] : 0.0f;
      ar[1] = xm[t];
      ar[2] = t + 1 < t_mel ? xm[t + 1] : 0.0f;
    }
  }
  gemm_f32a_f16b(rows, p.d_model, k, a, k, 1, w1, p.d_model, c, p.d_model, false, work);
  for (int r = 0; r < rows; ++r)
    vmath().bias_gelu_tanh_f16(c + static_cast<uint64_t>(r) * p.d_model, b1, p.d_model,
                               out + static_cast<uint64_t>(r) * p.d_model);
}

// conv2 of output frames [t0, t0 + rows): row(tau) gives first-layer frame
// tau as halves, or null where it counts as zero.
template <class RowFn>
void conv2_block(const WhisperStemParams& p, RowFn row, const uint16_t* w2, const uint16_t* b2, int64_t t0,
                 int rows, float* a, float* c, float* tmp, float* work, uint16_t* out) {
  const uint64_t d = p.d_model;
  const uint64_t k = 3 * d;
  for (int r = 0; r < rows; ++r) {
    float* ar = a + r * k;
    for (int tap = 0; tap < 3; ++tap) {
      const uint16_t* y = row(2 * (t0 + r) - 1 + tap);
      if (y)
        f16_to_f32_array(y, tmp, d);
      else
        std::memset(tmp, 0, d * 4);
      for (uint64_t i = 0; i < d; ++i) ar[i * 3 + tap] = tmp[i];
    }
  }
  gemm_f32a_f16b(rows, static_cast<int>(d), static_cast<int>(k), a, k, 1, w2, d, c, d, false, work);
  for (int r = 0; r < rows; ++r) vmath().bias_gelu_tanh_f16(c + r * d, b2, static_cast<int>(d), out + r * d);
}
// ---- extents ----------------------------------------------------------------

// Bytes of the band-major spectrogram read when conv1 runs frames [0, n).
uint64_t mel_need(const WhisperStemParams& p, uint64_t n) {
  if (p.n_mels == 0 || n == 0) return 0;
  uint64_t last = n < p.t_mel ? n : p.t_mel - 1;  // frame n - 1 reads frame n when it exists
  return qbt_mul(qbt_add(qbt_mul(p.n_mels - 1, p.t_mel), last + 1), 4);
}

// Far above any Whisper model (128 bands, width 1280), and small enough
// that one frame of every kernel fits the working memory.
constexpr uint32_t kMaxBands = 4096;
constexpr uint32_t kMaxWidth = 8192;

int check_widths(const WhisperStemParams& p, char* why, uint32_t cap) {
  if (p.d_model == 0 || p.d_model > kMaxWidth || p.n_mels > kMaxBands)
    return refuse(why, cap, "d_model %u and n_mels %u must be within 1..%u and 0..%u", p.d_model, p.n_mels,
                  kMaxWidth, kMaxBands);
  return 0;
}

int l1_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<WhisperStemParams>(d, 4);
  if (!p) return refuse(why, cap, "WhisperStemParams (16 bytes) not bound at index 4");
  need[4] = sizeof *p;
  uint64_t n = active_x(d, p->t_mel);
  if (n == 0) return 0;
  if (int bad = check_widths(*p, why, cap)) return bad;
  need[0] = mel_need(*p, n);
  need[1] = qbt_mul3(3ull * p->n_mels, p->d_model, 2);
  need[2] = qbt_mul(p->d_model, 2);
  need[3] = qbt_mul3(n, p->d_model, 2);
  return 0;
}

// First-layer frames that output frames [0, n) read: 2t - 1 ... 2t + 1 inside t_mel.
uint64_t l1_rows_read(const WhisperStemParams& p, uint64_t n) {
  uint64_t rows = 2 * n;
  return rows < p.t_mel ? rows : p.t_mel;
}

int l2_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<WhisperStemParams>(d, 4);
  if (!p) return refuse(why, cap, "WhisperStemParams (16 bytes) not bound at index 4");
  need[4] = sizeof *p;
  uint64_t n = active_x(d, p->t_enc);
  if (n == 0) return 0;
  if (int bad = check_widths(*p, why, cap)) return bad;
  need[0] = qbt_mul3(l1_rows_read(*p, n), p->d_model, 2);
  need[1] = qbt_mul3(3ull * p->d_model, p->d_model, 2);
  need[2] = qbt_mul(p->d_model, 2);
  need[3] = qbt_mul3(n, p->d_model, 2);
  return 0;
}

int fused_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<WhisperStemParams>(d, 6);
  if (!p) return refuse(why, cap, "WhisperStemParams (16 bytes) not bound at index 6");
  need[6] = sizeof *p;
  if (p->d_model > kFusedMaxWidth) return refuse(why, cap, "d_model %u is above %u", p->d_model, kFusedMaxWidth);
  uint64_t n = active_x(d, p->t_enc);
  if (n == 0) return 0;
  if (int bad = check_widths(*p, why, cap)) return bad;
  need[0] = mel_need(*p, l1_rows_read(*p, n));
  need[1] = qbt_mul3(3ull * p->n_mels, p->d_model, 2);
  need[2] = qbt_mul(p->d_model, 2);
  need[3] = qbt_mul3(3ull * p->d_model, p->d_model, 2);
  need[4] = qbt_mul(p->d_model, 2);
  need[5] = qbt_mul3(n, p->d_model, 2);
  return 0;
}

// ---- entries ----------------------------------------------------------------

void l1_entry(const qbt_call* call) {
  const qbt_dispatch* d = call->dispatch;
  auto& p = *static_cast<const WhisperStemParams*>(d->bindings[4].data);
  FrameRange fr = frames_of(call, p.t_mel);
  if (fr.empty()) return;
  auto* mel = static_cast<const float*>(d->bindings[0].data);
  auto* w1 = static_cast<const uint16_t*>(d->bindings[1].data);
  auto* b1 = static_cast<const uint16_t*>(d->bindings[2].data);
  auto* out = static_cast<uint16_t*>(d->bindings[3].data);
  Scratch s(call);
  uint64_t k = 3ull * p.n_mels;
  uint64_t block = fit_block(s.left(), k, p.d_model);
  float* a = s.take<float>(block * k);
  float* c = s.take<float>(block * p.d_model);
  float* work = s.take<float>(gemm_work_floats(block));
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    conv1_block(p, mel, w1, b1, static_cast<int64_t>(t0), rows, a, c, work, out + t0 * p.d_model);
  }
}

void l2_entry(const qbt_call* call) {
  const qbt_dispatch* d = call->dispatch;
  auto& p = *static_cast<const WhisperStemParams*>(d->bindings[4].data);
  FrameRange fr = frames_of(call, p.t_enc);
  if (fr.empty()) return;
  auto* y = static_cast<const uint16_t*>(d->bindings[0].data);
  auto* w2 = static_cast<const uint16_t*>(d->bindings[1].data);
  auto* b2 = static_cast<const uint16_t*>(d->bindings[2].data);
  auto* out = static_cast<uint16_t*>(d->bindings[3].data);
  Scratch s(call);
  uint64_t k = 3ull * p.d_model;
  uint64_t block = fit_block(s.left(), k, p.d_model);
  float* a = s.take<float>(block * k);
  float* c = s.take<float>(block * p.d_model);
  float* tmp = s.take<float>(p.d_model);
  float* work = s.take<float>(gemm_work_floats(block));
  const int64_t t_mel = p.t_mel;
  auto row = [&](int64_t tau) -> const uint16_t* {
    return tau >= 0 && tau < t_mel ? y + static_cast<uint64_t>(tau) * p.d_model : nullptr;
  };
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    conv2_block(p, row, w2, b2, static_cast<int64_t>(t0), rows, a, c, tmp, work, out + t0 * p.d_model);
  }
}

// Each block recomputes the first-layer frames it needs (rounded to f16, as
// the threadgroup array holds them) and convolves them at once.
void fused_entry(const qbt_call* call) {
  const qbt_dispatch* d = call->dispatch;
  auto& p = *static_cast<const WhisperStemParams*>(d->bindings[6].data);
  FrameRange fr = frames_of(call, p.t_enc);
  if (fr.empty()) return;
  auto* mel = static_cast<const float*>(d->bindings[0].data);
  auto* w1 = static_cast<const uint16_t*>(d->bindings[1].data);
  auto* b1 = static_cast<const uint16_t*>(d->bindings[2].data);
  auto* w2 = static_cast<const uint16_t*>(d->bindings[3].data);
  auto* b2 = static_cast<const uint16_t*>(d->bindings[4].data);
  auto* out = static_cast<uint16_t*>(d->bindings[5].data);
  Scratch s(call);
  const uint64_t dm = p.d_model;
  const uint64_t k1 = 3ull * p.n_mels, k2 = 3 * dm;
  // Room for block rows of conv2 plus 2 block + 1 first-layer frames.
  uint64_t block = kMaxBlock;
  auto bytes = [&](uint64_t b) {
    uint64_t l1 = 2 * b + 1;
    return block_bytes(b, k2, dm) + round64(l1 * dm * 2) + round64(l1 * k1 * 4) + round64(l1 * dm * 4) +
           round64(gemm_work_floats(l1) * 4);
  };
  while (block > 1 && bytes(block) > s.left()) block /= 2;
  float* a = s.take<float>(block * k2);
  float* c = s.take<float>(block * dm);
  float* tmp = s.take<float>(dm);
  uint16_t* y = s.take<uint16_t>((2 * block + 1) * dm);
  float* a1 = s.take<float>((2 * block + 1) * k1);
  float* c1 = s.take<float>((2 * block + 1) * dm);
  float* work = s.take<float>(gemm_work_floats(2 * block + 1));
  const int64_t t_mel = p.t_mel;
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    int64_t lo = 2 * static_cast<int64_t>(t0) - 1;
    int64_t hi = 2 * static_cast<int64_t>(t0 + rows) - 1;  // inclusive
    if (lo < 0) lo = 0;
    if (hi > t_mel - 1) hi = t_mel - 1;
    if (hi >= lo) conv1_block(p, mel, w1, b1, lo, static_cast<int>(hi - lo + 1), a1, c1, work, y);
    auto row = [&](int64_t tau) -> const uint16_t* {
      return tau >= lo && tau <= hi ? y + static_cast<uint64_t>(tau - lo) * dm : nullptr;
    };
    conv2_block(p, row, w2, b2, static_cast<int64_t>(t0), rows, a, c, tmp, work, out + t0 * dm);
  }
}

const qbt_kernel kernels[] = {
    {"whisper_conv_stem_l1", 256, 0, kScratch, 16, l1_extents, l1_entry},
    {"whisper_conv_stem_l2", 256, 0, kScratch, 16, l2_extents, l2_entry},
    {"fused_conv_stem", 256, 7680, kScratch, 16, fused_extents, fused_entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
