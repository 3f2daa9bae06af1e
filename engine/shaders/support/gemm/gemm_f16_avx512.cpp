// AVX-512 tier of the GEMM family: a 14 × 32 f32 register tile (28
// accumulators) over Bᵀ panels of 32 columns and A panels of 14 rows, both
// widened from f16 when packed, so the inner loop is nothing but FMAs with
// broadcast A operands.
#include <immintrin.h>

#include "support/gemm/gemm_driver.hpp"
#include "support/tiers.hpp"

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

  // Accumulators start from C when adding, so slices of K chain exactly;
  // columns past `cols` are masked off, C is never touched there.
  template <uint32_t R>
  static void micro_r(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add, __mmask16 m0,
                      __mmask16 m1) {
    __m512 c0[R], c1[R];
#pragma GCC unroll 14
    for (uint32_t r = 0; r < R; ++r) {
      c0[r] = add ? _mm512_maskz_loadu_ps(m0, c + r * ldc) : _mm512_setzero_ps();
      c1[r] = add ? _mm512_maskz_loadu_ps(m1, c + r * ldc + 16) : _mm512_setzero_ps();
    }
#pragma GCC unroll 2
    for (size_t k = 0; k < kc; ++k) {
      const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 14
      for (uint32_t r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[r]);
        c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
        c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
      }
      a += MR;
      b += NR;
    }
#pragma GCC unroll 14
    for (uint32_t r = 0; r < R; ++r) {
      _mm512_mask_storeu_ps(c + r * ldc, m0, c0[r]);
      _mm512_mask_storeu_ps(c + r * ldc + 16, m1, c1[r]);
    }
  }

  static void micro(uint32_t rows, uint32_t cols, size_t kc, const float* a, const float* b, float* c, size_t ldc,
                    bool add) {
    const __mmask16 m0 = first_lanes(cols), m1 = cols > 16 ? first_lanes(cols - 16) : 0;
    with_rows<MR>(rows, [&]<uint32_t R>() { micro_r<R>(kc, a, b, c, ldc, add, m0, m1); });
  }

  // The two layouts the per-frame kernels use go through vector loads: rows
  // contiguous along k (cs = 1) are transposed 16 × 16 at a time, columns
  // contiguous along the rows (rs = 1) are copied a step at a time. The
  // loads leave lanes past `rows` 0 and the stores cover all MR lanes.
  static void pack_f32(const float* src, uint64_t rs, uint64_t cs, uint32_t rows, uint32_t kc, float* dst) {
    const __mmask16 load = first_lanes(rows), store = first_lanes(MR);
    if (rs == 1) {
      for (uint32_t p = 0; p < kc; ++p) _mm512_mask_storeu_ps(dst + p * MR, store, _mm512_maskz_loadu_ps(load, src + p * cs));
      return;
    }
    if (cs == 1) {
      for (uint32_t p0 = 0; p0 < kc; p0 += 16) {
        const uint32_t w = std::min<uint32_t>(16, kc - p0);
        const __mmask16 cols = first_lanes(w);
        __m512 r[16];
        for (uint32_t i = 0; i < 16; ++i)
          r[i] = i < rows ? _mm512_maskz_loadu_ps(cols, src + i * rs + p0) : _mm512_setzero_ps();
        transpose16(r);
        for (uint32_t q = 0; q < w; ++q) _mm512_mask_storeu_ps(dst + (p0 + q) * MR, store, r[q]);
      }
      return;
    }
    pack_f32_strided<MR>(src, rs, cs, rows, kc, dst);
  }

  static void widen(const uint16_t* src, float* dst, uint32_t cols) {
    const __mmask16 m0 = first_lanes(cols), m1 = cols > 16 ? first_lanes(cols - 16) : 0;
    _mm512_storeu_ps(dst, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m0, src)));
    _mm512_storeu_ps(dst + 16, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m1, src + 16)));
  }
  static void widen(const float* src, float* dst, uint32_t cols) {
    const __mmask16 m0 = first_lanes(cols), m1 = cols > 16 ? first_lanes(cols - 16) : 0;
    _mm512_storeu_ps(dst, _mm512_maskz_loadu_ps(m0, src));
    _mm512_storeu_ps(dst + 16, _mm512_maskz_loadu_ps(m1, src + 16));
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

QBT_GEMM_DENSE_ENTRIES(avx512, Avx512)
