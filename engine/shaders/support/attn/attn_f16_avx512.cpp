// AVX-512 tier of the flash-attention family: both products of a block as
// register tiles of 8 queries (16 accumulators each).
#include <immintrin.h>

#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {
namespace {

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
  return _mm512_mask_blend_ps(tiny, v, _mm512_setzero_ps());
}

struct Avx512 {
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = __mmask16(n - i >= 16 ? 0xffffu : (1u << (n - i)) - 1u);
      _mm512_mask_storeu_ps(dst + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src + i)));
    }
  }
  static void round_half(float* x, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = __mmask16(n - i >= 16 ? 0xffffu : (1u << (n - i)) - 1u);
      const __m256i h = _mm512_cvtps_ph(_mm512_maskz_loadu_ps(m, x + i), _MM_FROUND_TO_NEAREST_INT);
      _mm512_mask_storeu_ps(x + i, m, _mm512_cvtph_ps(h));
    }
  }

  static void softmax_block(float* s, uint32_t kb, uint32_t nk, float scale, float m_old, float& m_new,
                            float& sum) {
    const __m512 sc = _mm512_set1_ps(scale);
    const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 mx = ninf;
    for (uint32_t j = 0; j < kb; j += 16) {
      const __mmask16 valid = nk > j ? __mmask16(nk - j >= 16 ? 0xffffu : (1u << (nk - j)) - 1u) : 0;
      const __m512 x = _mm512_mask_blend_ps(valid, ninf, _mm512_mul_ps(_mm512_loadu_ps(s + j), sc));
      _mm512_storeu_ps(s + j, x);
      mx = _mm512_max_ps(mx, x);
    }
    m_new = std::max(m_old, _mm512_reduce_max_ps(mx));
    const __m512 m = _mm512_set1_ps(m_new);
    __m512 acc = _mm512_setzero_ps();
    for (uint32_t j = 0; j < kb; j += 16) {
      const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(s + j), m));
      acc = _mm512_add_ps(acc, e);
      _mm512_storeu_ps(s + j, e);
    }
    sum = _mm512_reduce_add_ps(acc);
  }

  // s[g][j] = Σ_d q[g][d] · kt[d][j], 32 keys at a time.
  static void scores(const float* q, const float* kt, uint32_t kb, float* s) {
    for (uint32_t j0 = 0; j0 < kb; j0 += 32) {
      __m512 a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm512_setzero_ps();
      for (uint32_t d = 0; d < kHeadDim; ++d) {
        const __m512 k0 = _mm512_loadu_ps(kt + d * kb + j0), k1 = _mm512_loadu_ps(kt + d * kb + j0 + 16);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const __m512 qv = _mm512_set1_ps(q[g * kHeadDim + d]);
          a0[g] = _mm512_fmadd_ps(qv, k0, a0[g]);
          a1[g] = _mm512_fmadd_ps(qv, k1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        _mm512_storeu_ps(s + g * kb + j0, a0[g]);
        _mm512_storeu_ps(s + g * kb + j0 + 16, a1[g]);
      }
    }
  }

  // out[g][d] = Σ_j p[g][j] · v[j][d], 32 dimensions at a time.
  static void pv(const float* p, const float* v, uint32_t kb, float* out) {
    for (uint32_t d0 = 0; d0 < kHeadDim; d0 += 32) {
      __m512 a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm512_setzero_ps();
      for (uint32_t j = 0; j < kb; ++j) {
        const __m512 v0 = _mm512_loadu_ps(v + j * kHeadDim + d0), v1 = _mm512_loadu_ps(v + j * kHeadDim + d0 + 16);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const __m512 pv = _mm512_set1_ps(p[g * kb + j]);
          a0[g] = _mm512_fmadd_ps(pv, v0, a0[g]);
          a1[g] = _mm512_fmadd_ps(pv, v1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        _mm512_storeu_ps(out + g * kHeadDim + d0, a0[g]);
        _mm512_storeu_ps(out + g * kHeadDim + d0 + 16, a1[g]);
      }
    }
  }
};

}  // namespace

void attend_avx512(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                   float* scratch) {
  attend_impl<Avx512>(p, col0, q0, nq, kb, ke, st, scratch);
}

}  // namespace qbt::shaders::attn
