/*
 * Copies text to the desktop clipboard by spawning the clipboard program with a pipe on its
 * standard input. The whole text is written into the pipe, and the pipe is closed so the program
 * sees end of input. The function then waits for the program to exit, and only exit status 0
 * counts as success. Every failure along the way comes back as a message naming the program; no
 * failure is printed.
 */
#include "output/clipboard.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <vector>

#include "platform/sigpipe.hpp"

extern char** environ;

namespace qbt::output {

namespace {

// A normal exit is rendered as its bare code, e.g. "1". A death by signal is rendered as "signal
// N" followed by the signal's name.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("{}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return fmt::format("{}", status);
}

}  // namespace

std::expected<void, std::string> copy_to_clipboard(std::string_view text) {
  const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
  const char* program = wayland ? "wl-copy" : "xclip";
  std::vector<char*> argv{const_cast<char*>(program)};
  if (!wayland) {
    argv.push_back(const_cast<char*>("-selection"));
    argv.push_back(const_cast<char*>("clipboard"));
  }
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the read end that is duplicated onto
  // its stdin. A stray inherited write end would keep the child from ever seeing end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("Failed to spawn {}: {}", program, std::strerror(errno)));
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);

  // Both programs stay in the background to own the selection; were they to
  // inherit our output, a reader of the engine's pipes would wait for them
  // until the clipboard changes hands.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the write end. If the child dies, further writes then fail with EPIPE
  // instead of blocking once the pipe is full.
  read_end.reset();
  if (spawn_error != 0) return std::unexpected(fmt::format("Failed to spawn {}: {}", program, std::strerror(spawn_error)));

  {
    platform::SigpipeBlock no_sigpipe;
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take fewer bytes than asked, so `done` advances until the whole text is in.
      // For example, a large text may go in as 65536 bytes and then the rest, as the child drains
      // the pipe.
      const ssize_t n = ::write(write_end.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int write_error = errno;
        write_end.reset();
        // Reaped all the same, so a long-running daemon collects no zombies.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(fmt::format("Failed to write to {}: {}", program, std::strerror(write_error)));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Closing the write end gives the child end of input. This must happen before waitpid, or the
  // parent and the child would each wait for the other.
  write_end.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(fmt::format("Failed to wait for {}: {}", program, std::strerror(errno)));
  // A nonzero exit and a death by signal both count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(fmt::format("{} exited with status {}", program, describe_status(status)));
  return {};
}

}  // namespace qbt::output
