/*
 * Writes console lines, each built in one buffer with its newline and handed to write_all.
 * write_all loops over partial writes and retries on EINTR, giving up on any other error.
 */
#include "platform/console.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qbt::platform {

bool write_all(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptors that are open are skipped, as are those whose check failed with anything other
    // than EBADF.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as every lower one is open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

static void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // The result is dropped, since a console line has nowhere to report failure.
  write_all(fd, buf);
}

void out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace qbt::platform
