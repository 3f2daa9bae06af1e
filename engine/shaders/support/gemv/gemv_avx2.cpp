// Four rows per pass, 16 columns per step (two 8-float halves): eight FMA
// chains sharing each load of x. Tails fall back to scalar columns.
#include <immintrin.h>

#include "support/f16.hpp"
#include "support/gemv/gemv.hpp"

namespace qbt::shaders::gemv::avx2 {

namespace {

// Converts 8 consecutive f16 values, 16 unaligned bytes, to 8 floats.
inline __m256 load_h(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Folds 8 lanes to 4, then 2, then 1, so the total ends in lane 0.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// R rows share each pair of x loads; a and b take the low and high 8 columns of every 16-column
// step, giving two independent FMA chains per row.
template <int R>
void dot_block(const uint16_t* w, uint64_t ldw, uint64_t k, const float* x, float* out) {
  __m256 a[R], b[R];
  for (int r = 0; r < R; ++r) a[r] = b[r] = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 16 <= k; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + i);
    const __m256 x1 = _mm256_loadu_ps(x + i + 8);
    for (int r = 0; r < R; ++r) {
      a[r] = _mm256_fmadd_ps(load_h(w + r * ldw + i), x0, a[r]);
      b[r] = _mm256_fmadd_ps(load_h(w + r * ldw + i + 8), x1, b[r]);
    }
  }
  for (int r = 0; r < R; ++r) {
    float s = hsum(_mm256_add_ps(a[r], b[r]));
    // Columns past the last full step of 16 are added one at a time: k = 40 runs two vector steps
    // and then 8 scalar columns.
    for (uint64_t j = i; j < k; ++j) s += support::f16_to_f32(w[r * ldw + j]) * x[j];
    out[r] = s;
  }
}

}  // namespace

void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out) {
  uint64_t r = 0;
  // rows = 6 runs one four-row block, then two single rows.
  for (; r + 4 <= rows; r += 4) dot_block<4>(w + r * ldw, ldw, k, x, out + r);
  for (; r < rows; ++r) dot_block<1>(w + r * ldw, ldw, k, x, out + r);
}

void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out) {
  uint64_t j0 = 0;
  // Each pass owns 32 columns in four 8-float accumulators that start at zero and are stored
  // whole, so out needs no clearing for these columns.
  for (; j0 + 32 <= n; j0 += 32) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (uint64_t r = 0; r < rows; ++r) {
      const __m256 pr = _mm256_set1_ps(p[r]);
      const uint16_t* vr = v + r * ldv + j0;
      for (int q = 0; q < 4; ++q) acc[q] = _mm256_fmadd_ps(pr, load_h(vr + q * 8), acc[q]);
    }
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(out + j0 + q * 8, acc[q]);
  }
  // The n % 32 leftover columns, e.g. 8 of 40, are cleared and then accumulated in scalar code.
  if (j0 < n) {
    for (uint64_t j = j0; j < n; ++j) out[j] = 0.0f;
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t j = j0; j < n; ++j) out[j] += p[r] * support::f16_to_f32(v[r * ldv + j]);
  }
}

#include "support/gemv/exp_impl.inc"

}  // namespace qbt::shaders::gemv::avx2
