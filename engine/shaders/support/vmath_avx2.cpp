#include <cstring>

#include "support/tiers.hpp"
#include "support/vmath.hpp"

namespace qbt::support::avx2 {
#include "support/vmath_impl.inc"
}  // namespace qbt::support::avx2
