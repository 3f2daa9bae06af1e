// The products inside the batched kernels, tier by tier, against a double
// reference: odd shapes (row and column tails, depth past one packed slice),
// A read row-major and transposed, accumulation into C.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/f16.hpp"
#include "support/gemm.hpp"
#include "support/tiers.hpp"

namespace qbt::support {
namespace {

using GemmF16 = void (*)(int, int, int, const float*, uint64_t, uint64_t, const uint16_t*, uint64_t, float*, uint64_t,
                         bool, float*);

// One kernel variant: needs is the instruction set it requires at run time, and f16 multiplies f32
// A by f16 B.
struct Tier {
  const char* name;
  Isa needs;
  GemmF16 f16;
};

// The vector tiers are compiled only on x86-64; the test, not this list, skips tiers the CPU
// lacks.
std::vector<Tier> tiers() {
  std::vector<Tier> t = {{"portable", Isa::portable, portable::gemm_f32a_f16b}};
#if defined(__x86_64__)
  t.push_back({"avx2", Isa::avx2, avx2::gemm_f32a_f16b});
  t.push_back({"avx512", Isa::avx512, avx512::gemm_f32a_f16b});
#endif
  return t;
}

TEST(KernelGemm, EveryTierMatchesTheReference) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1, 1);
  struct Shape {
    int m, n, k;
    bool transposed_a, acc;
  } shapes[] = {{1, 1, 1, false, false},   {13, 17, 5, false, true},  {15, 33, 300, false, false},
                {29, 64, 513, true, true}, {94, 40, 64, true, false}, {3, 100, 0, false, false}};
  for (const Tier& tier : tiers()) {
    // Skips a tier whose required Isa ranks above the detected one, which relies on the
    // enumerators being declared in order of capability.
    if (static_cast<int>(detect_isa()) < static_cast<int>(tier.needs)) continue;
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << tier.name << " " << s.m << "x" << s.n << "x" << s.k);
      const uint64_t lda = s.k + 3, ldb = s.n + 5, ldc = s.n + 2;
      std::vector<float> a((s.transposed_a ? uint64_t(s.k) * (s.m + 3) : s.m * lda) + 1);
      for (auto& v : a) v = u(rng);
      std::vector<uint16_t> b(uint64_t(s.k) * ldb + 1);
      for (auto& v : b) v = f32_to_f16(u(rng));
      std::vector<float> c(uint64_t(s.m) * ldc, 0.5f);
      const std::vector<float> c0 = c;
      // A transposed A is stored with m+3 floats per column, giving row stride 1 and column stride
      // m+3; otherwise the row stride is lda and the column stride 1.
      uint64_t rs = s.transposed_a ? 1 : lda, cs = s.transposed_a ? s.m + 3 : 1;
      std::vector<float> work(gemm_work_floats(s.m));
      tier.f16(s.m, s.n, s.k, a.data(), rs, cs, b.data(), ldb, c.data(), ldc, s.acc, work.data());
      for (int i = 0; i < s.m; ++i)
        for (uint64_t j = 0; j < ldc; ++j) {
          // Columns n to ldc-1 are padding that must still hold the starting 0.5, so any write
          // past a row's end fails here.
          if (j >= uint64_t(s.n)) {
            ASSERT_EQ(c[i * ldc + j], c0[i * ldc + j]) << "wrote past the row's end";
            continue;
          }
          // With k=0 the expected value is only this start: zero without accumulation, as in the
          // 3x100x0 shape, where C must be cleared.
          double want = s.acc ? c0[i * ldc + j] : 0.0;
          for (int p = 0; p < s.k; ++p) want += double(a[i * rs + p * cs]) * f16_to_f32(b[p * ldb + j]);
          // The tolerance grows with sqrt(k): for k=513 it is 1e-4 * (1 + 22.6), about 2.4e-3.
          ASSERT_NEAR(c[i * ldc + j], want, 1e-4 * (1 + std::sqrt(double(s.k)))) << i << "," << j;
        }
    }
  }
}

}  // namespace
}  // namespace qbt::support
