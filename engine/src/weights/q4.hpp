#pragma once
// 4-bit packing of f16 weight matrices for the 4-bit GEMM kernel: two codes
// a byte with zero point 8, one half-precision scale per 32 values of a row.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qbt::weights {

inline constexpr uint64_t Q4_GROUP_SIZE = 32;

struct Q4Packed {
  // n_rows x n_cols / 2 bytes: column c of row r in byte r * n_cols / 2 + c / 2,
  // the low nibble for even c, the high nibble for odd c.
  std::vector<uint8_t> codes;
  // n_rows x (n_cols / 32) half-precision values, little-endian, row-major.
  std::vector<uint8_t> scales;
};

// Packs a row-major f16 matrix. Refuses input whose length is not
// n_rows x n_cols x 2 ("f16 data size mismatch") and column counts that are
// not a multiple of the group size ("n_cols must be multiple of
// Q4_GROUP_SIZE"), in that order.
std::expected<Q4Packed, std::string> quantize_q4(std::span<const uint8_t> f16, uint64_t n_rows, uint64_t n_cols);

}  // namespace qbt::weights
