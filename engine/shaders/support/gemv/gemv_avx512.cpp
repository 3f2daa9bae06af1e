// Four rows per pass, 32 columns per step: eight independent FMA chains, and
// each 16-float load of x serves four rows. Tails use masked loads.
#include <immintrin.h>

#include "support/gemv/gemv.hpp"

namespace qbt::shaders::gemv::avx512 {

namespace {

// Converts 16 consecutive f16 values, 32 unaligned bytes, to 16 floats.
inline __m512 load_h(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
// The masked form reads only the lanes set in m and zeroes the rest, so a tail never reads past
// the row's last column.
inline __m512 load_h(const uint16_t* p, __mmask16 m) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p)); }
// GCC 12's _mm512_reduce_add_ps trips its own uninitialised-value warning.
inline float hsum(__m512 v) {
  __m256 h = _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
// Sets the low n bits; meant for n from 1 to 16, where n = 16 gives 0xffff.
inline __mmask16 tail_mask(uint64_t n) { return static_cast<__mmask16>((1u << n) - 1); }

template <int R>
void dot_block(const uint16_t* w, uint64_t ldw, uint64_t k, const float* x, float* out) {
  __m512 a[R], b[R];
  for (int r = 0; r < R; ++r) a[r] = b[r] = _mm512_setzero_ps();
  uint64_t i = 0;
  // b only collects the second 16 columns of each full 32-column step; tail steps add into a
  // alone, and the two are summed per row at the end.
  for (; i + 32 <= k; i += 32) {
    const __m512 x0 = _mm512_loadu_ps(x + i);
    const __m512 x1 = _mm512_loadu_ps(x + i + 16);
    for (int r = 0; r < R; ++r) {
      a[r] = _mm512_fmadd_ps(load_h(w + r * ldw + i), x0, a[r]);
      b[r] = _mm512_fmadd_ps(load_h(w + r * ldw + i + 16), x1, b[r]);
    }
  }
  // Tail columns go in masked 16-wide steps: k = 40 leaves i = 32, then one step with n = 8 and
  // mask 0xff.
  for (; i < k; i += 16) {
    const uint64_t n = k - i < 16 ? k - i : 16;
    const __mmask16 m = tail_mask(n);
    const __m512 x0 = _mm512_maskz_loadu_ps(m, x + i);
    for (int r = 0; r < R; ++r) a[r] = _mm512_fmadd_ps(load_h(w + r * ldw + i, m), x0, a[r]);
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(_mm512_add_ps(a[r], b[r]));
}

}  // namespace

void dot_rows_f16(const uint16_t* w, uint64_t ldw, uint64_t rows, uint64_t k, const float* x, float* out) {
  uint64_t r = 0;
  for (; r + 4 <= rows; r += 4) dot_block<4>(w + r * ldw, ldw, k, x, out + r);
  for (; r < rows; ++r) dot_block<1>(w + r * ldw, ldw, k, x, out + r);
}

void weighted_rows_f16(const float* p, const uint16_t* v, uint64_t ldv, uint64_t rows, uint64_t n, float* out) {
  // Works in chunks of 64 columns, four 16-lane vectors each; only the last chunk can be narrower
  // than 64.
  for (uint64_t j0 = 0; j0 < n; j0 += 64) {
    const uint64_t width = n - j0 < 64 ? n - j0 : 64;
    __mmask16 m[4];
    for (int q = 0; q < 4; ++q) {
      const uint64_t lo = uint64_t(q) * 16;
      // Mask of vector q for a chunk of this width: width = 40 gives 0xffff, 0xffff, 0xff and 0,
      // and a zero mask skips that vector's loads, FMAs and store.
      m[q] = width <= lo ? 0 : width - lo >= 16 ? 0xffff : tail_mask(width - lo);
    }
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (uint64_t r = 0; r < rows; ++r) {
      const __m512 pr = _mm512_set1_ps(p[r]);
      const uint16_t* vr = v + r * ldv + j0;
      for (int q = 0; q < 4; ++q)
        if (m[q]) acc[q] = _mm512_fmadd_ps(pr, load_h(vr + q * 16, m[q]), acc[q]);
    }
    // Masked stores write only columns below n, and each chunk's sums start from zero, so out
    // needs no clearing pass.
    for (int q = 0; q < 4; ++q)
      if (m[q]) _mm512_mask_storeu_ps(out + j0 + q * 16, m[q], acc[q]);
  }
}

#include "support/gemv/exp_impl.inc"

}  // namespace qbt::shaders::gemv::avx512
