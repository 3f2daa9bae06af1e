#include "weights/tensor_file.hpp"

#include "weights/file_io.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <new>

namespace qbt::weights {

namespace {

const TensorMeta* find_tensor(const WhisperManifest& manifest, std::string_view name) {
  for (const TensorMeta& t : manifest.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Everything read_tensor checks, reading the file into a vector of `Unit`s
// (bytes, or 16-bit units for the half-precision read, so that the largest
// tensors take one allocation and no copy). `bytes_read` is the length.
template <class Unit>
std::expected<std::vector<Unit>, std::string> read_checked(const WhisperManifest& manifest,
                                                           std::string_view name, uint64_t& bytes_read) {
  const TensorMeta* meta = find_tensor(manifest, name);
  if (!meta) return std::unexpected(fmt::format("Tensor '{}' not found in Whisper manifest", name));

  const std::filesystem::path path = manifest.dir / meta->file;
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(read_failure(path, file.error()));

  const auto elem_size = dtype_size(meta->dtype);
  if (!elem_size) {
    return std::unexpected(
        fmt::format("Unknown dtype '{}' for tensor '{}' in manifest", meta->dtype, meta->name));
  }
  const auto expected = tensor_byte_count(*meta);
  if (!expected) {
    // Refused here rather than compared after a wrapped product, which could
    // let a tiny file pass for an enormous tensor.
    return std::unexpected(fmt::format("Shape [{}] of tensor '{}' is too large for a 64-bit byte count",
                                       fmt::join(meta->shape, ", "), meta->name));
  }
  const auto mismatch = [&](uint64_t got) {
    return fmt::format("Size mismatch for '{}' ({}): expected {} bytes, got {}", meta->name,
                       quote_path(path), *expected, got);
  };

  std::vector<Unit> data;
  try {
    if (auto size = file->size()) {
      // A regular file: its length is known before reading, so a wrong one is
      // refused without pulling a possibly huge file into memory.
      if (*size != *expected) return std::unexpected(mismatch(*size));
      data.resize((*size + sizeof(Unit) - 1) / sizeof(Unit));
      auto n = file->read_into(data.data(), *size);
      if (!n) return std::unexpected(read_failure(path, n.error()));
      if (*n != *expected) return std::unexpected(mismatch(*n));  // shrank while we read
      bytes_read = *n;
    } else {
      auto bytes = file->read_all(*expected);
      if (!bytes) return std::unexpected(read_failure(path, bytes.error()));
      if (bytes->size() != *expected) return std::unexpected(mismatch(bytes->size()));
      bytes_read = bytes->size();
      if constexpr (sizeof(Unit) == 1) {
        data = std::move(*bytes);
      } else {
        data.resize((bytes->size() + sizeof(Unit) - 1) / sizeof(Unit));
        for (size_t k = 0; k < bytes->size(); ++k) reinterpret_cast<uint8_t*>(data.data())[k] = (*bytes)[k];
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(read_failure(path, system_error_text(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(read_failure(path, system_error_text(ENOMEM)));
  }
  return data;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> read_tensor(const WhisperManifest& manifest,
                                                             std::string_view name) {
  uint64_t length = 0;
  return read_checked<uint8_t>(manifest, name, length);
}

std::expected<std::vector<uint16_t>, std::string> read_tensor_f16(const WhisperManifest& manifest,
                                                                  std::string_view name) {
  uint64_t length = 0;
  auto units = read_checked<uint16_t>(manifest, name, length);
  if (!units) return units;
  if (length % 2 != 0) {
    return std::unexpected(fmt::format("Tensor '{}' has odd byte count {} — not valid f16", name, length));
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (uint16_t& u : *units) u = static_cast<uint16_t>((u >> 8) | (u << 8));
  }
  return units;
}

std::vector<uint16_t> f16_bits_from_bytes(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> transpose_f16(std::span<const uint8_t> bytes,
                                                               uint64_t rows, uint64_t cols) {
  uint64_t count = 0, need = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &need) ||
      bytes.size() < need) {
    return std::unexpected(fmt::format("transpose_f16: {} bytes cannot hold a {} x {} f16 matrix",
                                       bytes.size(), rows, cols));
  }
  std::vector<uint8_t> out(need);
  // Tiles small enough that a block of source rows and of destination rows
  // both stay in the first-level cache.
  constexpr uint64_t B = 32;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char* dst = out.data();
  for (uint64_t r0 = 0; r0 < rows; r0 += B) {
    const uint64_t r1 = std::min(rows, r0 + B);
    for (uint64_t c0 = 0; c0 < cols; c0 += B) {
      const uint64_t c1 = std::min(cols, c0 + B);
      for (uint64_t c = c0; c < c1; ++c) {
        for (uint64_t r = r0; r < r1; ++r) {
          std::memcpy(dst + 2 * (c * rows + r), src + 2 * (r * cols + c), 2);
        }
      }
    }
  }
  return out;
}

}  // namespace qbt::weights
