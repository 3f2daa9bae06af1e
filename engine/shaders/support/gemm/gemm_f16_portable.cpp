// Portable tier of the GEMM family: plain loops the compiler may vectorise for
// the baseline instruction set. Also the home of the tier choice.
#include <cstring>

#include "support/gemm/gemm_driver.hpp"

namespace qbt::shaders::gemm {
namespace {

struct Portable {
  static constexpr uint32_t MR = 4, NR = 16;

  static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width, uint32_t k0, uint32_t kc,
                       float* dst) {
    for (uint32_t k = 0; k < kc; ++k)
      for (uint32_t r = 0; r < width; ++r)
        dst[size_t(k) * width + r] = r < rows ? f16_to_f32(src[size_t(r) * ld + k0 + k]) : 0.0f;
  }

  static void micro(uint32_t rows, size_t kc, const float* a, const float* b, float* c, size_t ldc, bool add) {
    float acc[MR][NR] = {};
    for (size_t k = 0; k < kc; ++k)
      for (uint32_t r = 0; r < MR; ++r) {
        const float av = a[k * MR + r];
        for (uint32_t j = 0; j < NR; ++j) acc[r][j] += av * b[k * NR + j];
      }
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t j = 0; j < NR; ++j) c[r * ldc + j] = add ? c[r * ldc + j] + acc[r][j] : acc[r][j];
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
