/*
 * Converts arrays eight elements at a time with 256-bit half-precision conversion instructions,
 * then finishes the last n mod 8 elements with the scalar routines.
 */
#include <immintrin.h>

#include "support/f16.hpp"

namespace qbt::support::avx2 {

void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n) {
  uint64_t i = 0;
  // Testing i + 8 <= n cannot wrap for n below 8. Example: n = 19 runs i = 0 and 8, leaving 3
  // elements for the scalar loop.
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}

void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n) {
  uint64_t i = 0;
  // Rounds to nearest even with exceptions suppressed, like the scalar tail does.
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

}  // namespace qbt::support::avx2
