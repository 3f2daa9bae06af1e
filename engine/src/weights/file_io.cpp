#include "weights/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/utf8.hpp"

namespace qbt::weights {

std::string read_failure(const std::filesystem::path& path, const std::string& reason) {
  return fmt::format("Failed to read {}: {}", quote_path(path), reason);
}

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

namespace {

// Reads until `length` bytes have arrived or the file ends; `once(p, n, done)`
// is one read(2)-like call. Linux moves at most about 2 GiB per call, so
// larger tensors take several.
template <class ReadOnce>
std::expected<uint64_t, std::string> read_fully(void* dst, uint64_t length, ReadOnce&& once) {
  auto* p = static_cast<char*>(dst);
  uint64_t done = 0;
  while (done < length) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, 1u << 30));
    const ssize_t n = once(p + done, chunk, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

}  // namespace

std::expected<uint64_t, std::string> read_at(int fd, void* dst, uint64_t length, uint64_t offset) {
  return read_fully(dst, length, [&](char* p, size_t n, uint64_t done) {
    return ::pread(fd, p, n, static_cast<off_t>(offset + done));
  });
}

}  // namespace qbt::weights
