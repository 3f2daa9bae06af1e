#pragma once
// Small dense products for kernels that batch their threadgroups' work:
// C[i][j] = (acc ? C[i][j] : 0) + sum over p of A(i, p) * B[p][j], with
// A(i, p) = a[i * a_rs + p * a_cs] in f32 (so A may be read transposed), C f32
// with rows ldc apart, and B (weights, outputs contiguous, rows ldb apart)
// either f16 widened on the fly or f32. Each tier's register tile of the
// GEMM family (support/gemm/) computes them: 14 x 32 on AVX-512, 6 x 16 on
// AVX2, 4 x 16 elsewhere. `work` holds gemm_work_floats(m) floats of the
// caller's scratch, where the operands are packed.
#include <cstdint>

namespace qbt::support {

// The packing geometry every tier stays within.
inline constexpr int kGemmMaxRows = 16;
inline constexpr int kGemmDepth = 256;
inline constexpr int kGemmMaxCols = 32;

inline constexpr uint64_t gemm_work_floats(uint64_t m) {
  return (m + kGemmMaxRows) * kGemmDepth + kGemmDepth * kGemmMaxCols + 16;
}

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t a_rs, uint64_t a_cs, const uint16_t* b,
                    uint64_t ldb, float* c, uint64_t ldc, bool acc, float* work);
void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t a_rs, uint64_t a_cs, const float* b,
                    uint64_t ldb, float* c, uint64_t ldc, bool acc, float* work);

}  // namespace qbt::support
