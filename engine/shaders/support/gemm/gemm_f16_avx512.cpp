// AVX-512 tier of the GEMM family: a 14 × 32 f32 register tile (28
// accumulators) over Bᵀ panels of 32 columns and A panels of 14 rows, both
// widened from f16 when packed, so the inner loop is nothing but FMAs with
// broadcast A operands.
#include <immintrin.h>

#include "support/gemm/gemm_driver.hpp"

namespace qbt::shaders::gemm {
namespace {

inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
    r[4 * i + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  // r[4i + j] now holds, in 128-bit lane L, column 4L + j of rows 4i .. 4i + 3.
  __m512 o[16];
  for (int j = 0; j < 4; ++j) {
    const __m512 ab_lo = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x44);
    const __m512 ab_hi = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xEE);
    const __m512 cd_lo = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x44);
    const __m512 cd_hi = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xEE);
    o[j] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0x88);
    o[4 + j] = _mm512_shuffle_f32x4(ab_lo, cd_lo, 0xDD);
    o[8 + j] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0x88);
    o[12 + j] = _mm512_shuffle_f32x4(ab_hi, cd_hi, 0xDD);
  }
  for (int i = 0; i < 16; ++i) r[i] = o[i];
}

inline __mmask16 first_lanes(uint32_t n) { return __mmask16(n >= 16 ? 0xffffu : (1u << n) - 1u); }

struct Avx512 {
  static constexpr uint32_t MR = 14, NR = 32;

  static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width, uint32_t k0, uint32_t kc,
                       float* dst) {
    for (uint32_t blk = 0; blk < width; blk += 16) {
      const uint32_t lanes = std::min<uint32_t>(16, width - blk);
      const __mmask16 store_mask = first_lanes(lanes);
      const uint32_t valid = rows > blk ? std::min<uint32_t>(16, rows - blk) : 0;
      const uint16_t* s = src + size_t(blk) * ld + k0;
      uint32_t k = 0;
      for (; k < kc; k += 16) {
        const uint32_t kn = std::min<uint32_t>(16, kc - k);
        const __mmask16 load_mask = first_lanes(kn);
        __m512 r[16];
        for (uint32_t i = 0; i < 16; ++i)
          r[i] = i < valid ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(load_mask, s + i * ld + k))
                           : _mm512_setzero_ps();
        transpose16(r);
        for (uint32_t i = 0; i < kn; ++i) _mm512_mask_storeu_ps(dst + size_t(k + i) * width + blk, store_mask, r[i]);
      }
    }
  }

  template <int R>
  static void micro_r(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    __m512 c0[R], c1[R];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
#pragma GCC unroll 2
    for (size_t k = 0; k < kc; ++k) {
      const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 14
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[r]);
        c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
        c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
      }
      a += MR;
      b += NR;
    }
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
      float* d = c + r * ldc;
      if (add) {
        c0[r] = _mm512_add_ps(c0[r], _mm512_loadu_ps(d));
        c1[r] = _mm512_add_ps(c1[r], _mm512_loadu_ps(d + 16));
      }
      _mm512_storeu_ps(d, c0[r]);
      _mm512_storeu_ps(d + 16, c1[r]);
    }
  }

  static void micro(uint32_t rows, size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    switch (rows) {
      case 1: return micro_r<1>(kc, a, b, c, ldc, add);
      case 2: return micro_r<2>(kc, a, b, c, ldc, add);
      case 3: return micro_r<3>(kc, a, b, c, ldc, add);
      case 4: return micro_r<4>(kc, a, b, c, ldc, add);
      case 5: return micro_r<5>(kc, a, b, c, ldc, add);
      case 6: return micro_r<6>(kc, a, b, c, ldc, add);
      case 7: return micro_r<7>(kc, a, b, c, ldc, add);
      case 8: return micro_r<8>(kc, a, b, c, ldc, add);
      case 9: return micro_r<9>(kc, a, b, c, ldc, add);
      case 10: return micro_r<10>(kc, a, b, c, ldc, add);
      case 11: return micro_r<11>(kc, a, b, c, ldc, add);
      case 12: return micro_r<12>(kc, a, b, c, ldc, add);
      case 13: return micro_r<13>(kc, a, b, c, ldc, add);
      default: return micro_r<14>(kc, a, b, c, ldc, add);
    }
  }

  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = first_lanes(n - i);
      _mm512_mask_storeu_ps(dst + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, src + i)));
    }
  }
  static void f2h(const float* src, uint16_t* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 16) {
      const __mmask16 m = first_lanes(n - i);
      const __m256i h = _mm512_cvtps_ph(_mm512_maskz_loadu_ps(m, src + i), _MM_FROUND_TO_NEAREST_INT);
      _mm256_mask_storeu_epi16(dst + i, m, h);
    }
  }
};

}  // namespace

void run_avx512(const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch, size_t len) {
  run_tiles<Avx512>(p, t, first, last, scratch, len);
}

}  // namespace qbt::shaders::gemm
