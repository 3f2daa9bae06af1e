/*
 * Provides the portable products as a scalar blocked loop over 4-row by 16-column blocks of C,
 * plus public entry points that pass every argument, including the scratch pointer, to
 * QBT_TIER_CALL. The portable tier ignores the scratch: each block's sums live on the stack and B
 * is read in place, with f16 widened as it goes.
 */
#include "support/gemm.hpp"

#include "support/f16.hpp"
#include "support/tiers.hpp"

namespace qbt::support {

namespace portable {

namespace {

constexpr int kMr = 4;
constexpr int kNr = 16;

inline float widen(uint16_t v) { return f16_to_f32(v); }
inline float widen(float v) { return v; }

// For each 16-column strip, then each 4-row block, walks all of k once, widening one B row segment
// per p. Example: m = 6, n = 20 gives blocks of 4x16, 2x16, 4x4 and 2x4 in that order.
template <class B>
void gemm(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
          uint64_t ldc, bool acc) {
  for (int n0 = 0; n0 < n; n0 += kNr) {
    int nr = n - n0 < kNr ? n - n0 : kNr;
    for (int m0 = 0; m0 < m; m0 += kMr) {
      int mr = m - m0 < kMr ? m - m0 : kMr;
      float sum[kMr][kNr] = {};
      // Re-zeroed per block, so lanes past nr stay 0 while the inner loop runs all kNr lanes; only
      // nr lanes are ever loaded or stored.
      float row[kNr] = {};
      for (int p = 0; p < k; ++p) {
        const B* bp = b + static_cast<uint64_t>(p) * ldb + n0;
        for (int j = 0; j < nr; ++j) row[j] = widen(bp[j]);
        for (int i = 0; i < mr; ++i) {
          // A is addressed through both strides, so swapping rs and cs reads it transposed.
          float av = a[static_cast<uint64_t>(m0 + i) * rs + static_cast<uint64_t>(p) * cs];
          for (int j = 0; j < kNr; ++j) sum[i][j] += av * row[j];
        }
      }
      for (int i = 0; i < mr; ++i) {
        float* cr = c + static_cast<uint64_t>(m0 + i) * ldc + n0;
        // acc adds onto C's existing values; otherwise C is overwritten and needs no prior
        // zeroing. With k = 0 the sums stay 0, so C is cleared or left unchanged.
        for (int j = 0; j < nr; ++j) cr[j] = acc ? cr[j] + sum[i][j] : sum[i][j];
      }
    }
  }
}

}  // namespace

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float*) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc);
}

void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float*) {
  gemm(m, n, k, a, rs, cs, b, ldb, c, ldc, acc);
}

}  // namespace portable

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  // work is sized by the caller with gemm_work_floats(m).
  QBT_TIER_CALL(gemm_f32a_f16b, m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  QBT_TIER_CALL(gemm_f32a_f32b, m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

}  // namespace qbt::support
