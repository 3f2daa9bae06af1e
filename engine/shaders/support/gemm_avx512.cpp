// 14 x 32 register tile: 28 accumulators, two B vectors and the broadcast
// A value fill the 32 vector registers. Columns past the last full 32 use
// masked loads and stores.
#include <immintrin.h>

#include <cstdint>
#include <utility>

namespace qbt::support::avx512 {

namespace {

constexpr int kMr = 14;
constexpr int kNr = 32;

inline __m512 load_b(const uint16_t* p, __mmask16 m) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p)); }
inline __m512 load_b(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }

template <int MR, class B>
void tile(int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c, uint64_t ldc,
          bool acc, __mmask16 m0, __mmask16 m1) {
  __m512 c0[MR], c1[MR];
  for (int i = 0; i < MR; ++i) {
    if (acc) {
      c0[i] = _mm512_maskz_loadu_ps(m0, c + i * ldc);
      c1[i] = _mm512_maskz_loadu_ps(m1, c + i * ldc + 16);
    } else {
      c0[i] = _mm512_setzero_ps();
      c1[i] = _mm512_setzero_ps();
    }
  }
  const float* ap = a;
  for (int p = 0; p < k; ++p, ap += cs) {
    const B* bp = b + static_cast<uint64_t>(p) * ldb;
    __m512 b0 = load_b(bp, m0);
    __m512 b1 = load_b(bp + 16, m1);
    for (int i = 0; i < MR; ++i) {
      __m512 av = _mm512_set1_ps(ap[i * rs]);
      c0[i] = _mm512_fmadd_ps(av, b0, c0[i]);
      c1[i] = _mm512_fmadd_ps(av, b1, c1[i]);
    }
  }
  for (int i = 0; i < MR; ++i) {
    _mm512_mask_storeu_ps(c + i * ldc, m0, c0[i]);
    _mm512_mask_storeu_ps(c + i * ldc + 16, m1, c1[i]);
  }
}

template <class B>
using TileFn = void (*)(int, const float*, uint64_t, uint64_t, const B*, uint64_t, float*, uint64_t, bool,
                        __mmask16, __mmask16);

template <class B, int... I>
TileFn<B> tile_for(int mr, std::integer_sequence<int, I...>) {
  static constexpr TileFn<B> fns[] = {tile<I + 1, B>...};
  return fns[mr - 1];
}

template <class B>
void gemm(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
          uint64_t ldc, bool acc) {
  int m_full = m - m % kMr;
  for (int n0 = 0; n0 < n; n0 += kNr) {
    int nr = n - n0;
    __mmask16 m0 = nr >= 16 ? 0xffff : static_cast<__mmask16>((1u << nr) - 1);
    __mmask16 m1 = nr >= 32 ? 0xffff : nr <= 16 ? 0 : static_cast<__mmask16>((1u << (nr - 16)) - 1);
    for (int i = 0; i < m_full; i += kMr)
      tile<kMr, B>(k, a + i * rs, rs, cs, b + n0, ldb, c + i * ldc + n0, ldc, acc, m0, m1);
    if (m_full < m)
      tile_for<B>(m - m_full, std::make_integer_sequence<int, kMr>())(k, a + m_full * rs, rs, cs, b + n0, ldb,
                                                                       c + m_full * ldc + n0, ldc, acc, m0, m1);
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

}  // namespace qbt::support::avx512
