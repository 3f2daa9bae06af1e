#pragma once
// Conversion of checkpoint tensors into the model store's element type, f16.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "download/safetensors.hpp"

namespace qbt::download {

// Half-precision bits of a value, rounded to nearest with ties to even in one
// step: magnitudes that round above 65504 become infinities, tiny ones
// subnormals or signed zeros, NaN stays NaN.
std::uint16_t f32_to_f16_bits(std::uint32_t f32_bits);
std::uint16_t f64_to_f16_bits(std::uint64_t f64_bits);

// The tensor's values as little-endian f16 bytes. F16 is copied, BF16 widened
// exactly to f32 and then rounded, F32 and F64 rounded directly.
std::expected<std::vector<std::uint8_t>, std::string> convert_tensor_to_f16(std::span<const std::uint8_t> data,
                                                                           Dtype dtype);

}  // namespace qbt::download
