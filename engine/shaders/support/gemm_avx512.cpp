// 14 x 32 register tile: 28 accumulators, two B vectors and the broadcast A
// value fill the 32 vector registers. A is packed per 256-deep slice into
// 14-row panels (k-major, so the 14 broadcasts of a step are one cache line
// and immediate offsets), B is widened once per slice into a 32-column f32
// panel that stays in the first-level cache while every A panel streams past.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "support/gemm.hpp"

namespace qbt::support::avx512 {

namespace {

constexpr int kMr = 14;
constexpr int kNr = 32;
constexpr int kKc = 256;

// Accumulators as named variables: as arrays, GCC keeps them in memory.
#define QBT_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13)

template <int MR>
void tile(int kc, const float* ap, const float* bp, float* c, uint64_t ldc, bool acc, __mmask16 m0, __mmask16 m1) {
#define QBT_DECL(i) __m512 c##i##a = _mm512_setzero_ps(), c##i##b = _mm512_setzero_ps();
  QBT_ROWS(QBT_DECL)
#undef QBT_DECL
  if (acc) {
#define QBT_LOAD(i)                                                \
  if constexpr (MR > i) {                                          \
    c##i##a = _mm512_maskz_loadu_ps(m0, c + (i) * ldc);            \
    c##i##b = _mm512_maskz_loadu_ps(m1, c + (i) * ldc + 16);       \
  }
    QBT_ROWS(QBT_LOAD)
#undef QBT_LOAD
  }
  for (int p = 0; p < kc; ++p, ap += MR, bp += kNr) {
    __m512 b0 = _mm512_load_ps(bp);
    __m512 b1 = _mm512_load_ps(bp + 16);
#define QBT_STEP(i)                                     \
  if constexpr (MR > i) {                               \
    __m512 av = _mm512_set1_ps(ap[i]);                  \
    c##i##a = _mm512_fmadd_ps(av, b0, c##i##a);         \
    c##i##b = _mm512_fmadd_ps(av, b1, c##i##b);         \
  }
    QBT_ROWS(QBT_STEP)
#undef QBT_STEP
  }
#define QBT_STORE(i)                                         \
  if constexpr (MR > i) {                                    \
    _mm512_mask_storeu_ps(c + (i) * ldc, m0, c##i##a);       \
    _mm512_mask_storeu_ps(c + (i) * ldc + 16, m1, c##i##b);  \
  }
  QBT_ROWS(QBT_STORE)
#undef QBT_STORE
}
#undef QBT_ROWS

using TileFn = void (*)(int, const float*, const float*, float*, uint64_t, bool, __mmask16, __mmask16);
constexpr TileFn kTiles[kMr + 1] = {nullptr,  tile<1>,  tile<2>,  tile<3>,  tile<4>,  tile<5>,  tile<6>, tile<7>,
                                    tile<8>,  tile<9>,  tile<10>, tile<11>, tile<12>, tile<13>, tile<14>};

inline void widen_row(const uint16_t* src, float* dst, __mmask16 m0, __mmask16 m1) {
  _mm512_store_ps(dst, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m0, src)));
  _mm512_store_ps(dst + 16, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m1, src + 16)));
}
inline void widen_row(const float* src, float* dst, __mmask16 m0, __mmask16 m1) {
  _mm512_store_ps(dst, _mm512_maskz_loadu_ps(m0, src));
  _mm512_store_ps(dst + 16, _mm512_maskz_loadu_ps(m1, src + 16));
}

// In-register transpose of a 16 x 16 block of floats.
inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xee);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
  }
}

// One A panel, [kc][mr] from A(i, p) = src[i * rs + p * cs]. The two layouts
// the kernels use go through vector loads: rows contiguous along p (cs = 1)
// are transposed 16 x 16 at a time, columns contiguous along i (rs = 1) are
// copied a step at a time.
void pack_a(const float* src, uint64_t rs, uint64_t cs, int mr, int kc, float* dst) {
  const __mmask16 rows = static_cast<__mmask16>((1u << mr) - 1);
  if (rs == 1) {
    for (int p = 0; p < kc; ++p) _mm512_mask_storeu_ps(dst + p * mr, rows, _mm512_maskz_loadu_ps(rows, src + p * cs));
    return;
  }
  if (cs == 1) {
    int p0 = 0;
    for (; p0 < kc; p0 += 16) {
      const int w = kc - p0 < 16 ? kc - p0 : 16;
      const __mmask16 cols = static_cast<__mmask16>((1u << w) - 1);
      __m512 r[16];
      for (int i = 0; i < 16; ++i) r[i] = i < mr ? _mm512_maskz_loadu_ps(cols, src + i * rs + p0) : _mm512_setzero_ps();
      transpose16(r);
      for (int q = 0; q < w; ++q) _mm512_mask_storeu_ps(dst + (p0 + q) * mr, rows, r[q]);
    }
    return;
  }
  for (int p = 0; p < kc; ++p)
    for (int i = 0; i < mr; ++i) dst[p * mr + i] = src[i * rs + p * cs];
}

template <class B>
void gemm(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
          uint64_t ldc, bool acc, float* work) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    if (!acc)
      for (int i = 0; i < m; ++i) std::memset(c + i * ldc, 0, sizeof(float) * n);
    return;
  }
  const int blocks = (m + kMr - 1) / kMr;
  static_assert(kMr <= kGemmMaxRows && kKc == kGemmDepth && kNr <= kGemmMaxCols);
  float* apack = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(work) + 63) & ~uintptr_t{63});
  float* bpack = apack + static_cast<uint64_t>(blocks) * kMr * kKc;
  for (int k0 = 0; k0 < k; k0 += kKc) {
    const int kc = k - k0 < kKc ? k - k0 : kKc;
    for (int blk = 0; blk < blocks; ++blk) {
      const int i0 = blk * kMr, mr = m - i0 < kMr ? m - i0 : kMr;
      pack_a(a + i0 * rs + static_cast<uint64_t>(k0) * cs, rs, cs, mr, kc,
             apack + static_cast<uint64_t>(blk) * kMr * kKc);
    }
    for (int n0 = 0; n0 < n; n0 += kNr) {
      const int nr = n - n0;
      const __mmask16 m0 = nr >= 16 ? 0xffff : static_cast<__mmask16>((1u << nr) - 1);
      const __mmask16 m1 = nr >= 32 ? 0xffff : nr <= 16 ? 0 : static_cast<__mmask16>((1u << (nr - 16)) - 1);
      const B* bsrc = b + static_cast<uint64_t>(k0) * ldb + n0;
      for (int p = 0; p < kc; ++p) widen_row(bsrc + p * ldb, bpack + p * kNr, m0, m1);
      for (int blk = 0; blk < blocks; ++blk) {
        const int i0 = blk * kMr, mr = m - i0 < kMr ? m - i0 : kMr;
        kTiles[mr](kc, apack + static_cast<uint64_t>(blk) * kMr * kKc, bpack, c + i0 * ldc + n0, ldc,
                   acc || k0 > 0, m0, m1);
      }
    }
  }
}

}  // namespace

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

}  // namespace qbt::support::avx512
