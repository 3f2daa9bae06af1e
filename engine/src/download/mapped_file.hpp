#pragma once
// A read-only memory mapping of a whole file. A checkpoint can be several
// gigabytes, so it is mapped rather than read: the kernel pages it in as the
// tensors are converted and drops it again under memory pressure.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qbt::download {

class MappedFile {
 public:
  // The error is the system's text for the failing open, stat or mmap.
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void reset();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qbt::download
