#pragma once
// The optional recording overlay: a python3 script, looked up once beside the
// executable, started at each press and killed at each release. The daemon
// never talks to it; its only job is to show that a recording runs.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qbt::cli {

// Looks in `exe_dir` and up to five of its parents for
// "scripts/recording_overlay.py", then "quibbit/scripts/recording_overlay.py";
// the first that exists wins.
std::optional<std::filesystem::path> find_overlay_script_from(const std::filesystem::path& exe_dir);

// The same, from the directory of the running executable.
std::optional<std::filesystem::path> find_overlay_script();

// At most one running overlay. Killed processes are reaped without waiting,
// so a kill never delays the release, and no zombie outlives the daemon.
class Overlay {
 public:
  explicit Overlay(std::optional<std::filesystem::path> script) : script_(std::move(script)) {}
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;
  ~Overlay();

  bool enabled() const { return script_.has_value(); }
  // Runs "python3 SCRIPT" (no shell), output to /dev/null, input inherited.
  // The error is the system's text. Does nothing without a script.
  std::expected<void, std::string> start();
  // SIGKILL to the running overlay, if any; errors are ignored.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void reap(bool block);

  std::optional<std::filesystem::path> script_;
  pid_t pid_ = -1;
  std::vector<pid_t> killed_;  // killed but not yet reaped
};

}  // namespace qbt::cli
