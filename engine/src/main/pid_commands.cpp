#include "main/pid_commands.hpp"

#include "main/handlers.hpp"
#include "main/pid_file.hpp"
#include "platform/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace qbt::cli {

int daemon_command_with(const std::filesystem::path& pid_path, const std::function<int()>& run) {
  // A file that names this very process is stale (its id has been reused by
  // us): refusing to start because of ourselves would be plainly wrong.
  if (const auto pid = read_pid_file(pid_path); pid && *pid != ::getpid() && process_running(*pid)) {
    platform::err("[quibbit] Daemon already running (PID {})", *pid);
    return 0;
  }
  if (auto written = write_pid_file(pid_path); !written)
    platform::err("[quibbit] Failed to write PID file: {}", written.error());
  platform::out("[quibbit] Daemon started (PID {})", ::getpid());
  const int status = run();
  remove_pid_file(pid_path);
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
  platform::out("[quibbit] Stopping daemon (PID {})", *pid);
  if (::kill(*pid, SIGTERM) != 0) {
    const int error = errno;
    if (error == EPERM)
      platform::err("[quibbit] Permission denied to stop PID {} (EPERM)", *pid);
    else if (error == ESRCH)
      platform::err("[quibbit] Process {} not found (ESRCH)", *pid);
    else
      platform::err("[quibbit] kill({}) failed: {}", *pid, std::strerror(error));
  }
  remove_pid_file(pid_path);
  return 0;
}

int daemon_command() { return daemon_command_with(kDaemonPidFile, run_daemon); }

int stop_command() { return stop_command_with(kDaemonPidFile); }

}  // namespace qbt::cli
