#include "main/pid_file.hpp"

#include "platform/console.hpp"
#include "platform/file_create.hpp"
#include "platform/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace qbt::cli {
namespace {

// A PID file is a handful of digits; anything longer is not one of ours.
constexpr std::size_t kMaxPidFileBytes = 4096;
// Enough of a command line to see the program and its subcommand.
constexpr std::size_t kMaxCommandLineBytes = 4096;

// Reads at most `limit` bytes; none on an error, and when there are more
// unless a prefix is all that is wanted.
std::optional<std::string> read_bounded(int fd, std::size_t limit, bool prefix_will_do = false) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      if (!prefix_will_do) return std::nullopt;
      text.resize(limit);
      return text;
    }
  }
}

}  // namespace

std::expected<void, std::string> write_pid_file(const std::filesystem::path& path) {
  // Every failure names the file: "<path>: <why>".
  const auto fail = [&path](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", path.string(), why));
  };
  auto fd = platform::open_regular_for_writing(path, 0666);
  if (!fd) return fail(fd.error());
  if (!platform::write_all(fd->get(), std::to_string(::getpid()))) return fail(std::strerror(errno));
  if (fd->close() != 0) return fail(std::strerror(errno));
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
  // Non-blocking so that a FIFO planted at the path cannot hang us.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto text = read_bounded(fd.get(), kMaxPidFileBytes);
  if (!text) return std::nullopt;
  return parse_pid_text(*text);
}

bool pid_file_is_ours(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

void remove_pid_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool process_running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

namespace {

// Whether the arguments after the program name (NUL-separated, as in
// /proc/PID/cmdline) begin with one of `commands`; "" among them stands for
// no command, which runs the daemon. The command is the first argument: no
// option before it lets the program run, and an argument after a first "--"
// is taken as no command at all.
bool command_matches(std::string_view arguments, std::initializer_list<std::string_view> commands) {
  const std::string_view command = arguments.substr(0, arguments.find('\0'));
  const bool no_command = arguments.empty() || command == "--";
  for (const std::string_view c : commands) {
    if (c.empty() ? no_command : command == c) return true;
  }
  return false;
}

}  // namespace

bool command_line_matches(std::string_view cmdline, std::string_view executable_name,
                          std::initializer_list<std::string_view> commands) {
  const auto end0 = cmdline.find('\0');
  if (end0 == std::string_view::npos || executable_name.empty()) return false;
  std::string_view program = cmdline.substr(0, end0);
  if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program != executable_name) return false;
  return command_matches(cmdline.substr(end0 + 1), commands);
}

bool is_this_program(pid_t pid, std::initializer_list<std::string_view> commands) {
  if (pid <= 0) return false;
  const std::string proc = fmt::format("/proc/{}", pid);
  // Its command line tells what it runs; our executable alone does not make
  // it a daemon (a `setup` or `file` of ours is no daemon).
  std::string cmdline;
  {
    platform::UniqueFd fd(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    auto text = read_bounded(fd.get(), kMaxCommandLineBytes, /*prefix_will_do=*/true);
    if (!text) return false;
    cmdline = std::move(*text);
  }
  const auto end0 = cmdline.find('\0');
  if (end0 == std::string::npos) return false;
  // A command line cut short counts only when its command came through whole.
  if (cmdline.size() >= kMaxCommandLineBytes && cmdline.find('\0', end0 + 1) == std::string::npos) return false;

  struct stat ours {}, theirs {};
  if (::stat("/proc/self/exe", &ours) == 0 && ::stat((proc + "/exe").c_str(), &theirs) == 0 &&
      ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)
    return command_matches(std::string_view(cmdline).substr(end0 + 1), commands);

  // Another user's process hides its executable; a replaced file no longer
  // matches ours. Its command line then has to name our program as well.
  std::string executable_name;
  {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    std::string_view name(target, static_cast<std::size_t>(n));
    if (name.ends_with(" (deleted)")) name.remove_suffix(std::string_view(" (deleted)").size());
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    executable_name = name;
  }
  return command_line_matches(cmdline, executable_name, commands);
}

}  // namespace qbt::cli
