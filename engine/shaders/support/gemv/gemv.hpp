#pragma once
// The CPU side of the decoder's matrix-vector kernels: f16 weight rows
// against one f32 vector, f32 accumulation, and the weighted sum of f16 rows
// that attention needs. Bandwidth-bound, so each tier streams several rows at
// once against the same vector loads; one file per tier, chosen at run time.
#include <cstdint>

#include "support/isa.hpp"

namespace qbt::shaders::gemv {

using Tier = support::Isa;

// out[r] = Σ_k w[r·ldw + k] · x[k] for r < rows.
void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out);

// out[j] = Σ_r p[r] · v[r·ldv + j] for j < n (out is overwritten).
void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out);

// s[i] = e^(s[i] − shift) for i < n; returns the sum of the new values.
float exp_shifted(float* s, uint64_t n, float shift);

// What the GEMV kernels apply to each row's sum, in this order: + bias[r],
// the tanh GELU, + residual[r]. Any pointer may be null (step skipped);
// residual may be out itself.
struct Epilogue {
  const uint16_t* bias = nullptr;
  bool gelu = false;
  const float* residual = nullptr;
};

// out[r] = epilogue(Σ_k w[r·ldw + k] · x[k]) for r < rows.
void gemv_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out,
              const Epilogue& epilogue);

// The tanh form of GELU, as the model was trained with it and as the CPU
// decoder computes it; the cruder sigmoid form changes transcriptions.
float gelu_tanh(float x);

#define QBT_GEMV_TIER_DECLS                                                                              \
  void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out); \
  void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out); \
  float exp_shifted(float* s, uint64_t n, float shift);

namespace portable {
QBT_GEMV_TIER_DECLS
}
#if defined(__x86_64__)
namespace avx2 {
QBT_GEMV_TIER_DECLS
}
namespace avx512 {
QBT_GEMV_TIER_DECLS
}
#endif

}  // namespace qbt::shaders::gemv
