// AVX2 + FMA + F16C tier of the flash-attention family: both products of a
// block as register tiles of 8 queries × 16 (16 accumulators), and the
// softmax step with a vector exp.
#include <immintrin.h>

#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {
namespace {

inline __m256 exp256(__m256 x) {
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
  return _mm256_andnot_ps(tiny, v);
}

inline float hmax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

struct Avx2 {
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  static void round_half(float* x, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(x + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT)));
    for (; i < n; ++i) x[i] = support::round_f16(x[i]);
  }

  // s[g][j] = Σ_d q[g][d] · kt[d][j], 16 keys at a time.
  static void scores(const float* q, const float* kt, uint32_t kb, float* s) {
    for (uint32_t j0 = 0; j0 < kb; j0 += 16) {
      __m256 a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm256_setzero_ps();
      for (uint32_t d = 0; d < kHeadDim; ++d) {
        const __m256 k0 = _mm256_loadu_ps(kt + d * kb + j0), k1 = _mm256_loadu_ps(kt + d * kb + j0 + 8);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const __m256 qv = _mm256_broadcast_ss(q + g * kHeadDim + d);
          a0[g] = _mm256_fmadd_ps(qv, k0, a0[g]);
          a1[g] = _mm256_fmadd_ps(qv, k1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        _mm256_storeu_ps(s + g * kb + j0, a0[g]);
        _mm256_storeu_ps(s + g * kb + j0 + 8, a1[g]);
      }
    }
  }

  // out[g][d] = Σ_j p[g][j] · v[j][d], 16 dimensions at a time.
  static void pv(const float* p, const float* v, uint32_t kb, float* out) {
    for (uint32_t d0 = 0; d0 < kHeadDim; d0 += 16) {
      __m256 a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = _mm256_setzero_ps();
      for (uint32_t j = 0; j < kb; ++j) {
        const __m256 v0 = _mm256_loadu_ps(v + j * kHeadDim + d0), v1 = _mm256_loadu_ps(v + j * kHeadDim + d0 + 8);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const __m256 pj = _mm256_broadcast_ss(p + g * kb + j);
          a0[g] = _mm256_fmadd_ps(pj, v0, a0[g]);
          a1[g] = _mm256_fmadd_ps(pj, v1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        _mm256_storeu_ps(out + g * kHeadDim + d0, a0[g]);
        _mm256_storeu_ps(out + g * kHeadDim + d0 + 8, a1[g]);
      }
    }
  }

  static void softmax_block(float* s, uint32_t kb, uint32_t nk, float scale, float m_old, float& m_new,
                            float& sum) {
    const __m256 sc = _mm256_set1_ps(scale);
    const __m256 ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 mx = ninf;
    for (uint32_t j = 0; j < kb; j += 8) {
      const __m256 valid = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(nk) - int(j)), lane));
      const __m256 x = _mm256_blendv_ps(ninf, _mm256_mul_ps(_mm256_loadu_ps(s + j), sc), valid);
      _mm256_storeu_ps(s + j, x);
      mx = _mm256_max_ps(mx, x);
    }
    m_new = std::max(m_old, hmax(mx));
    const __m256 m = _mm256_set1_ps(m_new);
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t j = 0; j < kb; j += 8) {
      const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(s + j), m));
      acc = _mm256_add_ps(acc, e);
      _mm256_storeu_ps(s + j, e);
    }
    sum = hsum(acc);
  }
};

}  // namespace

void attend_avx2(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                 float* scratch) {
  attend_impl<Avx2>(p, col0, q0, nq, kb, ke, st, scratch);
}

}  // namespace qbt::shaders::attn
