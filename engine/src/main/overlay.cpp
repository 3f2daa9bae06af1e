/*
 * Finds the overlay script by walking up from the executable's directory and runs it as a child
 * process with posix_spawnp. Overlay holds at most one live child pid. kill sends SIGKILL and
 * moves the pid to killed_, and reap removes each pid from there once waitpid has collected it,
 * waiting only in the destructor.
 */
#include "main/overlay.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qbt::cli {
namespace fs = std::filesystem;

namespace {
constexpr int kDirectoriesSearched = 6;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}
}  // namespace

std::optional<fs::path> find_overlay_script_from(const fs::path& exe_dir) {
  fs::path dir = exe_dir;
  // For an executable in /opt/q/bin, this checks /opt/q/bin, /opt/q, /opt and /, then stops at the
  // root.
  for (int i = 0; i < kDirectoriesSearched && !dir.empty(); ++i) {
    for (const fs::path& candidate :
         {dir / "scripts" / "recording_overlay.py", dir / "quibbit" / "scripts" / "recording_overlay.py"}) {
      if (path_exists(candidate)) return candidate;
    }
    const fs::path parent = dir.parent_path();
    if (parent == dir) break;  // the root has no parent
    dir = parent;
  }
  return std::nullopt;
}

std::optional<fs::path> find_overlay_script() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the executable's path there is no overlay.
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return find_overlay_script_from(exe.parent_path());
}

Overlay::~Overlay() {
  kill();
  // Blocking here waits for each killed child still listed.
  reap(/*block=*/true);
}

std::expected<void, std::string> Overlay::start() {
  if (!script_ || pid_ > 0) return {};
  // Collects overlays killed earlier before a new one starts.
  reap(/*block=*/false);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(std::strerror(rc));
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (int rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); rc != 0)
      return std::unexpected(std::strerror(rc));
  }

  std::string program = "python3";
  std::string script = script_->string();
  char* argv[] = {program.data(), script.data(), nullptr};
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ); rc != 0)
    return std::unexpected(std::strerror(rc));
  pid_ = pid;
  return {};
}

void Overlay::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  killed_.push_back(pid_);
  pid_ = -1;
  reap(/*block=*/false);
}

void Overlay::reap(bool block) {
  std::erase_if(killed_, [block](pid_t pid) {
    int status = 0;
    pid_t r;
    do {
      // r is 0 while the child still runs, which keeps its pid for a later pass.
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;  // reaped, or not ours to wait for any more
  });
}

}  // namespace qbt::cli
