/*
 * Defines the portable array conversions as element loops over the bit-exact scalar helpers, and
 * the public entry points, which hand their arguments to QBT_TIER_CALL under the function's own
 * name.
 */
#include "support/f16.hpp"
#include "support/isa.hpp"
#include "support/tiers.hpp"

namespace qbt::support {

namespace portable {

void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n) {
  // Each element goes through the scalar routine, so the results equal round_f16 exactly.
  for (uint64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}

void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) dst[i] = f32_to_f16(src[i]);
}

}  // namespace portable

void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n) {
  QBT_TIER_CALL(f16_to_f32_array, src, dst, n);
}

void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n) {
  QBT_TIER_CALL(f32_to_f16_array, src, dst, n);
}

}  // namespace qbt::support
