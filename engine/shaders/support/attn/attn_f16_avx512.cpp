// AVX-512 tier of the flash-attention family: the vector operations of the
// shared block loop (register tiles of 8 queries × 32, 16 accumulators) and
// a vector exp.
#include <immintrin.h>

#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {
namespace {

// Uses the same clamp, reduction and polynomial as the AVX2 tier. scalef then multiplies by 2^n
// directly instead of building exponent bits.
inline __m512 exp512(__m512 x) {
  const __m512 xc = _mm512_min_ps(_mm512_set1_ps(88.3f), x);  // NaN in x passes through
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), xc);
  r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512 v = _mm512_scalef_ps(p, n);
  // Below −87.3 the result is 0, so e^−∞ is exactly 0; NaN stays NaN.
  const __mmask16 tiny = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_LT_OQ);
  // The blend puts zero in lanes where tiny is set and keeps v elsewhere.
  return _mm512_mask_blend_ps(tiny, v, _mm512_setzero_ps());
}

// Mask of the lowest n lanes; for example, n = 5 gives 0x1f. n ≥ 16 gives all 16 lanes, so the
// shift is taken only for n from 1 to 15.
inline __mmask16 first_lanes(int n) { return __mmask16(n <= 0 ? 0u : n >= 16 ? 0xffffu : (1u << n) - 1u); }

struct Avx512 {
  using reg = __m512;
  using mask = __mmask16;
  static constexpr uint32_t W = 16;

  static reg zero() { return _mm512_setzero_ps(); }
  static reg set1(float v) { return _mm512_set1_ps(v); }
  static reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, reg v) { _mm512_storeu_ps(p, v); }
  static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
  static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  static reg max(reg a, reg b) { return _mm512_max_ps(a, b); }
  static mask first(int n) { return first_lanes(n); }
  // The blend takes its last operand, here a, in lanes where m is set, and b elsewhere.
  static reg select(mask m, reg a, reg b) { return _mm512_mask_blend_ps(m, b, a); }
  static reg exp(reg x) { return exp512(x); }
  static float hmax(reg v) { return _mm512_reduce_max_ps(v); }
  static float hsum(reg v) { return _mm512_reduce_add_ps(v); }

  // Masked loads and stores handle the tail inside the same loop. With n = 20, the second step has
  // mask 0xf, so lanes past n are neither read nor written.
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = first_lanes(int(n - i));
      _mm512_mask_storeu_ps(dst + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src + i)));
    }
  }
  // Works like h2f: masked-off lanes load as zero, are converted, and are never stored back.
  static void round_half(float* x, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = first_lanes(int(n - i));
      const __m256i h = _mm512_cvtps_ph(_mm512_maskz_loadu_ps(m, x + i), _MM_FROUND_TO_NEAREST_INT);
      _mm512_mask_storeu_ps(x + i, m, _mm512_cvtph_ps(h));
    }
  }
};

}  // namespace

// kb and ke are the key range [key_begin, key_end) here, not the key block size.
void attend_avx512(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                   float* scratch) {
  attend_impl<Blocked<Avx512>>(p, col0, q0, nq, kb, ke, st, scratch);
}

}  // namespace qbt::shaders::attn
