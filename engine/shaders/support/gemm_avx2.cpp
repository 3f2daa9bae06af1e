// 6 x 16 register tile: 12 accumulators, two B vectors and the broadcast. The
// operands are packed as in the AVX-512 tier: 6-row A panels per 256-deep
// slice, B widened once per slice into a 16-column f32 panel.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "support/f16.hpp"
#include "support/gemm.hpp"

namespace qbt::support::avx2 {

namespace {

// K is processed in slices of kKc, so one packed B panel of kKc × kNr floats is reused by every A
// panel of kMr rows.
constexpr int kMr = 6;
constexpr int kNr = 16;
constexpr int kKc = 256;

// Expands its argument once per row 0–5, so each row gets its own named accumulators.
#define QBT_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)

// Full 16-column tiles; the last partial panel goes through a copy.
template <int MR>
void tile(int kc, const float* ap, const float* bp, float* c, uint64_t ldc, bool acc) {
#define QBT_DECL(i) __m256 c##i##a = _mm256_setzero_ps(), c##i##b = _mm256_setzero_ps();
  QBT_ROWS(QBT_DECL)
#undef QBT_DECL
  if (acc) {
// if constexpr drops rows at or past MR, so tile<3> reads and writes only three rows of C.
#define QBT_LOAD(i)                                     \
  if constexpr (MR > i) {                               \
    c##i##a = _mm256_loadu_ps(c + (i) * ldc);           \
    c##i##b = _mm256_loadu_ps(c + (i) * ldc + 8);       \
  }
    QBT_ROWS(QBT_LOAD)
#undef QBT_LOAD
  }
  for (int p = 0; p < kc; ++p, ap += MR, bp += kNr) {
    // Aligned loads: bpack lies blocks × 6 × 256 floats past a 64-byte boundary, a multiple of 64
    // bytes, and each packed row is 64 bytes.
    __m256 b0 = _mm256_load_ps(bp);
    __m256 b1 = _mm256_load_ps(bp + 8);
#define QBT_STEP(i)                                     \
  if constexpr (MR > i) {                               \
    __m256 av = _mm256_broadcast_ss(ap + i);            \
    c##i##a = _mm256_fmadd_ps(av, b0, c##i##a);         \
    c##i##b = _mm256_fmadd_ps(av, b1, c##i##b);         \
  }
    QBT_ROWS(QBT_STEP)
#undef QBT_STEP
  }
// All 16 columns are stored; gemm routes partial panels through edge.
#define QBT_STORE(i)                                 \
  if constexpr (MR > i) {                            \
    _mm256_storeu_ps(c + (i) * ldc, c##i##a);        \
    _mm256_storeu_ps(c + (i) * ldc + 8, c##i##b);    \
  }
  QBT_ROWS(QBT_STORE)
#undef QBT_STORE
}
#undef QBT_ROWS

using TileFn = void (*)(int, const float*, const float*, float*, uint64_t, bool);
// Indexed by a block's row count 1–6; entry 0 is never used, since m > 0 gives each block at least
// one row.
constexpr TileFn kTiles[kMr + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// Full panels convert 16 values at once, partial ones are zero-padded; both write 64-byte-aligned
// bpack rows.
inline void widen_row(const uint16_t* src, float* dst, int nr) {
  if (nr == kNr) {
    _mm256_store_ps(dst, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
    _mm256_store_ps(dst + 8, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8))));
    return;
  }
  for (int j = 0; j < kNr; ++j) dst[j] = j < nr ? f16_to_f32(src[j]) : 0.0f;
}
inline void widen_row(const float* src, float* dst, int nr) {
  for (int j = 0; j < kNr; ++j) dst[j] = j < nr ? src[j] : 0.0f;
}

template <class B>
void gemm(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
          uint64_t ldc, bool acc, float* work) {
  if (m <= 0 || n <= 0) return;
  // With no depth the product is zero: C is cleared unless acc, in which case it is left as is.
  if (k <= 0) {
    if (!acc)
      for (int i = 0; i < m; ++i) std::memset(c + i * ldc, 0, sizeof(float) * n);
    return;
  }
  static_assert(kMr <= kGemmMaxRows && kKc == kGemmDepth && kNr <= kGemmMaxCols);
  // E.g. m = 13 gives three blocks of 6, 6 and 1 rows.
  const int blocks = (m + kMr - 1) / kMr;
  // Rounds work up to the next 64-byte boundary; each A block takes kMr × kKc floats whatever its
  // row count, and bpack follows them.
  float* apack = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(work) + 63) & ~uintptr_t{63});
  float* bpack = apack + static_cast<uint64_t>(blocks) * kMr * kKc;
  alignas(32) float edge[kMr * kNr];
  for (int k0 = 0; k0 < k; k0 += kKc) {
    // E.g. k = 600 gives slices of 256, 256 and 88.
    const int kc = k - k0 < kKc ? k - k0 : kKc;
    for (int blk = 0; blk < blocks; ++blk) {
      const int i0 = blk * kMr, mr = m - i0 < kMr ? m - i0 : kMr;
      float* dst = apack + static_cast<uint64_t>(blk) * kMr * kKc;
      const float* src = a + i0 * rs + static_cast<uint64_t>(k0) * cs;
      // The panel stride is mr, the same MR that tile<mr> advances by per step.
      for (int p = 0; p < kc; ++p)
        for (int i = 0; i < mr; ++i) dst[p * mr + i] = src[i * rs + p * cs];
    }
    // Slices after the first add onto the partial sums already in C.
    const bool accumulate = acc || k0 > 0;
    for (int n0 = 0; n0 < n; n0 += kNr) {
      const int nr = n - n0 < kNr ? n - n0 : kNr;
      const B* bsrc = b + static_cast<uint64_t>(k0) * ldb + n0;
      // B is widened once per slice and column panel, then reused by every A block.
      for (int p = 0; p < kc; ++p) widen_row(bsrc + p * ldb, bpack + p * kNr, nr);
      for (int blk = 0; blk < blocks; ++blk) {
        const int i0 = blk * kMr, mr = m - i0 < kMr ? m - i0 : kMr;
        const float* ap = apack + static_cast<uint64_t>(blk) * kMr * kKc;
        float* cp = c + i0 * ldc + n0;
        if (nr == kNr) {
          kTiles[mr](kc, ap, bpack, cp, ldc, accumulate);
          continue;
        }
        // Padding columns, and all columns when not accumulating, start at zero; the tile then
        // adds onto edge, and only nr columns are copied back.
        for (int i = 0; i < mr; ++i)
          for (int j = 0; j < kNr; ++j) edge[i * kNr + j] = accumulate && j < nr ? cp[i * ldc + j] : 0.0f;
        kTiles[mr](kc, ap, bpack, edge, kNr, true);
        for (int i = 0; i < mr; ++i) std::memcpy(cp + i * ldc, edge + i * kNr, sizeof(float) * nr);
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

}  // namespace qbt::support::avx2
