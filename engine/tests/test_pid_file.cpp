#include "main/pid_file.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qbt::cli;
namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
}  // namespace

TEST(PidFile, ParsesOnlyAPositiveDecimal) {
  struct Case {
    std::string text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"123", 123},           {" 123\n", 123},     {"+42", 42},          {"\t7 \r\n", 7},
      {"\xC2\xA0" "9\xE2\x80\x83", 9},  // Unicode spaces are white space too
      {"abc", std::nullopt},  {"0", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"  ", std::nullopt},   {"12a", std::nullopt}, {"1 2", std::nullopt}, {"+", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"--1", std::nullopt},  {"\xFF" "12", std::nullopt}, {std::string("1\0", 2), std::nullopt},
      {"\xC0\xB1", std::nullopt},  // an overlong "1" is not UTF-8
      {"1\xED\xA0\x80", std::nullopt},  // nor is a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << '"' << c.text << '"';
}

// Claims `path` for this process, no other process counting as an instance.
PidFileClaim claim_alone(const fs::path& path) {
  return PidFileClaim::claim(path, [](pid_t) { return false; }, /*replace_odd_file=*/false);
}

TEST(PidFile, WriteReadRemove) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path path = dir->path() / "quibbit.pid";
  write_text(path, "a much longer old content that must go");
  auto claim = claim_alone(path);
  ASSERT_EQ(claim.error(), "");
  EXPECT_EQ(read_all(path), std::to_string(getpid()));  // no newline, truncated
  EXPECT_EQ(read_pid_file(path), getpid());
  claim.remove();
  EXPECT_FALSE(fs::exists(path));
  remove_pid_file(path);  // missing: silent
  EXPECT_EQ(read_pid_file(path), std::nullopt);
}

TEST(PidFile, WriteRefusesASymbolicLinkAtThePath) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path victim = dir->path() / "victim";
  const fs::path path = dir->path() / "quibbit.pid";
  write_text(victim, "precious");
  fs::create_symlink(victim, path);
  EXPECT_FALSE(claim_alone(path).error().empty());
  EXPECT_EQ(read_all(victim), "precious");
  // A dangling link must not create its target either.
  fs::remove(victim);
  EXPECT_FALSE(claim_alone(path).error().empty());
  EXPECT_FALSE(fs::exists(victim));
}

TEST(PidFile, WriteFailuresNameTheFile) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path fifo = dir->path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir->path() / "link";
  fs::create_symlink(dir->path() / "elsewhere", link);
  struct Case {
    fs::path path;
    std::string why;
  };
  const Case cases[] = {
      {dir->path(), "Is a directory"},
      {fifo, "not a regular file"},
      {link, "Too many levels of symbolic links"},
      {dir->path() / "missing/quibbit.pid", "No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_alone(c.path).error(), c.path.string() + ": " + c.why);
  }
}

TEST(PidFile, OddFilesReadAsNoPid) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path fifo = dir->path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_pid_file(fifo), std::nullopt);  // and does not hang
  EXPECT_EQ(read_pid_file(dir->path()), std::nullopt);
  const fs::path big = dir->path() / "big";
  write_text(big, std::string(100000, ' ') + "12");
  EXPECT_EQ(read_pid_file(big), std::nullopt);
}

TEST(PidFile, ProcessRunning) {
  EXPECT_TRUE(process_running(getpid()));
  auto child = qbt::fixtures::ChildProcess::spawn({"true"});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(process_running(pid));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-1));
}

namespace {

// Set in a copy of this program started by copy_of_this_program: the copy
// waits for a signal before any test runs.
[[maybe_unused]] const bool kWaitingCopy = [] {
  if (std::getenv("QBT_TEST_WAIT_FOR_SIGNAL"))
    for (;;) ::pause();
  return false;
}();

// This very program, run with `command` after its name and waiting to be
// signalled: a running daemon of ours when the command is the daemon's.
qbt::fixtures::ChildProcess copy_of_this_program(const std::vector<std::string>& command) {
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), command.begin(), command.end());
  auto child = qbt::fixtures::ChildProcess::spawn(argv, {.env = {{"QBT_TEST_WAIT_FOR_SIGNAL", "1"}}});
  EXPECT_TRUE(child) << child.error();
  std::string cmdline;
  for (const auto& a : argv) cmdline += a + '\0';
  // Until its exec, the child still has our command line.
  EXPECT_TRUE(qbt::fixtures::wait_until(
      [&] { return read_all(fmt::format("/proc/{}/cmdline", child->pid())) == cmdline; }));
  return std::move(*child);
}

// `sleep 30` once it runs sleep: until its exec, a freshly forked child is
// still a copy of this program.
qbt::fixtures::ChildProcess other_program() {
  auto child = qbt::fixtures::ChildProcess::spawn({"sleep", "30"});
  EXPECT_TRUE(child) << child.error();
  EXPECT_TRUE(qbt::fixtures::wait_until([&] {
    std::error_code ec;
    return fs::read_symlink(fmt::format("/proc/{}/exe", child->pid()), ec).filename() == "sleep";
  }));
  return std::move(*child);
}

}  // namespace

TEST(PidFile, CommandLineNamesOurProgramAndSubcommand) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    bool matches;
  };
  const Case cases[] = {
      {"quibbit\0daemon\0"s, true},
      {"/usr/local/bin/quibbit\0run\0"s, true},
      {"./quibbit\0daemon\0--extra\0"s, true},
      {"quibbit\0daemon"s, true},  // no final NUL
      {"quibbit\0serve\0"s, false},
      {"quibbit\0setup\0--model\0tiny\0"s, false},
      {"quibbit\0file\0daemon\0"s, false},  // a recording named "daemon"
      {"quibbit\0"s, true},  // no command runs the daemon too
      {"quibbit\0\0"s, false},  // an empty argument is not "no command"
      {"quibbit\0--\0setup\0"s, true},  // the parser runs the daemon here
      {"quibbit"s, false},
      {""s, false},
      {"sleep\01000\0"s, false},
      {"xquibbit\0daemon\0"s, false},
      {"quibbit daemon\0"s, false},  // one argument that only reads like two
      {"/tmp/quibbit/sh\0daemon\0"s, false},
      {"quibbit\0daemons\0"s, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_line_matches(c.cmdline, "quibbit", {"daemon", "run", ""}), c.matches) << c.cmdline;
  EXPECT_TRUE(command_line_matches("quibbit\0serve\0"s, "quibbit", {"serve"}));
  EXPECT_FALSE(command_line_matches("quibbit\0"s, "quibbit", {"serve"}));
}

TEST(PidFile, OnlyACopyOfThisProgramIsThisProgram) {
  auto copy = copy_of_this_program({"daemon"});
  EXPECT_TRUE(is_this_program(copy.pid(), {"daemon"}));
  // Our executable alone is not enough: the command has to be one asked for.
  EXPECT_FALSE(is_this_program(copy.pid(), {"serve", ""}));
  EXPECT_FALSE(is_this_program(getpid(), {"daemon", "run", ""})) << "this test program runs no command";
  auto sleeper = other_program();
  EXPECT_FALSE(is_this_program(sleeper.pid(), {"daemon", "run", "serve"}));
  EXPECT_FALSE(is_this_program(0, {"daemon"}));
  EXPECT_FALSE(is_this_program(-1, {"daemon"}));
}

TEST(PidFile, ReadDoesNotFollowALink) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path target = dir->path() / "elsewhere";
  write_text(target, std::to_string(getpid()));
  fs::create_symlink(target, dir->path() / "quibbit.pid");
  EXPECT_EQ(read_pid_file(target), getpid());
  EXPECT_EQ(read_pid_file(dir->path() / "quibbit.pid"), std::nullopt);
}

// ------------------------------------------------------------------ daemon and stop

#include "main/pid_commands.hpp"
#include "platform/console.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <thread>


namespace {

struct PidCommandTest : testing::Test {
  void SetUp() override {
    auto d = qbt::fixtures::TempDir::create();
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    path = dir->path() / "quibbit.pid";
  }
  // Runs `command`, returning its (stdout, stderr).
  template <class F>
  std::pair<std::string, std::string> capture(F command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(command(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }
  std::optional<qbt::fixtures::TempDir> dir;
  fs::path path;
};

std::string pid_str(pid_t pid) { return std::to_string(pid); }

}  // namespace

TEST_F(PidCommandTest, DaemonRefusesWhileAnotherRuns) {
  auto other = copy_of_this_program({"daemon"});
  write_text(path, fmt::format(" {}\n", other.pid()));
  bool ran = false;
  const auto [out, err] = capture([&] { return daemon_command_with(path, [&] { ran = true; return 0; }); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[quibbit] Daemon already running (PID " + pid_str(other.pid()) + ")\n");
  EXPECT_EQ(read_pid_file(path), other.pid());
}

TEST_F(PidCommandTest, DaemonStartsOverStaleOrMalformedFiles) {
  auto ended = qbt::fixtures::ChildProcess::spawn({"true"});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ended->wait_for(std::chrono::seconds(5));
  // A live process that is not a daemon of ours does not count either.
  auto sleeper = other_program();
  // Nor does one of ours that runs another command.
  auto setup = copy_of_this_program({"setup"});
  for (const std::string& content : {std::string("abc"), std::string("0"), std::string("-1"), std::string(""),
                                     pid_str(dead), pid_str(getpid()), pid_str(sleeper.pid()),
                                     pid_str(setup.pid())}) {
    write_text(path, content);
    std::optional<pid_t> during;
    const auto [out, err] = capture([&] {
      return daemon_command_with(path, [&] { during = read_pid_file(path); return 0; });
    });
    EXPECT_EQ(during, getpid()) << content;
    EXPECT_EQ(out, "[quibbit] Daemon started (PID " + pid_str(getpid()) + ")\n");
    EXPECT_EQ(err, "") << content;
    EXPECT_FALSE(fs::exists(path));
  }
}

namespace {
// How many descriptors of this process have `path` open.
int opened_here(const fs::path& path) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(fd.path(), ec) == path;
  }
  return n;
}
}  // namespace

// A start that finds the file locked by one that has yet to write its id
// waits: it is refused with the id once written, or takes the name over when
// the holder removes its file and ends meanwhile.
TEST_F(PidCommandTest, AStartFindingTheFileLockedWaitsForItsHolder) {
  auto other = copy_of_this_program({"daemon"});
  struct Case {
    const char* what;
    std::function<void(int holder)> then;
    bool runs;
  };
  const Case cases[] = {
      {"the holder writes its id",
       [&](int holder) { ASSERT_TRUE(qbt::platform::write_all(holder, pid_str(other.pid()))); }, false},
      {"the holder removes its file", [&](int) { fs::remove(path); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbt::platform::UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    std::thread holding([&] {
      // Once the start has the file open too, it is waiting on the lock.
      EXPECT_TRUE(qbt::fixtures::wait_until([&] { return opened_here(path) >= 2; }, std::chrono::seconds(60)));
      c.then(holder.get());
      holder.reset();
    });
    std::optional<pid_t> during;
    const auto [out, err] = capture([&] {
      return daemon_command_with(path, [&] { during = read_pid_file(path); return 0; });
    });
    holding.join();
    if (c.runs) {
      EXPECT_EQ(during, getpid());
      EXPECT_EQ(err, "");
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(during, std::nullopt) << "started beside the holder";
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "[quibbit] Daemon already running (PID " + pid_str(other.pid()) + ")\n");
      EXPECT_EQ(read_pid_file(path), other.pid());
    }
    fs::remove(path);
  }
}

TEST_F(PidCommandTest, DaemonRunsEvenWhenTheFileCannotBeWritten) {
  const fs::path victim = dir->path() / "victim";
  write_text(victim, "keep");
  fs::create_symlink(victim, path);
  bool ran = false;
  const auto [out, err] = capture([&] { return daemon_command_with(path, [&] { ran = true; return 0; }); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, "[quibbit] Failed to write PID file: " + path.string() + ": Too many levels of symbolic links\n");
  EXPECT_EQ(out, "[quibbit] Daemon started (PID " + pid_str(getpid()) + ")\n");
  EXPECT_EQ(read_all(victim), "keep");
}

TEST_F(PidCommandTest, StopWithoutADaemon) {
  for (const std::optional<std::string>& content : {std::optional<std::string>(), std::optional<std::string>("abc"),
                                                   std::optional<std::string>("0"), std::optional<std::string>("-1"),
                                                   std::optional<std::string>("")}) {
    if (content) write_text(path, *content);
    const auto [out, err] = capture([&] { return stop_command_with(path); });
    EXPECT_EQ(out, "[quibbit] No daemon running\n");
    EXPECT_EQ(err, "");
    fs::remove(path);
  }
}

TEST_F(PidCommandTest, StopCleansUpAStaleFile) {
  auto ended = qbt::fixtures::ChildProcess::spawn({"true"});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ended->wait_for(std::chrono::seconds(5));
  write_text(path, pid_str(dead));
  const auto [out, err] = capture([&] { return stop_command_with(path); });
  EXPECT_EQ(out, "[quibbit] Stale PID file (process " + pid_str(dead) + " not running), cleaning up\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PidCommandTest, StopSignalsTheDaemonAndRemovesTheFile) {
  auto daemon = copy_of_this_program({"daemon"});
  write_text(path, pid_str(daemon.pid()));
  const auto [out, err] = capture([&] { return stop_command_with(path); });
  EXPECT_EQ(out, "[quibbit] Stopping daemon (PID " + pid_str(daemon.pid()) + ")\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(path));
  const auto status = daemon.wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// A PID file may name a process of ours that is no daemon: a `setup` or a
// `file` is never stopped. The wait status tells whether stop signalled it:
// SIGTERM if it did, the test's own SIGKILL if not.
TEST_F(PidCommandTest, StopSignalsOnlyTheDaemonsCommands) {
  struct Case {
    std::vector<std::string> command;
    bool stopped;
  };
  const Case cases[] = {
      {{"daemon"}, true},
      {{"run"}, true},
      {{}, true},
      {{"setup", "--model", "tiny"}, false},
      {{"file", "/tmp/x.wav"}, false},
      {{"serve"}, false},
      {{"stop"}, false},
  };
  for (const auto& c : cases) {
    const std::string what = c.command.empty() ? "no command" : c.command.front();
    SCOPED_TRACE(what);
    auto copy = copy_of_this_program(c.command);
    write_text(path, pid_str(copy.pid()));
    const auto [out, err] = capture([&] { return stop_command_with(path); });
    if (c.stopped) {
      EXPECT_EQ(out, "[quibbit] Stopping daemon (PID " + pid_str(copy.pid()) + ")\n");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "[quibbit] PID " + pid_str(copy.pid()) + " is not a quibbit daemon, not stopping it\n");
    }
    EXPECT_FALSE(fs::exists(path));
    ::kill(copy.pid(), SIGKILL);
    const auto status = copy.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.stopped ? SIGTERM : SIGKILL);
  }
}

// `quibbit stop` whose PID file names stop itself (its id was a dead
// daemon's) must not end itself. /tmp is a tmpfs of a mount namespace of its
// own, so the real PID file is never touched; the program is copied into it,
// as the build tree may itself lie under /tmp.
TEST(StopCommand, AFileNamingStopItselfIsRefused) {
  const std::string script =
      "exec 3<\"$QUIBBIT\" || exit 78\n"
      "mount -t tmpfs qbt-test /tmp || exit 77\n"
      "cat <&3 >/tmp/quibbit && chmod +x /tmp/quibbit || exit 78\n"
      "sh -c 'printf %s $$ > /tmp/quibbit.pid; exec /tmp/quibbit stop'\n"
      "echo \"--- $?\"\n"
      "test -e /tmp/quibbit.pid && echo left\n"
      "exit 0\n";
  const auto r = qbt::fixtures::run_program({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script},
                                            {.env = {{"QUIBBIT", std::string(QBT_QUIBBIT_EXE)}}});
  if (r.exit_code() == 77 || r.exit_code() == 1) GTEST_SKIP() << "no private /tmp here: " << r.err;
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "--- 0\n") << "ended by its own signal (143) or left its stale file";
  const std::regex refusal(R"(\[quibbit\] PID \d+ is not a quibbit daemon, not stopping it\n)");
  EXPECT_TRUE(std::regex_match(r.err, refusal)) << r.err;
}

TEST_F(PidCommandTest, StopLeavesAProcessThatIsNotOursAlone) {
  auto sleeper = other_program();
  write_text(path, pid_str(sleeper.pid()));
  const auto [out, err] = capture([&] { return stop_command_with(path); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[quibbit] PID " + pid_str(sleeper.pid()) + " is not a quibbit daemon, not stopping it\n");
  EXPECT_FALSE(sleeper.wait_for(std::chrono::milliseconds(300))) << "the process was signalled";
  EXPECT_FALSE(fs::exists(path)) << "our own file names a process that took over a dead daemon's id";
}

TEST_F(PidCommandTest, StopDoesNotFollowALinkedPidFile) {
  auto daemon = copy_of_this_program({"daemon"});
  const fs::path target = dir->path() / "elsewhere";
  write_text(target, pid_str(daemon.pid()));
  fs::create_symlink(target, path);
  const auto [out, err] = capture([&] { return stop_command_with(path); });
  EXPECT_EQ(out, "[quibbit] No daemon running\n");
  EXPECT_FALSE(daemon.wait_for(std::chrono::milliseconds(300))) << "the linked file's process was signalled";
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_all(target), pid_str(daemon.pid()));
}

TEST_F(PidCommandTest, AFifoAtThePathHangsNeitherCommand) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ::alarm(30);  // a blocking open of the FIFO would hang here for good
  bool ran = false;
  const auto [out, err] = capture([&] { return daemon_command_with(path, [&] { ran = true; return 0; }); });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, "[quibbit] Failed to write PID file: " + path.string() + ": not a regular file\n");
  EXPECT_EQ(out, "[quibbit] Daemon started (PID " + pid_str(getpid()) + ")\n");
  EXPECT_EQ(capture([&] { return stop_command_with(path); }).first, "[quibbit] No daemon running\n");
  ::alarm(0);
  EXPECT_EQ(fs::status(path).type(), fs::file_type::fifo) << "not the daemon's file to remove";
}
