/*
 * Turns a manifest entry into a checked open file and then into memory, either read into a vector
 * or mapped read-only. open_tensor is the gate every path goes through: it finds the entry by
 * name, opens the file as a regular file, and refuses an unknown dtype, an overflowing size or a
 * length other than the expected one, all before reading a byte. The TensorFile it returns points
 * at the manifest's entry, so the manifest must outlive it and its tensor list must not change
 * meanwhile. read_tensor and read_tensor_f16 read whole files, map_tensor and
 * map_tensors_back_to_back map them, and prefault pulls mapped pages in.
 */
#include "weights/tensor_file.hpp"

#include "weights/file_io.hpp"

#include <cctype>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace qbt::weights {

namespace {

// Linear search; when two entries share a name, the first one wins.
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
  auto tensor = open_tensor(manifest, name);
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  std::vector<Unit> data;
  try {
    // Rounds up to whole units: 7 bytes read as uint16_t would take 4 units, so the read never
    // writes past the buffer. resize zero-fills, so a rounded-up last unit keeps zero in the bytes
    // the read does not reach.
    data.resize((tensor->size() + sizeof(Unit) - 1) / sizeof(Unit));
  } catch (const std::bad_alloc&) {
    // An allocation failure and a size above the vector's maximum are both reported as the
    // system's out-of-memory text under the file's path.
    return std::unexpected(read_failure(tensor->path, system_error_text(ENOMEM)));
  } catch (const std::length_error&) {
    return std::unexpected(read_failure(tensor->path, system_error_text(ENOMEM)));
  }
  auto read = read_tensor_into(*tensor, data.data());
  if (!read) return std::unexpected(std::move(read.error()));
  // Set only on success; on error the caller's value is left as it was.
  bytes_read = tensor->size();
  return data;
}

std::string size_mismatch(const TensorMeta& meta, const std::filesystem::path& path, uint64_t expected,
                          uint64_t got) {
  return fmt::format("Size mismatch for '{}' ({}): expected {} bytes, got {}", meta.name, quote_path(path),
                     expected, got);
}

}  // namespace

// The checks run in a fixed order: unknown name, then the file, so a missing file is reported even
// for an entry with an unknown dtype, then dtype, size overflow and length.
std::expected<TensorFile, std::string> open_tensor(const WhisperManifest& manifest, std::string_view name) {
  const TensorMeta* meta = find_tensor(manifest, name);
  if (!meta) return std::unexpected(fmt::format("Tensor '{}' not found in Whisper manifest", name));

  TensorFile tensor;
  tensor.meta = meta;
  // meta->file is joined as given; under std::filesystem's rules an absolute file name replaces
  // dir.
  tensor.path = manifest.dir / meta->file;
  auto file = platform::open_regular_file(tensor.path);
  if (!file) {
    // The store's messages are sentences: "Not a regular file".
    std::string why = std::move(file.error());
    // The cast to unsigned char keeps toupper defined for bytes above 127; an empty reason is left
    // as it is.
    if (!why.empty()) why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    return std::unexpected(read_failure(tensor.path, why));
  }
  tensor.file = std::move(*file);

  if (!dtype_size(meta->dtype)) {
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
  // The length is known before reading, so a wrong one is refused without
  // pulling a possibly huge file into memory.
  if (tensor.size() != *expected) return std::unexpected(size_mismatch(*meta, tensor.path, *expected, tensor.size()));
  return tensor;
}

// Reads exactly tensor.size() bytes from offset 0, and dst must hold that many. If the file shrank
// since it was opened, the result is a size mismatch with the bytes actually read as the count
// got; bytes added since then are not read.
std::expected<void, std::string> read_tensor_into(const TensorFile& tensor, void* dst) {
  auto n = read_at(tensor.file.fd.get(), dst, tensor.size(), 0);
  if (!n) return std::unexpected(read_failure(tensor.path, n.error()));
  if (*n != tensor.size()) return std::unexpected(size_mismatch(*tensor.meta, tensor.path, tensor.size(), *n));
  return {};
}

// Copies of the returned TensorMapping share the region, and the last copy unmaps it. A
// zero-length file gives a mapping with no region, because mmap refuses a length of zero. The
// mapping stays valid after the file descriptor is closed.
std::expected<TensorMapping, std::string> map_tensor(const TensorFile& tensor) {
  TensorMapping m;
  m.path_ = tensor.path;
  m.size_ = tensor.size();
  if (m.size_ == 0) return m;
  // Private and read-only: the kernels only read weights, and a stray write
  // faults instead of reaching the store's file.
  void* p = ::mmap(nullptr, static_cast<size_t>(m.size_), PROT_READ, MAP_PRIVATE, tensor.file.fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(read_failure(tensor.path, system_error_text(errno)));
  const size_t len = static_cast<size_t>(m.size_);
  m.region_ = std::shared_ptr<const void>(p, [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  return m;
}

// An empty vector, not an error, means the files cannot be laid back to back: the span is empty,
// or some file is empty or not a whole number of pages, and each fixed mapping must start on a
// page boundary. With 4096-byte pages and sizes 8192 and 4096, the range is 12288 bytes and the
// second file lands at base + 8192.
std::expected<std::vector<TensorMapping>, std::string> map_tensors_back_to_back(
    std::span<const TensorFile* const> tensors) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t total = 0;
  for (const TensorFile* t : tensors) {
    if (t->size() == 0 || t->size() % page != 0) return std::vector<TensorMapping>{};
    total += t->size();
  }
  if (total == 0) return std::vector<TensorMapping>{};
  // Reserve the whole range first, then lay each file over its part of it.
  void* base = ::mmap(nullptr, static_cast<size_t>(total), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(read_failure(tensors[0]->path, system_error_text(errno)));
  const size_t len = static_cast<size_t>(total);
  // If a later file fails to map, returning drops this owner and unmaps the whole range, file
  // mappings already laid included.
  std::shared_ptr<const void> region(base, [len](const void* q) { ::munmap(const_cast<void*>(q), len); });
  std::vector<TensorMapping> out;
  uint64_t at = 0;
  for (const TensorFile* t : tensors) {
    auto* where = static_cast<uint8_t*>(base) + at;
    // MAP_FIXED replaces the reserved pages at exactly `where` instead of letting the kernel
    // choose another address.
    void* p = ::mmap(where, static_cast<size_t>(t->size()), PROT_READ, MAP_PRIVATE | MAP_FIXED, t->file.fd.get(), 0);
    if (p == MAP_FAILED) return std::unexpected(read_failure(t->path, system_error_text(errno)));
    TensorMapping m;
    // The aliasing constructor points each mapping at its own part while sharing ownership of the
    // whole range, which is unmapped only when every mapping and `region` are gone.
    m.region_ = std::shared_ptr<const void>(region, where);
    m.size_ = t->size();
    m.path_ = t->path;
    out.push_back(std::move(m));
    at += t->size();
  }
  return out;
}

// Rounds the start down to a page: with 4096-byte pages, offset 5000 and length 10000 start at
// 4096 and cover 10904 bytes. An empty range, or one starting at or past the end, does nothing,
// which also covers a mapping with no region.
std::expected<void, std::string> TensorMapping::prefault(uint64_t offset, uint64_t length) const {
  if (offset >= size_ || length == 0) return {};
  length = std::min(length, size_ - offset);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t first = offset / page * page;
  auto* base = const_cast<uint8_t*>(data());
#ifdef MADV_POPULATE_READ
  // On success the pages are resident and the call returns. EINVAL falls through to the touch
  // loop.
  if (::madvise(base + first, static_cast<size_t>(offset + length - first), MADV_POPULATE_READ) == 0) return {};
  // EFAULT: a page could not be read (the file shrank, or the disk failed).
  if (errno == EFAULT || errno == EIO) return std::unexpected(read_failure(path_, system_error_text(EIO)));
  if (errno != EINVAL) return std::unexpected(read_failure(path_, system_error_text(errno)));
#endif
  // Kernels without populate: touch one byte a page.
  volatile uint8_t sink = 0;
  // The volatile sink keeps the compiler from dropping the reads. The loop starts on a page
  // boundary, so each page in the range is read once.
  for (uint64_t at = first; at < offset + length; at += page) sink = sink + base[at];
  (void)sink;
  return {};
}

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
  // Files hold halves low byte first, which a little-endian load already gives; on a big-endian
  // host each unit is swapped. The branch is chosen at compile time.
  if constexpr (std::endian::native == std::endian::big) {
    for (uint16_t& u : *units) u = static_cast<uint16_t>((u >> 8) | (u << 8));
  }
  return units;
}

// Each pair is taken low byte first, so bytes {0x00, 0x3C} give 0x3C00; a trailing odd byte is
// dropped.
std::vector<uint16_t> f16_bits_from_bytes(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> out(bytes.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
  return out;
}

// Writes the cols x rows transpose of a row-major rows x cols matrix, but only destination rows
// c_first up to c_last, so the work can be split by column range without overlap. With rows 2 and
// cols 3, source element (0, 1) at byte 2 goes to byte 2 * (1 * 2 + 0) = 4. The two-byte memcpy
// needs no alignment.
void transpose_f16_into(const uint8_t* src, uint64_t rows, uint64_t cols, uint8_t* dst, uint64_t c_first,
                        uint64_t c_last) {
  // Tiles small enough that a block of source rows and of destination rows
  // both stay in the first-level cache.
  constexpr uint64_t B = 32;
  for (uint64_t c0 = c_first; c0 < c_last; c0 += B) {
    const uint64_t c1 = std::min(c_last, c0 + B);
    for (uint64_t r0 = 0; r0 < rows; r0 += B) {
      const uint64_t r1 = std::min(rows, r0 + B);
      for (uint64_t c = c0; c < c1; ++c) {
        for (uint64_t r = r0; r < r1; ++r) std::memcpy(dst + 2 * (c * rows + r), src + 2 * (r * cols + c), 2);
      }
    }
  }
}

// Bytes beyond rows x cols x 2 are ignored. A product that overflows is refused the same way as a
// buffer that is too short.
std::expected<std::vector<uint8_t>, std::string> transpose_f16(std::span<const uint8_t> bytes,
                                                               uint64_t rows, uint64_t cols) {
  uint64_t count = 0, need = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &need) ||
      bytes.size() < need) {
    return std::unexpected(fmt::format("transpose_f16: {} bytes cannot hold a {} x {} f16 matrix",
                                       bytes.size(), rows, cols));
  }
  std::vector<uint8_t> out(need);
  transpose_f16_into(bytes.data(), rows, cols, out.data(), 0, cols);
  return out;
}

}  // namespace qbt::weights
