/*
 * Maps a whole regular file read-only and owns the mapping. Moving hands the mapping over and
 * leaves the source empty, and reset() unmaps it.
 */
#include "download/mapped_file.hpp"
#include "platform/text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qbt::download {

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  auto f = platform::open_regular_file(path);
  if (!f) return std::unexpected(std::move(f.error()));
  const auto size = static_cast<std::size_t>(f->size);
  // An empty file yields an object with null data, whose bytes() is an empty span.
  if (size == 0) return MappedFile();  // mmap refuses a zero length
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, f->fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(std::string(std::strerror(errno)));
  ::madvise(p, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const std::uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this guard, a self-move would unmap the region and then take back the null it just
  // left.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // Null for empty and moved-from objects, which therefore unmap nothing.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace qbt::download
