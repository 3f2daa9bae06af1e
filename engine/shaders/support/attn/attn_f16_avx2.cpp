// AVX2 + FMA + F16C tier of the flash-attention family: the vector
// operations of the shared block loop (register tiles of 8 queries × 16,
// 16 accumulators) and a vector exp.
#include <immintrin.h>

#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {
namespace {

// n is xc times the first constant, rounded to the nearest integer. r is xc less n times a
// constant taken in a coarse and a fine part, so r stays small. A polynomial in r gives the
// mantissa, and n becomes the power of two.
inline __m256 exp256(__m256 x) {
  // Example: 88.3 scales to about 127.39, so n = 127, the largest exponent the bit construction
  // below can hold.
  const __m256 xc = _mm256_min_ps(_mm256_set1_ps(88.3f), x);  // NaN in x passes through
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), xc);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n through the exponent bits; n lies in [-126, 127] after the clamps.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 v = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  // Below −87.3 the result is 0, so e^−∞ is exactly 0; NaN stays NaN.
  const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
  // andnot clears every bit of a lane whose comparison held, giving +0 there.
  return _mm256_andnot_ps(tiny, v);
}

struct Avx2 {
  using reg = __m256;
  using mask = __m256;
  static constexpr uint32_t W = 8;

  static reg zero() { return _mm256_setzero_ps(); }
  static reg set1(float v) { return _mm256_set1_ps(v); }
  static reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, reg v) { _mm256_storeu_ps(p, v); }
  static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
  // Lane i is all ones when n > i. For example, n = 3 selects lanes 0..2, n ≤ 0 selects none and n
  // ≥ 8 selects all.
  static mask first(int n) {
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  }
  // blendv takes a where the mask lane's sign bit is set and b elsewhere. Masks from first are all
  // ones or all zeros per lane.
  static reg select(mask m, reg a, reg b) { return _mm256_blendv_ps(b, a, m); }
  static reg exp(reg x) { return exp256(x); }
  // Folds the upper 128 bits onto the lower, then lanes 2–3 onto 0–1, then lane 1 onto lane 0.
  // hsum follows the same pattern with additions.
  static float hmax(reg v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
  }
  static float hsum(reg v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }

  // Converts eight values per F16C step, with the remaining n mod 8 going through f16_to_f32. For
  // example, n = 20 takes two vector steps and four scalar ones.
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  // Each float goes to f16 with round-to-nearest and back, so it keeps exactly what an f16 store
  // keeps.
  static void round_half(float* x, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(x + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT)));
    for (; i < n; ++i) x[i] = support::round_f16(x[i]);
  }
};

}  // namespace

// kb and ke are the key range [key_begin, key_end) here, not the key block size.
void attend_avx2(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                 float* scratch) {
  attend_impl<Blocked<Avx2>>(p, col0, q0, nq, kb, ke, st, scratch);
}

}  // namespace qbt::shaders::attn
