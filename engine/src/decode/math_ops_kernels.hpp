#pragma once
// The per-tier kernel table of the decoder's arithmetic. Kept apart from
// math_ops.hpp so the AVX2 and AVX-512 translation units see no inline code
// that a baseline file could end up sharing.
#include <cstddef>
#include <cstdint>

namespace qbt::decode {

namespace detail {

// One instruction-set tier's kernels; each computes every output exactly as
// its single-row form would.
struct MathKernels {
  void (*matvec_rows)(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias, float* y,
                      std::size_t first, std::size_t last);
  float (*dot)(const float* a, const float* b, std::size_t n);
  // out[j] = sum over s < count of w[s] * rows[s * stride + j], for j < n,
  // from zero in increasing s.
  void (*weighted_sum)(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                       std::size_t n);
  void (*widen)(const std::uint16_t* in, float* out, std::size_t n);
  const char* name;
};

const MathKernels& portable_kernels();
#if defined(__x86_64__)
const MathKernels& avx2_kernels();
const MathKernels& avx512_kernels();
#endif

}  // namespace detail

}  // namespace qbt::decode
