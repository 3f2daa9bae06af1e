#include "weights/q4.hpp"

#include "weights/f16.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace qbt::weights {

namespace {

uint8_t code_of(float v, float inverse) {
  const float q = std::round(v * inverse);  // halves away from zero
  if (std::isnan(q)) return 8;              // NaN inputs, and infinity times a zero inverse
  return static_cast<uint8_t>(std::clamp(q + 8.0f, 0.0f, 15.0f));
}

}  // namespace

std::expected<Q4Packed, std::string> quantize_q4(std::span<const uint8_t> f16, uint64_t n_rows, uint64_t n_cols) {
  uint64_t count = 0, bytes = 0;
  if (__builtin_mul_overflow(n_rows, n_cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &bytes) ||
      f16.size() != bytes) {
    return std::unexpected(std::string("f16 data size mismatch"));
  }
  if (n_cols % Q4_GROUP_SIZE != 0) {
    return std::unexpected(std::string("n_cols must be multiple of Q4_GROUP_SIZE"));
  }

  Q4Packed out;
  try {
    out.codes.assign(count / 2, 0);
    out.scales.assign(count / Q4_GROUP_SIZE * 2, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory packing 4-bit weights"));
  }

  const uint64_t groups = count / Q4_GROUP_SIZE;  // rows are whole groups, so groups never straddle rows
  const uint8_t* src = f16.data();
  for (uint64_t g = 0; g < groups; ++g) {
    float v[Q4_GROUP_SIZE];
    float m = 0.0f;
    for (uint64_t i = 0; i < Q4_GROUP_SIZE; ++i) {
      const uint8_t* p = src + 2 * (g * Q4_GROUP_SIZE + i);
      v[i] = f16_to_f32(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      const float a = std::fabs(v[i]);
      if (a > m) m = a;  // false for NaN, so a NaN never becomes the maximum
    }
    const float scale = m / 7.0f;
    const uint16_t scale_h = f32_to_f16(scale);
    out.scales[2 * g] = static_cast<uint8_t>(scale_h & 0xFF);
    out.scales[2 * g + 1] = static_cast<uint8_t>(scale_h >> 8);
    // From the single-precision scale, not its stored rounding.
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    uint8_t* dst = out.codes.data() + g * (Q4_GROUP_SIZE / 2);
    for (uint64_t k = 0; k < Q4_GROUP_SIZE / 2; ++k) {
      dst[k] = static_cast<uint8_t>(code_of(v[2 * k], inverse) | (code_of(v[2 * k + 1], inverse) << 4));
    }
  }
  return out;
}

}  // namespace qbt::weights
