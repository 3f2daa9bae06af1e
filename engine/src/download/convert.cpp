#include "download/convert.hpp"

#include <fmt/format.h>

namespace qbt::download {

namespace {

// Rounds sign x significand x 2^(exp - sig_bits) to half precision, where
// `significand` holds the implicit leading one at bit `sig_bits`. Shared by
// both widths so that f64 is rounded once, never through f32.
std::uint16_t round_to_f16(std::uint16_t sign, int exp, std::uint64_t significand, int sig_bits) {
  if (exp > 15) return sign | 0x7c00;
  // Bits to drop: down to 10 fraction bits for a normal half, more for a
  // subnormal one, whose unit is fixed at 2^-24.
  int shift = sig_bits - 10;
  if (exp < -14) shift += -14 - exp;
  // The value is then below half the smallest unit (or exactly half of it,
  // where ties-to-even also gives zero).
  if (shift > sig_bits + 1) return sign;
  std::uint64_t r = significand >> shift;
  const std::uint64_t rem = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
  if (rem > halfway || (rem == halfway && (r & 1) != 0)) ++r;
  std::uint64_t bits;
  if (exp < -14) {
    // A subnormal that rounded up to 2^-14 becomes the smallest normal by
    // itself: 0x400 is exponent field 1, fraction 0.
    bits = r;
  } else {
    // r holds the implicit one at 0x400; a carry out of the fraction moves
    // into the exponent field, which is what the format wants.
    bits = (static_cast<std::uint64_t>(exp + 14) << 10) + r;
  }
  if (bits >= 0x7c00) return sign | 0x7c00;
  return static_cast<std::uint16_t>(sign | bits);
}

std::uint16_t nan_f16(std::uint16_t sign, std::uint64_t top_payload) {
  auto payload = static_cast<std::uint16_t>(top_payload & 0x3ff);
  if (payload == 0) payload = 0x200;  // the payload's kept bits were all zero: stay a NaN
  return sign | 0x7c00 | payload;
}

template <class T>
T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::uint16_t f32_to_f16_bits(std::uint32_t x) {
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  const std::uint32_t exp_field = (x >> 23) & 0xff;
  const std::uint32_t frac = x & 0x7fffff;
  if (exp_field == 0xff) return frac == 0 ? (sign | 0x7c00) : nan_f16(sign, frac >> 13);
  if (exp_field == 0) return sign;  // zero or f32 subnormal: far below 2^-25
  return round_to_f16(sign, static_cast<int>(exp_field) - 127, (std::uint64_t{1} << 23) | frac, 23);
}

std::uint16_t f64_to_f16_bits(std::uint64_t x) {
  const auto sign = static_cast<std::uint16_t>((x >> 48) & 0x8000);
  const std::uint64_t exp_field = (x >> 52) & 0x7ff;
  const std::uint64_t frac = x & ((std::uint64_t{1} << 52) - 1);
  if (exp_field == 0x7ff) return frac == 0 ? (sign | 0x7c00) : nan_f16(sign, frac >> 42);
  if (exp_field == 0) return sign;
  return round_to_f16(sign, static_cast<int>(exp_field) - 1023, (std::uint64_t{1} << 52) | frac, 52);
}

std::expected<std::vector<std::uint8_t>, std::string> convert_tensor_to_f16(std::span<const std::uint8_t> data,
                                                                           Dtype dtype) {
  const std::size_t n = data.size();
  std::vector<std::uint8_t> out;
  switch (dtype) {
    case Dtype::F16:
      out.assign(data.begin(), data.end());
      return out;
    case Dtype::BF16:
      if (n % 2 != 0) return std::unexpected(fmt::format("BF16 data length {} not multiple of 2", n));
      out.resize(n);
      for (std::size_t i = 0; i < n / 2; ++i) {
        const std::uint32_t widened = static_cast<std::uint32_t>(load_le<std::uint16_t>(&data[2 * i])) << 16;
        store_le16(&out[2 * i], f32_to_f16_bits(widened));
      }
      return out;
    case Dtype::F32:
      if (n % 4 != 0) return std::unexpected(fmt::format("F32 data length {} not multiple of 4", n));
      out.resize(n / 2);
      for (std::size_t i = 0; i < n / 4; ++i) {
        store_le16(&out[2 * i], f32_to_f16_bits(load_le<std::uint32_t>(&data[4 * i])));
      }
      return out;
    case Dtype::F64:
      if (n % 8 != 0) return std::unexpected(fmt::format("F64 data length {} not multiple of 8", n));
      out.resize(n / 4);
      for (std::size_t i = 0; i < n / 8; ++i) {
        store_le16(&out[2 * i], f64_to_f16_bits(load_le<std::uint64_t>(&data[8 * i])));
      }
      return out;
    default:
      return std::unexpected(fmt::format("Unsupported tensor dtype: {}", dtype_name(dtype)));
  }
}

}  // namespace qbt::download
