// AVX2 + FMA + F16C tier of the GEMM family: a 6 × 16 f32 register tile over
// B panels of 16 columns and A panels of 6 rows, both widened when packed.
#include <immintrin.h>

#include "support/gemm/gemm_driver.hpp"
#include "support/tiers.hpp"

namespace qbt::shaders::gemm {
namespace {

// Transposes the eight rows held in r in place: on return r[j] holds column j, so element (i, j)
// moves to (j, i).
inline void transpose8(__m256 r[8]) {
  __m256 t[8], s[8];
  // Interleaves each row pair within each 128-bit half; t[0] holds r0[0], r1[0], r0[1], r1[1] in
  // its low half and the same for columns 4 and 5 in its high half.
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // s[j] then holds column j of four rows in its low half and column 4 + j in its high half;
  // s[0..3] cover rows 0–3 and s[4..7] rows 4–7.
  for (int i = 0; i < 2; ++i) {
    s[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Selector 0x20 joins the two low halves into column j, 0x31 the two high halves into column 4 +
  // j.
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2f128_ps(s[j], s[4 + j], 0x20);
    r[4 + j] = _mm256_permute2f128_ps(s[j], s[4 + j], 0x31);
  }
}

// Lanes below n become all ones, e.g. n = 3 sets lanes 0–2, and any n of 8 or more sets all eight;
// maskstore writes only set lanes.
inline __m256i lane_mask(uint32_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// MR = 6 rows by NR = 16 columns gives two 8-wide accumulators per row, twelve in all.
struct Avx2 {
  static constexpr uint32_t MR = 6, NR = 16;
  // pack_f32 writes lanes 0–3 with a 128-bit store and lanes 4–5 with a 64-bit store, exactly six.
  static_assert(MR == 6, "pack_f32 stores six lanes per step");

  // Builds the k-major panel dst[k * width + r] from f16 rows at src + r * ld + k0, eight rows at
  // a time; rows from `rows` up to `width` are written as zero.
  static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width, uint32_t k0, uint32_t kc,
                       float* dst) {
    for (uint32_t blk = 0; blk < width; blk += 8) {
      const uint32_t lanes = std::min<uint32_t>(8, width - blk);
      const __m256i store_mask = lane_mask(lanes);
      // The rows > blk test keeps the unsigned subtraction from wrapping when the whole block is
      // padding.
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
          // A narrow last block, e.g. 4 lanes when width = 20, is masked so nothing is written
          // past the panel row.
          if (lanes == 8) _mm256_storeu_ps(d, r[i]);
          else _mm256_maskstore_ps(d, store_mask, r[i]);
        }
      }
      // Leftover k values, fewer than eight, go one element at a time under the same zero rule.
      for (; k < kc; ++k)
        for (uint32_t i = 0; i < lanes; ++i)
          dst[size_t(k) * width + blk + i] = i < valid ? f16_to_f32(s[i * ld + k]) : 0.0f;
    }
  }

  // Accumulators start from C when adding, so slices of K chain exactly.
  template <uint32_t R>
  static void micro_r(size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    __m256 c0[R], c1[R];
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
      c0[r] = add ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
      c1[r] = add ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
    }
    for (size_t k = 0; k < kc; ++k) {
      const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 8
      for (uint32_t r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r);
        c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
        c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
      }
      // A panels keep MR values per k even when R is smaller, so the step is always MR.
      a += MR;
      b += NR;
    }
#pragma GCC unroll 8
    for (uint32_t r = 0; r < R; ++r) {
      // All 16 columns are stored, so C needs 16 writable columns per row; micro supplies them
      // through a buffer for narrow panels.
      _mm256_storeu_ps(c + r * ldc, c0[r]);
      _mm256_storeu_ps(c + r * ldc + 8, c1[r]);
    }
  }

  static void micro_rows(uint32_t rows, size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    // with_rows has to pass the row count as the compile-time R, giving one unrolled micro_r per
    // count.
    with_rows<MR>(rows, [&]<uint32_t R>() { micro_r<R>(kc, a, b, c, ldc, add); });
  }

  // A partial column panel goes through a full-width copy: masked stores
  // are slow on some AVX2 processors, and only the last panel of a row takes
  // this path.
  static void micro(uint32_t rows, uint32_t cols, size_t kc, const float* a, const float* b, float* c, size_t ldc,
                    bool add) {
    if (cols == NR) return micro_rows(rows, kc, a, b, c, ldc, add);
    alignas(32) float edge[MR * NR];
    // Padding columns, and every column without `add`, start at zero; cols = 5 with add = false
    // gives an all-zero tile, so C ends up overwritten.
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t j = 0; j < NR; ++j) edge[r * NR + j] = add && j < cols ? c[r * ldc + j] : 0.0f;
    // add is true because edge already holds the starting values.
    micro_rows(rows, kc, a, b, edge, NR, true);
    // Only cols columns are copied back, leaving C past the panel untouched.
    for (uint32_t r = 0; r < rows; ++r) std::memcpy(c + r * ldc, edge + r * NR, sizeof(float) * cols);
  }

  // Rows contiguous along k (cs = 1, the usual A of the per-frame kernels)
  // go through the 8 × 8 transpose eight steps at a time, the rest element
  // by element.
  static void pack_f32(const float* src, uint64_t rs, uint64_t cs, uint32_t rows, uint32_t kc, float* dst) {
    // dst[k * MR + i] receives element (i, k), read from src[i * rs + k * cs].
    uint32_t k = 0;
    if (cs == 1)
      for (; k + 8 <= kc; k += 8) {
        __m256 r[8];
        // Rows past `rows` load as zero; lanes 6 and 7 of each transposed vector are dropped by
        // the stores below.
        for (uint32_t i = 0; i < 8; ++i) r[i] = i < rows ? _mm256_loadu_ps(src + i * rs + k) : _mm256_setzero_ps();
        transpose8(r);
        for (uint32_t q = 0; q < 8; ++q) {
          float* d = dst + size_t(k + q) * MR;
          _mm_storeu_ps(d, _mm256_castps256_ps128(r[q]));
          _mm_storel_pi(reinterpret_cast<__m64*>(d + 4), _mm256_extractf128_ps(r[q], 1));
        }
      }
    // Handles the fewer than eight leftover k values, or the whole panel when cs is not 1.
    if (k < kc) pack_f32_strided<MR>(src + k * cs, rs, cs, rows, kc - k, dst + size_t(k) * MR);
  }

  static void widen(const uint16_t* src, float* dst, uint32_t cols) {
    if (cols == NR) {
      _mm256_storeu_ps(dst, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
      _mm256_storeu_ps(dst + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8))));
      return;
    }
    // Partial panels convert element by element, never reading past cols, and zero the rest of the
    // 16.
    for (uint32_t j = 0; j < NR; ++j) dst[j] = j < cols ? f16_to_f32(src[j]) : 0.0f;
  }
  static void widen(const float* src, float* dst, uint32_t cols) {
    for (uint32_t j = 0; j < NR; ++j) dst[j] = j < cols ? src[j] : 0.0f;
  }

  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    for (; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  static void f2h(const float* src, uint16_t* dst, uint32_t n) {
    uint32_t i = 0;
    // The vector part rounds to nearest; the tail goes through f32_to_f16.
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

QBT_GEMM_DENSE_ENTRIES(avx2, Avx2)
