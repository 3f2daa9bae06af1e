// AVX2 + FMA + F16C kernels of the CPU decoder.
#include "decode/math_ops_kernels.hpp"

#include <immintrin.h>

namespace qbt::decode::detail {

namespace {

// Folds the upper 128 bits onto the lower, then the high pair onto the low pair, then odd lanes
// onto even. The fold order is fixed.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Widens one f16 value through F16C.
inline float half_to_float(std::uint16_t h) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h))); }

// Loads eight f16 values unaligned and widens them to one f32 vector.
inline __m256 load_half8(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// R rows at once share each load of x; every row goes through exactly the
// instructions it would alone, so grouping never changes a result.
template <int R>
inline void rows_dot(const std::uint16_t* w, std::size_t cols, const float* x, float* out) {
  // In each 16-column block, columns k to k+7 go to acc0 and k+8 to k+15 go to acc1. One further
  // 8-column block goes to acc0, and fewer than eight columns are left for scalar code after the
  // horizontal sum. With cols = 45: two blocks, one 8-block, then 5 scalar columns.
  __m256 acc0[R], acc1[R];
  for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 16 <= cols; k += 16) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    const __m256 x1 = _mm256_loadu_ps(x + k + 8);
    for (int r = 0; r < R; ++r) {
      acc0[r] = _mm256_fmadd_ps(load_half8(w + r * cols + k), x0, acc0[r]);
      acc1[r] = _mm256_fmadd_ps(load_half8(w + r * cols + k + 8), x1, acc1[r]);
    }
  }
  if (k + 8 <= cols) {
    const __m256 x0 = _mm256_loadu_ps(x + k);
    for (int r = 0; r < R; ++r) acc0[r] = _mm256_fmadd_ps(load_half8(w + r * cols + k), x0, acc0[r]);
    k += 8;
  }
  for (int r = 0; r < R; ++r) {
    float s = hsum(_mm256_add_ps(acc0[r], acc1[r]));
    for (std::size_t j = k; j < cols; ++j) s += half_to_float(w[r * cols + j]) * x[j];
    out[r] = s;
  }
}

// Rows go four at a time, then singly, so first = 0 and last = 10 handles rows 0 to 7 in fours and
// 8 and 9 alone. The bias goes on in a second pass over finished rows.
void matvec_rows(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias, float* y,
                 std::size_t first, std::size_t last) {
  std::size_t r = first;
  float out[4];
  for (; r + 4 <= last; r += 4) {
    rows_dot<4>(w + r * cols, cols, x, out);
    for (int i = 0; i < 4; ++i) y[r + i] = out[i];
  }
  for (; r < last; ++r) {
    rows_dot<1>(w + r * cols, cols, x, out);
    y[r] = out[0];
  }
  if (bias)
    for (std::size_t i = first; i < last; ++i) y[i] += half_to_float(bias[i]);
}

// Unlike rows_dot, there is no extra 8-column step, so up to 15 columns fall to the scalar tail.
float dot(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), acc1);
  }
  float s = hsum(_mm256_add_ps(acc0, acc1));
  for (; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Works on eight output columns per vector, summing over s in increasing order. Leftover columns
// take a scalar loop.
void weighted_sum(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                  std::size_t n) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t s = 0; s < count; ++s)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(w[s]), _mm256_loadu_ps(rows + s * stride + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < n; ++j) {
    float acc = 0.0f;
    for (std::size_t s = 0; s < count; ++s) acc += w[s] * rows[s * stride + j];
    out[j] = acc;
  }
}

// Eight values per vector, with the rest converted one by one.
void widen(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, load_half8(in + k));
  for (; k < n; ++k) out[k] = half_to_float(in[k]);
}

}  // namespace

const MathKernels& avx2_kernels() {
  static const MathKernels k{matvec_rows, dot, weighted_sum, widen, "avx2"};
  return k;
}

}  // namespace qbt::decode::detail
