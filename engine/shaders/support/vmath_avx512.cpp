/*
 * Builds the AVX-512 VMath table from the shared source, first defining QBT_SOFTMAX_COLUMNS as a
 * hand-vectorised column softmax that uses its own polynomial exp.
 */
#include <immintrin.h>

#include <cstring>

#include "support/tiers.hpp"
#include "support/vmath.hpp"

namespace qbt::support::avx512 {

namespace {

// e^x as 2^(x log2 e): the fraction's power by a degree-6 polynomial, the
// integer part applied by scalef, which also gives 0 and infinity at the ends.
inline __m512 exp16(__m512 x) {
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  // Rounding to nearest keeps the fraction f within [-0.5, 0.5], so the polynomial only sees
  // fractions in that range.
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  __m512 p = _mm512_set1_ps(1.5403530393381610e-4f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3333558146428443e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291076284772e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504108664821580e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022650695910071e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718055994531e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// Handles 64 columns per pass in four masked 16-lane vectors and reads the rows twice: once for
// each column's scaled maximum, then again to store exp(scale·s − max) and add it to the column
// sum.
void softmax_columns_avx512(float* s, int rows, int cols, float scale, float* l) {
  const __m512 sc = _mm512_set1_ps(scale);
  for (int j0 = 0; j0 < cols; j0 += 64) {
    const int w = cols - j0 < 64 ? cols - j0 : 64;
    __mmask16 mask[4];
    __m512 m[4], sum[4];
    for (int v = 0; v < 4; ++v) {
      int left = w - 16 * v;
      // cols = 40 gives masks 0xffff, 0xffff, 0xff and 0; a zero mask skips that vector in every
      // later step.
      mask[v] = left >= 16 ? 0xffff : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1);
      m[v] = _mm512_set1_ps(-__builtin_inff());
      sum[v] = _mm512_setzero_ps();
    }
    for (int r = 0; r < rows; ++r) {
      const float* row = s + static_cast<uint64_t>(r) * cols + j0;
      for (int v = 0; v < 4; ++v)
        if (mask[v])
          m[v] = _mm512_max_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask[v], row + 16 * v), sc), m[v]);
    }
    for (int r = 0; r < rows; ++r) {
      float* row = s + static_cast<uint64_t>(r) * cols + j0;
      for (int v = 0; v < 4; ++v) {
        if (!mask[v]) continue;
        // fmsub forms s·scale − m in one step; subtracting the column maximum maps each column's
        // largest value to about 1.
        __m512 x = _mm512_fmsub_ps(_mm512_maskz_loadu_ps(mask[v], row + 16 * v), sc, m[v]);
        __m512 e = exp16(x);
        _mm512_mask_storeu_ps(row + 16 * v, mask[v], e);
        // The masked add keeps the unused lanes of sum at zero; with rows == 0, each l[j] is
        // stored as 0.
        sum[v] = _mm512_mask_add_ps(sum[v], mask[v], sum[v], e);
      }
    }
    for (int v = 0; v < 4; ++v)
      if (mask[v]) _mm512_mask_storeu_ps(l + j0 + 16 * v, mask[v], sum[v]);
  }
}

}  // namespace

#define QBT_SOFTMAX_COLUMNS softmax_columns_avx512
#include "support/vmath_impl.inc"

}  // namespace qbt::support::avx512
