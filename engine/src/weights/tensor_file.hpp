#pragma once
// Reading one tensor of the model store, with the checks that keep a broken
// store from reaching the kernels, and the two conversions the weight
// loaders need. Stateless: every call opens, reads and closes one file.
#include "platform/text_file.hpp"
#include "weights/file_io.hpp"
#include "weights/manifest.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// A tensor's file, opened and held to the manifest as read_tensor holds it
// (lookup, a regular file, dtype, length), but not read: the caller reads or
// maps the bytes where they are needed.
struct TensorFile {
  const TensorMeta* meta = nullptr;
  std::filesystem::path path;
  platform::RegularFile file;
  uint64_t size() const { return file.size; }
};
std::expected<TensorFile, std::string> open_tensor(const WhisperManifest& manifest, std::string_view name);

// Reads the whole opened tensor into `dst` (tensor.size() bytes); a file that
// shrank since it was opened gives read_tensor's size-mismatch message.
std::expected<void, std::string> read_tensor_into(const TensorFile& tensor, void* dst);

// The opened tensor's bytes mapped read-only, straight from the page cache:
// no copy, and pages that nothing reads cost no memory. Empty tensors map to
// nothing (data() is null).
class TensorMapping {
 public:
  const uint8_t* data() const { return static_cast<const uint8_t*>(region_.get()); }
  uint64_t size() const { return size_; }
  // Keeps the mapping alive for whoever shares it (a device buffer).
  std::shared_ptr<const void> owner() const { return region_; }
  const std::filesystem::path& path() const { return path_; }

  // Faults the bytes [offset, offset + length) in now, so that the first
  // kernel to read them does not, and turns an unreadable page into a read
  // error instead of a signal later.
  std::expected<void, std::string> prefault(uint64_t offset, uint64_t length) const;

 private:
  friend std::expected<TensorMapping, std::string> map_tensor(const TensorFile& tensor);

// Several tensors mapped one after the other into one range of addresses, so
// that their concatenation is there without a copy: the result's mappings
// lie back to back, and each one's owner() keeps the whole range alive.
// Only files whose lengths are whole pages can be placed so; for others the
// result is empty and the caller concatenates by reading.
std::expected<std::vector<TensorMapping>, std::string> map_tensors_back_to_back(
    std::span<const TensorFile* const> tensors);
  friend std::expected<std::vector<TensorMapping>, std::string> map_tensors_back_to_back(
      std::span<const TensorFile* const> tensors);
  std::shared_ptr<const void> region_;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};
std::expected<TensorMapping, std::string> map_tensor(const TensorFile& tensor);

// Several tensors mapped one after the other into one range of addresses, so
// that their concatenation is there without a copy: the result's mappings
// lie back to back, and each one's owner() keeps the whole range alive.
// Only files whose lengths are whole pages can be placed so; for others the
// result is empty and the caller concatenates by reading.
std::expected<std::vector<TensorMapping>, std::string> map_tensors_back_to_back(
    std::span<const TensorFile* const> tensors);

// Little-endian pairs of bytes as 16-bit units; a trailing odd byte is dropped.
std::vector<uint16_t> f16_bits_from_bytes(std::span<const uint8_t> bytes);

// An f16 matrix [rows, cols] as [cols, rows], elements moved as opaque
// 2-byte units. Bytes beyond rows x cols elements are ignored; input shorter
// than that is refused rather than read past.
std::expected<std::vector<uint8_t>, std::string> transpose_f16(std::span<const uint8_t> bytes,
                                                               uint64_t rows, uint64_t cols);

// The same transposition into `dst` (rows x cols x 2 bytes), for output
// columns [c_first, c_last) of the source, i.e. output rows: pieces of one
// matrix can be written by several threads at once. The caller has checked
// the sizes.
void transpose_f16_into(const uint8_t* src, uint64_t rows, uint64_t cols, uint8_t* dst, uint64_t c_first,
                        uint64_t c_last);

}  // namespace qbt::weights
