#pragma once
// PID files of the long-lived commands: the decimal process id and nothing
// else. They let a second start refuse and `stop` find its target. The
// process a file names holds an exclusive lock (flock) on it for as long as
// it runs, so that of several starts at the same moment exactly one wins.
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.hpp"

namespace qbt::cli {

inline constexpr const char* kDaemonPidFile = "/tmp/quibbit.pid";
inline constexpr const char* kServePidFile = "/tmp/quibbit-serve.pid";

// The PID file of a long-lived command, claimed by this process: whether
// another instance runs and the writing of our id are one step. The winner
// creates (or opens) the file, locks it, checks that the name still leads to
// the locked file (a file unlinked by `stop` or by an ending instance may
// have been opened just before), and only then truncates it and writes its
// id; the lock stays until the claim is removed or the process ends, a
// SIGKILL included. A start that finds the file locked is refused with the
// id the file holds, waiting briefly for the winner to write it. A file
// nobody holds is stale, whatever it names, unless it names a running
// instance (`is_instance`) that does not lock: a program of an older kind.
//
// A symbolic link at the path is never followed: /tmp is shared, and
// following one would let another user point our truncating write at any
// file we may write. Only a regular file is written (a FIFO never blocks
// the open); an error names the file, "<path>: " and the system's text or
// "not a regular file". With `replace_odd_file`, what this user has left at the
// path that cannot be claimed (a FIFO, a link, a file without write
// permission) is removed and the claim tried again; otherwise the claim then
// ends with an error and the command runs without a file.
class PidFileClaim {
 public:
  static PidFileClaim claim(const std::filesystem::path& path, const std::function<bool(pid_t)>& is_instance,
                            bool replace_odd_file);

  PidFileClaim(PidFileClaim&&) noexcept = default;
  PidFileClaim& operator=(PidFileClaim&&) noexcept = default;

  // Another instance runs with this id; nothing was written.
  std::optional<pid_t> running() const { return running_; }
  // The file could not be claimed ("<path>: " and the reason); this process
  // goes on without one.
  const std::string& error() const { return error_; }

  // Removes the file while it still is the one claimed and names this
  // process, then releases it. Leaves the file alone otherwise: `stop`, or
  // an interrupt, may have removed it and another instance written its own.
  void remove();

 private:
  explicit PidFileClaim(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  std::optional<pid_t> running_;
  std::string error_;
};

// The id in the file: the whole text, trimmed, as a signed 32-bit decimal
// (one optional sign, digits only). Nothing when the file is missing or
// unreadable, not UTF-8, does not parse, or the value is not above 0. For
// the same reasons as the write, a symbolic link is not followed and only a
// regular file of a few bytes is read; the open never blocks.
std::optional<pid_t> read_pid_file(const std::filesystem::path& path);

// Whether the file at the path itself (not a link's target) belongs to this
// process's user. In a shared directory, a file of someone else's is never
// ours to remove.
bool pid_file_is_ours(const std::filesystem::path& path);

// Removes the file; every error, a missing file included, is ignored.
void remove_pid_file(const std::filesystem::path& path);

// kill(pid, 0) succeeds: the process exists and we may signal it.
bool process_running(pid_t pid);

// Whether `pid` runs this program with one of `commands` ("" standing for
// no command): its command line has that command first, and its executable
// is the same file as ours or (when that cannot be told, e.g. after an
// upgrade replaced the file) its command line begins with our executable's
// name. A PID file in /tmp may name any process; only one of ours, running
// the command the file is for, may be signalled.
bool is_this_program(pid_t pid, std::initializer_list<std::string_view> commands);

// The command-line rule of is_this_program over the raw /proc/PID/cmdline
// bytes (arguments separated by NULs); exposed for its tests.
bool command_line_matches(std::string_view cmdline, std::string_view executable_name,
                          std::initializer_list<std::string_view> commands);

// The text that read_pid_file accepts, parsed (exposed for its tests).
std::optional<pid_t> parse_pid_text(std::string_view text);

}  // namespace qbt::cli
