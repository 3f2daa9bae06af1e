#pragma once
// The `daemon` and `stop` commands against a given PID file and loop, so that
// tests can run them without the real /tmp file or the real loop.
#include <filesystem>
#include <functional>

namespace qbt::cli {

// PID-file check and write, then `run` in the foreground, then the file's
// removal. Returns `run`'s status, or 0 when a daemon is already running.
int daemon_command_with(const std::filesystem::path& pid_path, const std::function<int()>& run);

// Sends SIGTERM to the daemon the file names and removes the file. Always 0.
int stop_command_with(const std::filesystem::path& pid_path);

}  // namespace qbt::cli
