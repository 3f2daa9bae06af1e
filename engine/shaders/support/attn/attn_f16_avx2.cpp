// AVX2 + FMA + F16C tier of the flash-attention family: the shared loops,
// vectorised by the compiler for this tier.
#include <immintrin.h>

#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {
namespace {

struct Avx2 : Generic {
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
};

}  // namespace

void attend_avx2(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                 float* scratch) {
  attend_impl<Avx2>(p, col0, q0, nq, kb, ke, st, scratch);
}

}  // namespace qbt::shaders::attn
