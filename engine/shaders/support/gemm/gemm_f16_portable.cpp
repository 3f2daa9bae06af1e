// Portable tier of the GEMM family: plain loops the compiler may vectorise for
// the baseline instruction set. Also the home of the tier choice.
#include <cstring>

#include "support/gemm/gemm_driver.hpp"
#include "support/tiers.hpp"

namespace qbt::shaders::gemm {
namespace {

// Scalar tile of 4 rows by 16 columns, using the same packed layouts as the vector tiers: A as a[k
// * MR + r], B as b[k * NR + j].
struct Portable {
  static constexpr uint32_t MR = 4, NR = 16;

  static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width, uint32_t k0, uint32_t kc,
                       float* dst) {
    // Same k-major panel as the vector tiers; rows from `rows` up to `width` are zero.
    for (uint32_t k = 0; k < kc; ++k)
      for (uint32_t r = 0; r < width; ++r)
        dst[size_t(k) * width + r] = r < rows ? f16_to_f32(src[size_t(r) * ld + k0 + k]) : 0.0f;
  }

  static void micro(uint32_t rows, uint32_t cols, size_t kc, const float* a, const float* b, float* c, size_t ldc,
                    bool add) {
    // Always the full MR × NR, even for a partial tile; entries outside rows × cols start at zero
    // and are never stored.
    float acc[MR][NR];
    for (uint32_t r = 0; r < MR; ++r)
      for (uint32_t j = 0; j < NR; ++j) acc[r][j] = add && r < rows && j < cols ? c[r * ldc + j] : 0.0f;
    // Every k step touches all MR rows and NR columns; entries outside rows × cols only feed
    // accumulators that are dropped.
    for (size_t k = 0; k < kc; ++k)
      for (uint32_t r = 0; r < MR; ++r) {
        const float av = a[k * MR + r];
        for (uint32_t j = 0; j < NR; ++j) acc[r][j] += av * b[k * NR + j];
      }
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t j = 0; j < cols; ++j) c[r * ldc + j] = acc[r][j];
  }

  // Always strided element access; there is no contiguous fast path here.
  static void pack_f32(const float* src, uint64_t rs, uint64_t cs, uint32_t rows, uint32_t kc, float* dst) {
    pack_f32_strided<MR>(src, rs, cs, rows, kc, dst);
  }
  static void widen(const uint16_t* src, float* dst, uint32_t cols) {
    // Pads the 16-float B row with zeros past cols.
    for (uint32_t j = 0; j < NR; ++j) dst[j] = j < cols ? f16_to_f32(src[j]) : 0.0f;
  }
  static void widen(const float* src, float* dst, uint32_t cols) {
    for (uint32_t j = 0; j < NR; ++j) dst[j] = j < cols ? src[j] : 0.0f;
  }

  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  static void f2h(const float* src, uint16_t* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
  }
};

}  // namespace

void run_portable(const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch, size_t len) {
  run_tiles<Portable>(p, t, first, last, scratch, len);
}

// Only x86-64 builds can reach the avx512 and avx2 tiers; any other tier, or any tier on another
// platform, falls through to the portable loops.
void run(Tier tier, const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch,
         size_t scratch_len) {
#if defined(__x86_64__)
  if (tier == Tier::avx512) return run_avx512(p, t, first, last, scratch, scratch_len);
  if (tier == Tier::avx2) return run_avx2(p, t, first, last, scratch, scratch_len);
#else
  (void)tier;
#endif
  run_portable(p, t, first, last, scratch, scratch_len);
}

}  // namespace qbt::shaders::gemm

QBT_GEMM_DENSE_ENTRIES(portable, Portable)

namespace qbt::support {

void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  QBT_TIER_CALL(gemm_f32a_f16b, m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb,
                    float* c, uint64_t ldc, bool acc, float* work) {
  QBT_TIER_CALL(gemm_f32a_f32b, m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);
}

}  // namespace qbt::support
