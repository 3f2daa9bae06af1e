#include "main/pid_commands.hpp"

#include "main/handlers.hpp"
#include "main/pid_file.hpp"
#include "platform/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbt::cli {

namespace {

// A daemon of ours: a process of this program running the push-to-talk loop,
// which is `daemon`, `run` or no command at all.
bool is_our_daemon(pid_t pid) { return is_this_program(pid, {"daemon", "run", ""}); }

// SIGTERM through a descriptor of the process itself where the kernel offers
// one, so that an id reused after the check is never the one signalled.
int terminate(pid_t pid, int pidfd) {
  if (pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0));
  return ::kill(pid, SIGTERM);
}

}  // namespace

int daemon_command_with(const std::filesystem::path& pid_path, const std::function<int()>& run) {
  // The check and the write are one step: of daemons started at the same
  // moment, exactly one goes on. A file naming this very process is stale
  // (its id has been reused by us), and so is one naming a process that is
  // not a daemon of ours.
  auto claim = PidFileClaim::claim(pid_path, is_our_daemon, /*replace_odd_file=*/false);
  if (const auto other = claim.running()) {
    platform::err("[quibbit] Daemon already running (PID {})", *other);
    return 0;
  }
  if (!claim.error().empty()) platform::err("[quibbit] Failed to write PID file: {}", claim.error());
  platform::out("[quibbit] Daemon started (PID {})", ::getpid());
  const int status = run();
  // Only our own file goes: `stop` may have removed it already and another
  // daemon written its own, and a write that failed leaves someone else's.
  claim.remove();
  return status;
}

int stop_command_with(const std::filesystem::path& pid_path) {
  const auto pid = read_pid_file(pid_path);
  if (!pid) {
    platform::out_line("[quibbit] No daemon running");
    return 0;
  }
  if (!process_running(*pid)) {
    platform::out("[quibbit] Stale PID file (process {} not running), cleaning up", *pid);
    remove_pid_file(pid_path);
    return 0;
  }
  // Taken before the check, the descriptor keeps naming the process checked.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  // A file naming this very process is stale (we took over its id), and
  // signalling it would end this command instead of a daemon.
  if (*pid == ::getpid() || !is_our_daemon(*pid)) {
    if (pidfd >= 0) ::close(pidfd);
    platform::err("[quibbit] PID {} is not a quibbit daemon, not stopping it", *pid);
    // Our own file names a process that took over a dead daemon's id.
    if (pid_file_is_ours(pid_path)) remove_pid_file(pid_path);
    return 0;
  }
  platform::out("[quibbit] Stopping daemon (PID {})", *pid);
  if (terminate(*pid, pidfd) != 0) {
    const int error = errno;
    if (error == EPERM)
      platform::err("[quibbit] Permission denied to stop PID {} (EPERM)", *pid);
    else if (error == ESRCH)
      platform::err("[quibbit] Process {} not found (ESRCH)", *pid);
    else
      platform::err("[quibbit] kill({}) failed: {}", *pid, std::strerror(error));
  }
  if (pidfd >= 0) ::close(pidfd);
  remove_pid_file(pid_path);
  return 0;
}

int daemon_command() { return daemon_command_with(kDaemonPidFile, run_daemon); }

int stop_command() { return stop_command_with(kDaemonPidFile); }

}  // namespace qbt::cli
