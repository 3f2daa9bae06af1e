/*
 * Picks the instruction-set tier once per process. detect_isa reads the processor's features,
 * choose lets QBT_ISA lower that result, and active_isa caches it for every later call.
 */
#include "support/isa.hpp"

#include <cstdlib>
#include <cstring>

namespace qbt::support {

Isa detect_isa() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
    return Isa::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return Isa::avx2;
#endif
  return Isa::portable;
}

namespace {

Isa choose() {
  Isa isa = detect_isa();
  if (const char* want = std::getenv("QBT_ISA")) {
    Isa cap = isa;
    if (std::strcmp(want, "portable") == 0) cap = Isa::portable;
    else if (std::strcmp(want, "avx2") == 0) cap = Isa::avx2;
    // A cap is applied only when it is lower, so QBT_ISA never raises the tier; any other value
    // leaves the detected tier unchanged.
    if (static_cast<int>(cap) < static_cast<int>(isa)) isa = cap;
  }
  return isa;
}

}  // namespace

Isa active_isa() {
  // A function-local static, so choose runs on the first call only and the environment is read
  // once.
  static const Isa isa = choose();
  return isa;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::portable: return "portable";
  }
  return "portable";
}

}  // namespace qbt::support
