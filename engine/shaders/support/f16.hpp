#pragma once
// IEEE half precision <-> single precision, bit-exact (round to nearest even,
// subnormals, infinities and NaNs kept). Internal linkage on purpose: a copy
// compiled into an AVX-512 file must never be the one a portable caller gets.
#include <cstdint>
#include <cstring>

namespace qbt::support {

static inline float f16_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    float mag = static_cast<float>(man) * 5.9604644775390625e-8f;  // man * 2^-24, exact
    std::memcpy(&bits, &mag, 4);
    bits |= sign;
  } else if (exp == 31) {
    bits = sign | 0x7f800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112u) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

static inline uint16_t f32_to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u)  // infinity or NaN (NaN stays quiet NaN)
    return static_cast<uint16_t>(sign | 0x7c00u | (ax > 0x7f800000u ? 0x200u | ((ax >> 13) & 0x3ffu) : 0u));
  if (ax >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to infinity
  if (ax < 0x38800000u) {
    // Below the smallest normal half: adding 0.5 lets the FPU round the
    // mantissa to the half subnormal grid.
    float mag, t;
    std::memcpy(&mag, &ax, 4);
    t = mag + 0.5f;
    uint32_t tb;
    std::memcpy(&tb, &t, 4);
    return static_cast<uint16_t>(sign | (tb - 0x3f000000u));
  }
  uint32_t odd = (ax >> 13) & 1u;
  ax += 0xc8000fffu + odd;  // rebias the exponent and round to nearest even
  return static_cast<uint16_t>(sign | (ax >> 13));
}

// Rounds through half precision: the value an f16 store would keep.
static inline float round_f16(float f) { return f16_to_f32(f32_to_f16(f)); }

// Arrays, with the best conversion instructions of the active tier.
void f16_to_f32_array(const uint16_t* src, float* dst, uint64_t n);
void f32_to_f16_array(const float* src, uint16_t* dst, uint64_t n);

}  // namespace qbt::support
