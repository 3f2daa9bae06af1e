// 6 x 16 register tile: 12 accumulators, two B vectors and the broadcast.
// Columns past the last full 16 are done one at a time.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "support/f16.hpp"

namespace qbt::support::avx2 {

namespace {

constexpr int kMr = 6;
constexpr int kNr = 16;

inline __m256 load_b(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 load_b(const float* p) { return _mm256_loadu_ps(p); }
inline float widen(uint16_t v) { return f16_to_f32(v); }
inline float widen(float v) { return v; }

template <int MR, class B>
void tile(int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c, uint64_t ldc,
          bool acc) {
  __m256 c0[MR], c1[MR];
  for (int i = 0; i < MR; ++i) {
    c0[i] = acc ? _mm256_loadu_ps(c + i * ldc) : _mm256_setzero_ps();
    c1[i] = acc ? _mm256_loadu_ps(c + i * ldc + 8) : _mm256_setzero_ps();
  }
  const float* ap = a;
  for (int p = 0; p < k; ++p, ap += cs) {
    const B* bp = b + static_cast<uint64_t>(p) * ldb;
    __m256 b0 = load_b(bp);
    __m256 b1 = load_b(bp + 8);
    for (int i = 0; i < MR; ++i) {
      __m256 av = _mm256_broadcast_ss(ap + i * rs);
      c0[i] = _mm256_fmadd_ps(av, b0, c0[i]);
      c1[i] = _mm256_fmadd_ps(av, b1, c1[i]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    _mm256_storeu_ps(c + i * ldc, c0[i]);
    _mm256_storeu_ps(c + i * ldc + 8, c1[i]);
  }
}

template <class B>
using TileFn = void (*)(int, const float*, uint64_t, uint64_t, const B*, uint64_t, float*, uint64_t, bool);

template <class B, int... I>
TileFn<B> tile_for(int mr, std::integer_sequence<int, I...>) {
  static constexpr TileFn<B> fns[] = {tile<I + 1, B>...};
  return fns[mr - 1];
}

template <class B>
void gemm(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
          uint64_t ldc, bool acc) {
  int n_full = n - n % kNr;
  int m_full = m - m % kMr;
  for (int n0 = 0; n0 < n_full; n0 += kNr) {
    for (int i = 0; i < m_full; i += kMr)
      tile<kMr, B>(k, a + i * rs, rs, cs, b + n0, ldb, c + i * ldc + n0, ldc, acc);
    if (m_full < m)
      tile_for<B>(m - m_full, std::make_integer_sequence<int, kMr>())(k, a + m_full * rs, rs, cs, b + n0, ldb,
                                                                       c + m_full * ldc + n0, ldc, acc);
  }
  for (int j = n_full; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      float s = 0;
      for (int p = 0; p < k; ++p) s += a[i * rs + p * cs] * widen(b[static_cast<uint64_t>(p) * ldb + j]);
      c[i * ldc + j] = acc ? c[i * ldc + j] + s : s;
    }
  }
}

}  // namespace

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc);
}

void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc);
}

}  // namespace qbt::support::avx2
