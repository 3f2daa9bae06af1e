// AVX2 + FMA + F16C tier of the GEMM family: a 6 × 16 f32 register tile over
// Bᵀ panels of 16 columns and A panels of 6 rows, both widened when packed.
#include <immintrin.h>

#include "support/gemm/gemm_driver.hpp"

namespace qbt::shaders::gemm {
namespace {

inline void transpose8(__m256 r[8]) {
  __m256 t[8], s[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    s[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2f128_ps(s[j], s[4 + j], 0x20);
    r[4 + j] = _mm256_permute2f128_ps(s[j], s[4 + j], 0x31);
  }
}

inline __m256i lane_mask(uint32_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct Avx2 {
  static constexpr uint32_t MR = 6, NR = 16;

  static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width, uint32_t k0, uint32_t kc,
                       float* dst) {
    for (uint32_t blk = 0; blk < width; blk += 8) {
      const uint32_t lanes = std::min<uint32_t>(8, width - blk);
      const __m256i store_mask = lane_mask(lanes);
      const uint32_t valid = rows > blk ? std::min<uint32_t>(8, rows - blk) : 0;
      const uint16_t* s = src + size_t(blk) * ld + k0;
      uint32_t k = 0;
      for (; k + 8 <= kc; k += 8) {
        __m256 r[8];
        for (uint32_t i = 0; i < 8; ++i)
          r[i] = i < valid ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * ld + k)))
                           : _mm256_setzero_ps();
        transpose8(r);
        for (uint32_t i = 0; i < 8; ++i) {
          float* d = dst + size_t(k + i) * width + blk;
          if (lanes == 8) _mm256_storeu_ps(d, r[i]);
          else _mm256_maskstore_ps(d, store_mask, r[i]);
        }
      }
      for (; k < kc; ++k)
        for (uint32_t i = 0; i < lanes; ++i)
          dst[size_t(k) * width + blk + i] = i < valid ? f16_to_f32(s[i * ld + k]) : 0.0f;
    }
  }

  template <int R>
  static void micro_r(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    __m256 c0[R], c1[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
    for (size_t k = 0; k < kc; ++k) {
      const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r);
        c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
        c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
      }
      a += MR;
      b += NR;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      float* d = c + r * ldc;
      if (add) {
        c0[r] = _mm256_add_ps(c0[r], _mm256_loadu_ps(d));
        c1[r] = _mm256_add_ps(c1[r], _mm256_loadu_ps(d + 8));
      }
      _mm256_storeu_ps(d, c0[r]);
      _mm256_storeu_ps(d + 8, c1[r]);
    }
  }

  static void micro(uint32_t rows, size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    switch (rows) {
      case 1: return micro_r<1>(kc, a, b, c, ldc, add);
      case 2: return micro_r<2>(kc, a, b, c, ldc, add);
      case 3: return micro_r<3>(kc, a, b, c, ldc, add);
      case 4: return micro_r<4>(kc, a, b, c, ldc, add);
      case 5: return micro_r<5>(kc, a, b, c, ldc, add);
      default: return micro_r<6>(kc, a, b, c, ldc, add);
    }
  }

  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  static void f2h(const float* src, uint16_t* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i) dst[i] = f32_to_f16(src[i]);
  }
};

}  // namespace

void run_avx2(const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch, size_t len) {
  run_tiles<Avx2>(p, t, first, last, scratch, len);
}

}  // namespace qbt::shaders::gemm
