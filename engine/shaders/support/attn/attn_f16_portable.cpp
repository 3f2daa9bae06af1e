// Portable tier of the flash-attention family, and the tier choice.
#include "support/attn/attn_driver.hpp"

namespace qbt::shaders::attn {

// Always runs the Generic instantiation of attend_impl, so it needs no special instructions; kb
// and ke arrive as the caller's key_begin and key_end.
void attend_portable(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t kb, uint32_t ke, State& st,
                     float* scratch) {
  attend_impl<Generic>(p, col0, q0, nq, kb, ke, st, scratch);
}

// Only x86-64 builds consider the AVX-512 and AVX2 tiers; any other tier value, and every tier on
// other targets, takes the portable path. Nothing here checks the tier against the running CPU.
void attend(Tier tier, const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t key_begin,
            uint32_t key_end, State& st, float* scratch) {
#if defined(__x86_64__)
  if (tier == Tier::avx512) return attend_avx512(p, col0, q0, nq, key_begin, key_end, st, scratch);
  if (tier == Tier::avx2) return attend_avx2(p, col0, q0, nq, key_begin, key_end, st, scratch);
#else
  (void)tier;
#endif
  attend_portable(p, col0, q0, nq, key_begin, key_end, st, scratch);
}

}  // namespace qbt::shaders::attn
