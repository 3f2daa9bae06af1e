/*
 * Returns the VMath function table of the active tier. The portable table is built here from the
 * shared source, while the avx2 and avx512 tables come from vmath_avx2.cpp and vmath_avx512.cpp.
 */
#include "support/vmath.hpp"

#include <cstring>

#include "support/isa.hpp"
#include "support/tiers.hpp"

namespace qbt::support {

namespace portable {
#include "support/vmath_impl.inc"
}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {
extern const VMath kVMath;
}
namespace avx512 {
extern const VMath kVMath;
}
#endif

const VMath& vmath() {
#if defined(__x86_64__)
  switch (active_isa()) {
    case Isa::avx512: return avx512::kVMath;
    case Isa::avx2: return avx2::kVMath;
    default: break;
  }
#endif
  return portable::kVMath;
}

}  // namespace qbt::support
