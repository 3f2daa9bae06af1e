#include "platform/file_create.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbt::platform {

int create_new_file(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::expected<UniqueFd, std::string> open_regular_for_writing(const std::filesystem::path& path, mode_t mode) {
  // No O_TRUNC: the file is emptied only once it is known to be a regular
  // file, and O_NONBLOCK keeps a FIFO without a reader from holding the open.
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  // ENXIO is a FIFO without a reader.
  if (raw < 0 && errno == ENXIO) return std::unexpected(std::string("not a regular file"));
  if (raw < 0) return std::unexpected(std::string(std::strerror(errno)));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

}  // namespace qbt::platform
