/*
 * Converts arrays sixteen elements at a time with AVX-512 conversions; a remainder of 1 to 15
 * elements takes one masked load and store instead of a scalar loop.
 */
#include <immintrin.h>

#include "support/f16.hpp"

namespace qbt::support::avx512 {

void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  if (i < n) {
    // Sets the low n - i bits. Here n - i is 1..15, so the shift stays small; e.g. n = 37 leaves i
    // = 32 and m = 0x1f.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    // Masked-off lanes are neither read nor written, so nothing past src + n or dst + n is
    // touched.
    _mm512_mask_storeu_ps(dst + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src + i)));
  }
}

void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n) {
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  if (i < n) {
    // Same mask rule as the widening direction; the narrowing rounds to nearest even.
    __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm256_mask_storeu_epi16(dst + i, m,
                             _mm512_cvtps_ph(_mm512_maskz_loadu_ps(m, src + i),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
}

}  // namespace qbt::support::avx512
