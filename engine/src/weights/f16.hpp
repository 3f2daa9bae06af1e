#pragma once
// IEEE 754 half precision <-> single precision, bit-exact and portable.
// Weights are stored as raw 16-bit patterns; these are the only two places
// the engine's host code turns them into numbers and back. Every half value
// (subnormals, infinities, NaN payloads) widens exactly; narrowing rounds to
// nearest, ties to even, and keeps NaN a NaN.
#include <bit>
#include <cstdint>

namespace qbt::weights {

constexpr float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) {  // infinity or NaN: payload moves to the top of the f32 mantissa
    return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  }
  if (exp != 0) {
    return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
  }
  if (mant == 0) return std::bit_cast<float>(sign);
  // Subnormal half: normalise it, since every one is a normal f32.
  uint32_t e = 113;
  while ((mant & 0x400u) == 0) {
    mant <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mant & 0x3FFu) << 13));
}

constexpr uint16_t f32_to_f16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t exp = (x >> 23) & 0xFFu;
  const uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) {
    if (mant == 0) return sign | 0x7C00u;
    // Keep the top payload bits and force the quiet bit so it stays a NaN.
    return static_cast<uint16_t>(sign | 0x7E00u | (mant >> 13));
  }
  const int32_t e = static_cast<int32_t>(exp) - 127 + 15;
  if (e >= 0x1F) return sign | 0x7C00u;  // beyond the largest half: infinity
  if (e <= 0) {
    // Result is subnormal or zero: shift the full significand (implicit bit
    // included) into place and round on the bits that fall off.
    if (e < -10) return sign;  // below half the smallest subnormal
    const uint32_t full = mant | 0x800000u;
    const uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);  // a carry lands in the exponent, as it should
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into infinity
  return static_cast<uint16_t>(sign | half);
}

}  // namespace qbt::weights
