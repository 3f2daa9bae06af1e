/*
 * Tests copy_to_clipboard against a real X server and against fake programs. XvfbClipboard forks
 * an Xvfb per test, learns its display number through a pipe, points DISPLAY at it and unsets
 * WAYLAND_DISPLAY, then reads the selection back with xclip. FakeClipboard makes a temporary
 * directory the whole PATH and writes small shell scripts into it; each script records its
 * arguments and input into files beside itself. ScopedEnv changes one environment variable and
 * puts the previous state back on destruction, so both fixtures keep them in optionals that are
 * destroyed after TearDown.
 */
#include "output/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using qbt::output::copy_to_clipboard;

namespace {

class ScopedEnv {
 public:
  // The old value is copied into a string at once, since a pointer from getenv need not stay valid
  // after setenv. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  // Empty when the variable was unset, so the destructor unsets it again rather than setting it to
  // an empty string.
  std::optional<std::string> old_;
};

// Runs the command through the shell and appends its standard output in 4096-byte chunks until end
// of file. Returns an empty string if popen fails; the exit status is ignored.
std::string run_and_read(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An X server of the test's own; Xvfb picks a free display number itself.
class XvfbClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // With -displayfd, Xvfb writes the display number and a newline to this pipe once it is ready.
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(fds[0]);
      // Xvfb's own output goes to /dev/null. If exec fails, the child exits with 127.
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops its write end, so if Xvfb dies before writing, read sees end of file and
    // the loop stops.
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 10'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // Clearing WAYLAND_DISPLAY steers copy_to_clipboard to xclip.
    display_.emplace("DISPLAY", (":" + number).c_str());
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
  }
  void TearDown() override {
    if (pid_ > 0) {
      // pid_ stays -1 unless fork succeeded, so a failed SetUp kills nothing.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // xclip's parent exits before its background child owns the selection,
  // so for a moment the clipboard may still hold what was there before.
  static std::string clipboard_settles_on(const std::string& expected) {
    std::string now;
    // Up to 300 tries 10 ms apart, about 3 seconds. The last read is returned, so a mismatch shows
    // the stale content in the failure.
    for (int i = 0; i < 300; ++i) {
      now = run_and_read("xclip -selection clipboard -o 2>/dev/null");
      if (now == expected) break;
      usleep(10'000);
    }
    return now;
  }

  pid_t pid_ = -1;
  std::optional<ScopedEnv> display_, wayland_;
};

// A directory of stand-in clipboard programs put alone on PATH.
class FakeClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbt_clip_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only programs written by program() can be found. Any other name fails to spawn with "No such
    // file or directory".
    path_.emplace("PATH", dir_.c_str());
  }
  void TearDown() override {
    path_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Writes a /bin/sh script with the given body. Mode 0755 makes it executable.
  void program(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  // Returns the whole file in binary, or an empty string if it does not exist.
  std::string file(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace

TEST_F(XvfbClipboard, XclipHoldsTheTextAfterwards) {
  // Non-ASCII text, a newline, $(...) and quotes would all be altered by a shell. An exact
  // read-back shows the bytes reached xclip unchanged.
  const std::string text = "Héllo wörld — ✓ 日本\nsecond line $(echo no shell) 'quoted'";
  ASSERT_TRUE(copy_to_clipboard(text).has_value());
  EXPECT_EQ(clipboard_settles_on(text), text);
  // An empty text also succeeds and empties the selection.
  ASSERT_TRUE(copy_to_clipboard("").has_value());
  EXPECT_EQ(clipboard_settles_on(""), "");
}

TEST_F(XvfbClipboard, BackgroundedXclipDoesNotHoldOurOutputOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // After this close, only descriptors 1 and 2 hold the pipe's write end. If xclip's background
  // child inherited them, the read below would block instead of seeing end of file.
  close(fds[1]);
  const auto copied = copy_to_clipboard("kept");
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  // With every writer gone the pipe reads end of file at once.
  pollfd pfd{fds[0], POLLIN, 0};
  // End of file counts as readable. A 5 second timeout returns 0 and fails.
  ASSERT_EQ(poll(&pfd, 1, 5'000), 1);
  char c;
  // 0 means end of file: nothing was written to our output, and no writer remains.
  EXPECT_EQ(read(fds[0], &c, 1), 0);
  close(fds[0]);
  EXPECT_EQ(clipboard_settles_on("kept"), "kept");
}

TEST_F(FakeClipboard, WaylandUsesWlCopyWithTheTextOnItsInput) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  // $0 is the script's own path, so the records land in the fixture directory. The xclip script
  // exits 9, so picking it would fail the copy.
  program("wl-copy", "echo \"$#\" > \"$0.args\"; exec /bin/cat > \"$0.out\"");
  program("xclip", "exit 9");
  // The backticks would run date if the text passed through a shell.
  ASSERT_TRUE(copy_to_clipboard("tëxt `date`").has_value());
  EXPECT_EQ(file("wl-copy.out"), "tëxt `date`");
  // "0\n": wl-copy gets no arguments, only the text on its input.
  EXPECT_EQ(file("wl-copy.args"), "0\n");
}

TEST_F(FakeClipboard, X11UsesXclipOnTheClipboardSelection) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  program("xclip", "echo \"$@\" > \"$0.args\"; exec /bin/cat > \"$0.out\"");
  ASSERT_TRUE(copy_to_clipboard("abc").has_value());
  EXPECT_EQ(file("xclip.out"), "abc");
  EXPECT_EQ(file("xclip.args"), "-selection clipboard\n");
}

TEST_F(FakeClipboard, FailuresNameTheProgram) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  // No xclip exists yet, so the spawn itself fails with the system's ENOENT text.
  auto missing = copy_to_clipboard("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to spawn xclip: No such file or directory");

  // The script drains its input before exiting, so the write succeeds and only the exit status
  // fails.
  program("xclip", "/bin/cat > /dev/null; exit 3");
  auto status = copy_to_clipboard("x");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "xclip exited with status 3");

  // $$ is the shell itself, so xclip dies of SIGKILL. The message gives the signal number and its
  // name.
  program("xclip", "/bin/cat > /dev/null; kill -9 $$");
  auto signal = copy_to_clipboard("x");
  ASSERT_FALSE(signal.has_value());
  EXPECT_EQ(signal.error(), "xclip exited with status signal 9 (Killed)");

  // A WAYLAND_DISPLAY that is set but empty still selects wl-copy. This inner ScopedEnv is
  // destroyed first, restoring the unset state before the outer one restores the original.
  ScopedEnv on_wayland("WAYLAND_DISPLAY", "");
  auto wl_missing = copy_to_clipboard("x");
  ASSERT_FALSE(wl_missing.has_value());
  EXPECT_EQ(wl_missing.error(), "Failed to spawn wl-copy: No such file or directory");
}

TEST_F(FakeClipboard, ReaderThatQuitsEarlyIsAWriteFailureNotACrash) {
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  // The script closes its input and exits without reading, so writing more than a pipe buffer
  // holds must fail with EPIPE.
  program("xclip", "exec 0<&-; exit 0");
  // 4 << 20 is 4,194,304 bytes.
  const std::string big(4 << 20, 'x');  // far beyond a pipe's buffer
  auto r = copy_to_clipboard(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write to xclip: Broken pipe");
  sigset_t pending;
  // After the call returns, no SIGPIPE may be left pending on the test process.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}
