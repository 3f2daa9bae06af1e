/*
 * Routes each GEMV entry point to the tier that active_isa reports, and holds the scalar portable
 * forms that are used whenever no SIMD tier is picked. dot_rows_f16 gives raw row sums and
 * weighted_rows_f16 the p-weighted sum of rows. gemv_f16 runs dot_rows_f16 over blocks of up to 64
 * rows, then applies the Epilogue's bias, GELU and residual to each sum before it reaches out.
 */
#include "support/gemv/gemv.hpp"

#include <cmath>

#include "support/f16.hpp"

namespace qbt::shaders::gemv {

namespace portable {

// Four rows share each load of x; four partial sums per row let the
// compiler keep several additions in flight.
void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out) {
  // Rows leave this loop in groups of four; the rows % 4 leftover rows, e.g. 3 of 11, fall through
  // to the single-row loop below.
  uint64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const uint16_t* w0 = w + r * ldw;
    const uint16_t* w1 = w0 + ldw;
    const uint16_t* w2 = w1 + ldw;
    const uint16_t* w3 = w2 + ldw;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (uint64_t i = 0; i < k; ++i) {
      const float xi = x[i];
      a0 += support::f16_to_f32(w0[i]) * xi;
      a1 += support::f16_to_f32(w1[i]) * xi;
      a2 += support::f16_to_f32(w2[i]) * xi;
      a3 += support::f16_to_f32(w3[i]) * xi;
    }
    out[r] = a0, out[r + 1] = a1, out[r + 2] = a2, out[r + 3] = a3;
  }
  for (; r < rows; ++r) {
    const uint16_t* wr = w + r * ldw;
    float a = 0;
    for (uint64_t i = 0; i < k; ++i) a += support::f16_to_f32(wr[i]) * x[i];
    out[r] = a;
  }
}

void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out) {
  // out is cleared first because every row's contribution is added into it; with rows == 0 it
  // stays all zero.
  for (uint64_t j = 0; j < n; ++j) out[j] = 0.0f;
  for (uint64_t r = 0; r < rows; ++r) {
    const uint16_t* vr = v + r * ldv;
    const float pr = p[r];
    for (uint64_t j = 0; j < n; ++j) out[j] += pr * support::f16_to_f32(vr[j]);
  }
}

#include "support/gemv/exp_impl.inc"

}  // namespace portable

#if defined(__x86_64__)
// Looks up the tier on every call and returns the chosen variant's result from the enclosing
// function, so it only fits as a function's whole body with a matching return type.
#define QBT_GEMV_CALL(fn, ...)                                                \
  do {                                                                        \
    switch (support::active_isa()) {                                          \
      case Tier::avx512: return avx512::fn(__VA_ARGS__);                      \
      case Tier::avx2: return avx2::fn(__VA_ARGS__);                          \
      default: return portable::fn(__VA_ARGS__);                              \
    }                                                                         \
  } while (0)
#else
#define QBT_GEMV_CALL(fn, ...) return portable::fn(__VA_ARGS__)
#endif

void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out) {
  QBT_GEMV_CALL(dot_rows_f16, w, ldw, rows, k, x, out);
}

void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out) {
  QBT_GEMV_CALL(weighted_rows_f16, p, v, ldv, rows, n, out);
}

float exp_shifted(float* s, uint64_t n, float shift) { QBT_GEMV_CALL(exp_shifted, s, n, shift); }

float gelu_tanh(float x) {
  // 0.797884583 is √(2/π), and the cubic term with 0.044715 is the usual tanh-form GELU argument.
  return 0.5f * x * (1.0f + std::tanh(0.797884583f * (x + 0.0447149985f * x * x * x)));
}

void gemv_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out,
              const Epilogue& e) {
  // Sums go to a stack block first: the residual may be out itself.
  constexpr uint64_t kBlock = 64;
  float sums[kBlock];
  for (uint64_t r0 = 0; r0 < rows; r0 += kBlock) {
    // The last block may be partial: rows = 150 gives blocks of 64, 64 and 22.
    const uint64_t n = rows - r0 < kBlock ? rows - r0 : kBlock;
    dot_rows_f16(w + r0 * ldw, ldw, n, k, x, sums);
    for (uint64_t i = 0; i < n; ++i) {
      float a = sums[i];
      if (e.bias) a += support::f16_to_f32(e.bias[r0 + i]);
      if (e.gelu) a = gelu_tanh(a);
      // residual[r0 + i] is read before out[r0 + i] is written, and dot_rows_f16 writes only into
      // sums, so residual == out gives the same result.
      if (e.residual) a = e.residual[r0 + i] + a;
      out[r0 + i] = a;
    }
  }
}

}  // namespace qbt::shaders::gemv
