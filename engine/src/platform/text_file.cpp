/*
 * Opens a path without blocking and checks, through fstat on the open descriptor, that it is a
 * regular file. It then reads the file in 64 KiB blocks and counts the bytes against a limit, so
 * both the size seen at open and the bytes actually read are bounded. Every failure comes back as
 * message text in the error side of std::expected.
 */
#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qbt::platform {
namespace {

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("file too large ({} bytes, at most {})", size, limit);
}

}  // namespace

std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int raw;
  do {
    // EINTR retries the open. O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal, and O_CLOEXEC keeps the descriptor out of started programs.
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // The type and size come from the descriptor that is returned, so swapping the path after the
  // open cannot change what was checked.
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const UniqueFd& fd = file->fd;
  const std::uint64_t size = file->size;
  // Early refusal from the size at open; the loop below still enforces the limit on what is read.
  if (size > limit) return std::unexpected(too_large(size, limit));

  // The file may grow while it is read: never take more than the limit.
  std::string text;
  text.reserve(size);
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // Example: limit 100, 90 bytes held, a read of 20 gives 110 > 100 and fails, reporting 110
    // rather than the file's full size.
    if (text.size() + static_cast<std::uint64_t>(n) > limit)
      return std::unexpected(too_large(text.size() + static_cast<std::uint64_t>(n), limit));
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qbt::platform
