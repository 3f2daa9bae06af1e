/*
 * Takes an exclusive, non-blocking flock on a lock file inside the model directory and ties its
 * release to the lifetime of a move-only SetupLock. acquire creates the directory, opens or
 * creates the file, and sorts each failure into directory, lock_file or busy. The destructor
 * closes the descriptor, which drops the lock.
 */
#include "download/setup_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qbt::download {

std::expected<SetupLock, SetupLock::Failure> SetupLock::acquire(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(Failure{Failure::Kind::directory,
                                   fmt::format("Failed to create output dir: {}: {}", dir.string(), ec.message())});
  }
  const std::filesystem::path path = dir / kFileName;
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps child processes from
  // inheriting the descriptor and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return std::unexpected(
        Failure{Failure::Kind::lock_file, fmt::format("Failed to open {}: {}", path.string(), std::strerror(errno))});
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Failure{Failure::Kind::busy, {}});
    return std::unexpected(
        Failure{Failure::Kind::lock_file, fmt::format("Failed to lock {}: {}", path.string(), std::strerror(err))});
  }
  return SetupLock(fd);
}

// The moved-from object gets -1, so its destructor closes nothing.
SetupLock::SetupLock(SetupLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SetupLock::~SetupLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qbt::download
