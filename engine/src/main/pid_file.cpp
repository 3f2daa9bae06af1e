#include "main/pid_file.hpp"

#include "platform/console.hpp"
#include "platform/file_create.hpp"
#include "platform/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <thread>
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

// How long a start that finds the file locked waits for the holder's id. The
// holder writes it right after taking the lock; this only has to outlast a
// busy machine.
constexpr auto kHolderWriteWait = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::milliseconds(2);

// The whole file from its start, at most kMaxPidFileBytes.
std::optional<std::string> read_from_start(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPidFileBytes) return std::nullopt;
  }
}

// Whether the name still leads to the open file itself.
bool names_file(const std::filesystem::path& path, int fd) {
  struct stat at {}, held {};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

enum class OddFile { removed, busy, kept };

// Removes what this user left at the path that cannot be claimed. When it
// opens (a FIFO, a file without write permission), it is locked and checked
// to be still at the path first: two starts doing this at the same moment
// then never remove the file one of them has created since. A link or a
// socket does not open and is simply removed.
OddFile remove_odd_file(const std::filesystem::path& path, int opened) {
  platform::UniqueFd own;
  if (opened < 0) {
    own = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    opened = own.get();
  }
  struct stat st {};
  if (opened < 0) {
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || S_ISDIR(st.st_mode)) return OddFile::kept;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? OddFile::removed : OddFile::kept;
  }
  if (::fstat(opened, &st) != 0 || st.st_uid != ::geteuid() || S_ISDIR(st.st_mode)) return OddFile::kept;
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? OddFile::busy : OddFile::kept;
  if (!names_file(path, opened)) return OddFile::removed;  // someone else's work: look again
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? OddFile::removed : OddFile::kept;
}

}  // namespace

PidFileClaim PidFileClaim::claim(const std::filesystem::path& path, const std::function<bool(pid_t)>& is_instance,
                                 bool replace_odd_file) {
  PidFileClaim claim(path);
  const pid_t self = ::getpid();
  // A file naming this very process is stale: its id was reused by us.
  const auto another_instance = [&](std::optional<pid_t> pid) {
    return pid && *pid != self && process_running(*pid) && is_instance(*pid);
  };
  const auto parse = [](const std::optional<std::string>& text) {
    return text ? parse_pid_text(*text) : std::nullopt;
  };
  // The file cannot be ours: only a running instance it names stops us.
  const auto unclaimable = [&](std::string_view why) {
    if (const auto pid = read_pid_file(path); another_instance(pid))
      claim.running_ = pid;
    else
      claim.error_ = fmt::format("{}: {}", path.string(), why);
    return std::move(claim);
  };
  // Takes the open file over: truncated, then our id.
  const auto write_own = [&](platform::UniqueFd fd) {
    if (::ftruncate(fd.get(), 0) != 0 || !platform::write_all(fd.get(), std::to_string(self)))
      claim.error_ = fmt::format("{}: {}", path.string(), std::strerror(errno));
    claim.fd_ = std::move(fd);
    return std::move(claim);
  };

  const auto deadline = std::chrono::steady_clock::now() + kHolderWriteWait;
  const auto again = [&] { return std::chrono::steady_clock::now() < deadline; };
  const auto pause = [&] {
    std::this_thread::sleep_for(kRetryPause);
    return again();
  };
  for (;;) {
    // No O_TRUNC: the file is emptied only once it is ours. O_NONBLOCK keeps
    // a FIFO from holding the open.
    int raw;
    do {
      raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      const int error = errno;
      if (replace_odd_file && error != ENOENT && error != EISDIR) {
        const OddFile odd = remove_odd_file(path, -1);
        if ((odd == OddFile::removed && again()) || (odd == OddFile::busy && pause())) continue;
      }
      return unclaimable(error == ENXIO ? "not a regular file" : std::strerror(error));
    }
    platform::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unclaimable(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
      if (replace_odd_file) {
        const OddFile odd = remove_odd_file(path, fd.get());
        if ((odd == OddFile::removed && again()) || (odd == OddFile::busy && pause())) continue;
      }
      return unclaimable("not a regular file");
    }

    const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    // A file system without locks: the check and the write as they can be.
    const bool without_locks = !locked && errno != EWOULDBLOCK;
    // The name may lead elsewhere by now: the holder, an instance that ended,
    // or `stop` removed this file after we had opened it.
    if (!without_locks && !names_file(path, fd.get())) {
      if (again()) continue;
      return unclaimable("the file keeps being replaced");
    }
    // Refused for a running instance named in the file: the holder of the
    // lock, or one of an older kind that does not lock its file.
    if (const auto pid = parse(read_from_start(fd.get())); another_instance(pid)) {
      claim.running_ = pid;
      return claim;
    }
    // The holder has not written its id yet. A lock without an instance's id
    // behind it after that is someone else's doing: the file is taken over
    // as a stale one, as it stands.
    if (!locked && !without_locks && pause()) continue;
    return write_own(std::move(fd));
  }
}

void PidFileClaim::remove() {
  if (!fd_) return;
  if (const auto text = read_from_start(fd_.get());
      text && parse_pid_text(*text) == ::getpid() && names_file(path_, fd_.get()))
    remove_pid_file(path_);
  fd_.reset();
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
