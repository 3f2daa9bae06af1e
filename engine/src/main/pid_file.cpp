#include "main/pid_file.hpp"

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qbt::cli {
namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a full disk on NFS) can be reported.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A PID file is a handful of digits; anything longer is not one of ours.
constexpr std::size_t kMaxPidFileBytes = 4096;

}  // namespace

std::expected<void, std::string> write_pid_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  const std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::optional<pid_t> parse_pid_text(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  text = platform::trim_unicode_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO planted at the path reads as empty, not hangs.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPidFileBytes) return std::nullopt;
  }
  return parse_pid_text(text);
}

void remove_pid_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool process_running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace qbt::cli
