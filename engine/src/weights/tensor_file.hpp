#pragma once
// Reading one tensor of the model store, with the checks that keep a broken
// store from reaching the kernels, and the two conversions the weight
// loaders need. Stateless: every call opens, reads and closes one file.
#include "weights/manifest.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbt::weights {

// The tensor's file, whole, after checking that its length is exactly what
// the manifest's shape and dtype promise. The first entry of that name wins.
std::expected<std::vector<uint8_t>, std::string> read_tensor(const WhisperManifest& manifest,
                                                             std::string_view name);

// The tensor as 16-bit units (half-precision bit patterns), read straight
// into one allocation of its size.
std::expected<std::vector<uint16_t>, std::string> read_tensor_f16(const WhisperManifest& manifest,
                                                                  std::string_view name);

// Little-endian pairs of bytes as 16-bit units; a trailing odd byte is dropped.
std::vector<uint16_t> f16_bits_from_bytes(std::span<const uint8_t> bytes);

// An f16 matrix [rows, cols] as [cols, rows], elements moved as opaque
// 2-byte units. Bytes beyond rows x cols elements are ignored; input shorter
// than that is refused rather than read past.
std::expected<std::vector<uint8_t>, std::string> transpose_f16(std::span<const uint8_t> bytes,
                                                               uint64_t rows, uint64_t cols);

}  // namespace qbt::weights
