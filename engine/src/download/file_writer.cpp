#include "download/file_writer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "platform/console.hpp"
#include "platform/file_create.hpp"

namespace qbt::download {

namespace {

std::unexpected<std::string> system_error() { return std::unexpected(std::string(std::strerror(errno))); }

bool write_fully(int fd, const void* data, std::size_t size) {
  return platform::write_all(fd, std::string_view(static_cast<const char*>(data), size));
}

// A new file under the name, never the old one truncated: a running engine
// maps the store's tensor files, and truncating one in place would take its
// pages from under the engine (a bus error at its next read). A link there
// would have the bytes written into its target, a FIFO would block the open.
int create_file(const std::filesystem::path& path) { return platform::create_new_file(path); }

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  const int fd = create_file(path);
  if (fd < 0) return system_error();
  if (!write_fully(fd, bytes.data(), bytes.size())) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return system_error();
  }
  if (::close(fd) != 0) return system_error();
  return {};
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  return write_whole_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int fd = create_file(tmp);
  if (fd < 0) return system_error();
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return system_error();
  };
  if (!write_fully(fd, text.data(), text.size()) || ::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, false);
  // The rename itself must reach the disk before the file counts as there.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return system_error();
  const bool synced = ::fsync(dir) == 0;
  const int saved = errno;
  ::close(dir);
  errno = saved;
  if (!synced) return system_error();
  return {};
}

std::expected<BufferedFileWriter, std::string> BufferedFileWriter::create(const std::filesystem::path& path,
                                                                          std::size_t capacity) {
  const int fd = create_file(path);
  if (fd < 0) return system_error();
  return BufferedFileWriter(fd, capacity);
}

BufferedFileWriter::BufferedFileWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity);
}

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), capacity_(other.capacity_), buffer_(std::move(other.buffer_)) {}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= capacity_) {
    if (!write_fully(fd_, bytes.data(), bytes.size())) return system_error();
    return {};
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

std::expected<void, std::string> BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  const bool ok = write_fully(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (!ok) return system_error();
  return {};
}

}  // namespace qbt::download
