// AVX-512 (F, BW, VL, DQ) kernels of the CPU decoder.
#include "decode/math_ops_kernels.hpp"

#include <immintrin.h>

// GCC 12's own AVX-512 headers start some conversions and reductions from an
// undefined register on purpose, which its flow analysis then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qbt::decode::detail {

namespace {

// Gives all 16 lanes when left is at least 16, otherwise the low left bits, so left = 5 gives
// 0x1F.
inline __mmask16 tail_mask(std::size_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// R rows at once share each load of x; every row goes through exactly the
// instructions it would alone, so grouping never changes a result.
template <int R>
inline void rows_dot(const std::uint16_t* w, std::size_t cols, const float* x, float* out) {
  // 32-column blocks split across acc0 and acc1. Leftover columns go to acc0 in masked 16-column
  // steps, and the masked-off lanes load as zero and so add nothing. With cols = 40: one block,
  // then one step with 8 live lanes.
  __m512 acc0[R], acc1[R];
  for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
  std::size_t k = 0;
  for (; k + 32 <= cols; k += 32) {
    const __m512 x0 = _mm512_loadu_ps(x + k);
    const __m512 x1 = _mm512_loadu_ps(x + k + 16);
    for (int r = 0; r < R; ++r) {
      const std::uint16_t* row = w + r * cols + k;
      const __m512 w0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
      const __m512 w1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 16)));
      acc0[r] = _mm512_fmadd_ps(w0, x0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(w1, x1, acc1[r]);
    }
  }
  for (; k < cols; k += 16) {
    const __mmask16 m = tail_mask(cols - k);
    const __m512 xv = _mm512_maskz_loadu_ps(m, x + k);
    for (int r = 0; r < R; ++r) {
      const __m512 wv = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, w + r * cols + k));
      acc0[r] = _mm512_fmadd_ps(wv, xv, acc0[r]);
    }
  }
  // Both accumulators are added lane-wise, then reduced to one float.
  for (int r = 0; r < R; ++r) out[r] = _mm512_reduce_add_ps(_mm512_add_ps(acc0[r], acc1[r]));
}

// Rows go in pairs, then a last single row. The bias is added afterwards to the finished values.
void matvec_rows(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias, float* y,
                 std::size_t first, std::size_t last) {
  std::size_t r = first;
  float out[2];
  for (; r + 2 <= last; r += 2) {
    rows_dot<2>(w + r * cols, cols, x, out);
    y[r] = out[0];
    y[r + 1] = out[1];
  }
  for (; r < last; ++r) {
    rows_dot<1>(w + r * cols, cols, x, out);
    y[r] = out[0];
  }
  if (bias) {
    for (std::size_t i = first; i < last; ++i)
      y[i] += _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(bias[i])));
  }
}

// Same structure as rows_dot, with the masked steps also going into acc0.
float dot(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k), _mm512_loadu_ps(b + k), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(b + k + 16), acc1);
  }
  for (; k < n; k += 16) {
    const __mmask16 m = tail_mask(n - k);
    acc0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + k), _mm512_maskz_loadu_ps(m, b + k), acc0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

// The masked store writes only the n - j valid lanes, so nothing past out[n - 1] is touched.
void weighted_sum(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                  std::size_t n) {
  for (std::size_t j = 0; j < n; j += 16) {
    const __mmask16 m = tail_mask(n - j);
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t s = 0; s < count; ++s)
      acc = _mm512_fmadd_ps(_mm512_set1_ps(w[s]), _mm512_maskz_loadu_ps(m, rows + s * stride + j), acc);
    _mm512_mask_storeu_ps(out + j, m, acc);
  }
}

// Masked loads and stores handle the final partial group of 16 with no scalar loop.
void widen(const std::uint16_t* in, float* out, std::size_t n) {
  for (std::size_t k = 0; k < n; k += 16) {
    const __mmask16 m = tail_mask(n - k);
    _mm512_mask_storeu_ps(out + k, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, in + k)));
  }
}

}  // namespace

const MathKernels& avx512_kernels() {
  static const MathKernels k{matvec_rows, dot, weighted_sum, widen, "avx512"};
  return k;
}

}  // namespace qbt::decode::detail
