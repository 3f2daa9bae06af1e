#include "weights/q4.hpp"

#include "weights/f16.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace qbt::weights {

namespace {

// Every half value widened once: packing a large model touches over half a
// billion values at start-up, and a table load beats decoding each one.
const float* half_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (uint32_t h = 0; h < 65536; ++h) t[h] = f16_to_f32(static_cast<uint16_t>(h));
    return t;
  }();
  return table.data();
}


constexpr uint64_t G = Q4_GROUP_SIZE;

// The two loops below are branch-free so that the compiler turns them into
// vector code (start-up packs over half a billion values for a large model).
// That needs comparisons that may not trap, which nothing here observes.
#define QBT_VECTOR_FRIENDLY __attribute__((optimize("no-trapping-math")))

QBT_VECTOR_FRIENDLY float group_max_abs(const float* v) {
  float lanes[8] = {};
  for (uint64_t j = 0; j < G; j += 8) {
    for (uint64_t l = 0; l < 8; ++l) {
      // a > m is false for NaN, so a NaN never becomes the maximum.
      const float a = std::fabs(v[j + l]);
      lanes[l] = a > lanes[l] ? a : lanes[l];
    }
  }
  float m = 0.0f;
  for (float l : lanes) m = l > m ? l : m;
  return m;
}

QBT_VECTOR_FRIENDLY void pack_group(const float* v, float inverse, uint8_t* dst) {
  uint8_t code[G];
  for (uint64_t i = 0; i < G; ++i) {
    float x = v[i] * inverse;
    x = x == x ? x : 0.0f;  // NaN, also infinity times a zero inverse, gives code 8
    x = x < -9.0f ? -9.0f : (x > 9.0f ? 9.0f : x);  // keeps the conversion defined
    // Round half away from zero: truncation and remainder are exact here.
    float q = static_cast<float>(static_cast<int32_t>(x));
    const float rest = x - q;
    q += (rest >= 0.5f ? 1.0f : 0.0f) - (rest <= -0.5f ? 1.0f : 0.0f);
    q += 8.0f;
    q = q < 0.0f ? 0.0f : (q > 15.0f ? 15.0f : q);
    code[i] = static_cast<uint8_t>(static_cast<int32_t>(q));
  }
  for (uint64_t k = 0; k < G / 2; ++k) dst[k] = static_cast<uint8_t>(code[2 * k] | (code[2 * k + 1] << 4));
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
  const float* widen = half_table();
  for (uint64_t g = 0; g < groups; ++g) {
    float v[G];
    const uint8_t* p = src + 2 * g * G;
    for (uint64_t i = 0; i < G; ++i) v[i] = widen[p[2 * i] | (p[2 * i + 1] << 8)];

    const float m = group_max_abs(v);
    const float scale = m / 7.0f;
    const uint16_t scale_h = f32_to_f16(scale);
    out.scales[2 * g] = static_cast<uint8_t>(scale_h & 0xFF);
    out.scales[2 * g + 1] = static_cast<uint8_t>(scale_h >> 8);
    // From the single-precision scale, not its stored rounding.
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;

    pack_group(v, inverse, out.codes.data() + g * (G / 2));
  }
  return out;
}

}  // namespace qbt::weights
