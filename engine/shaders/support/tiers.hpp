/*
 * Declares the same support routines in one namespace per tier and provides QBT_TIER_CALL, which
 * forwards a call to the variant of the tier that active_isa reports.
 */
#pragma once
// Declarations of every tier's variant of the support routines, and the call
// that picks the active tier. Each variant lives in a file compiled with its
// tier's flags: f16_convert_avx512.cpp defines qbt::support::avx512::...
#include <cstdint>

#include "support/isa.hpp"

// One list expanded in every tier namespace keeps the variants' signatures identical, which
// QBT_TIER_CALL relies on to pass the same arguments to any of them.
#define QBT_SUPPORT_TIER_DECLS                                                        \
  void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n);                 \
  void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n);                 \
  void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t a_rs, uint64_t a_cs,             \
                      const uint16_t* b, uint64_t ldb, float* c, uint64_t ldc, bool acc, float* work); \
  void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t a_rs, uint64_t a_cs,             \
                      const float* b, uint64_t ldb, float* c, uint64_t ldc, bool acc, float* work);

namespace qbt::support {
namespace portable {
QBT_SUPPORT_TIER_DECLS
}
#if defined(__x86_64__)
namespace avx2 {
QBT_SUPPORT_TIER_DECLS
}
namespace avx512 {
QBT_SUPPORT_TIER_DECLS
}
#endif
}  // namespace qbt::support

#if defined(__x86_64__)
// Names are fully qualified so the macro works from any namespace; it returns the callee's result,
// so it belongs in a function whose whole body is this call.
#define QBT_TIER_CALL(fn, ...)                                                      \
  do {                                                                              \
    switch (::qbt::support::active_isa()) {                                         \
      case ::qbt::support::Isa::avx512: return ::qbt::support::avx512::fn(__VA_ARGS__); \
      case ::qbt::support::Isa::avx2: return ::qbt::support::avx2::fn(__VA_ARGS__);     \
      default: return ::qbt::support::portable::fn(__VA_ARGS__);                    \
    }                                                                               \
  } while (0)
#else
// Off x86-64 only the portable variants are declared, so every call goes to them.
#define QBT_TIER_CALL(fn, ...) return ::qbt::support::portable::fn(__VA_ARGS__)
#endif
