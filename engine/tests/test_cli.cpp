// The command line, run against the built program, and the environment
// switches that steer the commands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "main/commands.hpp"
#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace {

// Sets or removes one variable for the life of the guard.
class ScopedEnv {
 public:
  // `name` is kept as a pointer and must outlive the guard. The previous value, if any, is copied
  // so the destructor can put it back.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Presence is not enough: an absent variable is unset, and any value with valid UTF-8, including
// empty or "0", is set. Byte sequences that are not valid UTF-8 count as unset even though the
// variable exists.
TEST(EnvSwitch, SetMeansPresentWithValidText) {
  struct Case { const char* value; bool set; };
  for (auto c : {Case{nullptr, false}, Case{"", true}, Case{"0", true}, Case{"ja", true},
                 Case{"h\xc3\xa9", true}, Case{"\xff", false}, Case{"\xc3", false},
                 Case{"\xc0\xaf", false}, Case{"\xed\xa0\x80", false}}) {
    ScopedEnv env("QBT_TEST_SWITCH", c.value);
    EXPECT_EQ(qbt::platform::env_switch_set("QBT_TEST_SWITCH"), c.set)
        << (c.value ? c.value : "(absent)");
  }
}

// Without the switch, both decoder flags must be true. Once set, the switch forces the CPU path
// only when the third argument is true. An invalid value leaves the switch unset.
TEST(DecoderPath, GpuPathNeedsBothDecodersAndNoForcedCpu) {
  using qbt::platform::use_gpu_path;
  {
    ScopedEnv env("QBT_CPU_DECODER", nullptr);
    EXPECT_TRUE(use_gpu_path(true, true, true));
    EXPECT_FALSE(use_gpu_path(true, false, false));
    EXPECT_FALSE(use_gpu_path(false, true, false));
  }
  {
    ScopedEnv env("QBT_CPU_DECODER", "");
    EXPECT_FALSE(use_gpu_path(true, true, true));  // daemon loop, file
    EXPECT_TRUE(use_gpu_path(true, true, false));  // serve, bench ignore it
  }
  {
    ScopedEnv env("QBT_CPU_DECODER", "\xfe");
    EXPECT_TRUE(use_gpu_path(true, true, true));
  }
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs the built program with `args` and collects both streams and the exit
// status. HOME points at an empty directory so nothing of the user's is read.
ProgramRun run_quibbit(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  // In the child, the pipe write ends become standard output and error. All four pipe descriptors
  // are closed so that only the redirected copies stay open. Exit status 127 marks a failed exec.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    setenv("HOME", "/nonexistent-qbt-home", 1);
    std::vector<char*> argv{const_cast<char*>(QBT_QUIBBIT_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write ends; otherwise reads would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  // Both pipes are polled together, so a child filling one pipe while the test reads the other
  // cannot deadlock. A quiet 10 s, or a poll error, ends collection.
  while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, so a closed pipe is read until it returns end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Follows the shell's convention: a normal exit gives its code, death by a signal gives 128 plus
  // the signal number.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(CommandLine, ProgramHelpListsTheEightSubcommandsInOrder) {
  for (const char* ask : {"--help", "-h", "help"}) {
    SCOPED_TRACE(ask);
    const ProgramRun r = run_quibbit({ask});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Push-to-talk speech-to-text on the CPU")) << r.out;
    EXPECT_TRUE(contains(r.out, "quibbit")) << r.out;
    const char* subcommands[][2] = {
        {"setup", "Download model weights and extract to local storage"},
        {"run", "Run QBT daemon (default)"},
        {"daemon", "Start as background daemon"},
        {"stop", "Stop running daemon"},
        {"bench", "Benchmark GPU pipeline per-stage timing"},
        {"validate", "Validate model accuracy (WER test)"},
        {"file", "Transcribe a WAV file"},
        {"serve", "Persistent server mode: read WAV paths from stdin, write JSON to stdout"},
    };
    std::size_t at = 0;
    for (const auto& [name, about] : subcommands) {
      // A missing name makes find return npos, and npos + 1 wraps to 0, which the next assert
      // catches. Starting from `at` makes the subcommands appear in the listed order.
      const std::size_t found = r.out.find(fmt::format("\n  {} ", name), at) + 1;
      ASSERT_NE(found, 0u) << name << " missing or out of order:\n" << r.out;
      // The description must lie on the same line as its subcommand.
      EXPECT_TRUE(contains(r.out.substr(found, r.out.find('\n', found) - found), about)) << name;
      at = found;
    }
    EXPECT_FALSE(contains(r.out, "version")) << r.out;
  }
}

TEST(CommandLine, SubcommandHelpCarriesOptionsAndValueNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{"setup", "--help"}, {"--model MODEL", "Whisper model size: tiny, base, small, medium, or large-v3", "large-v3"}},
      {{"help", "setup"}, {"--model MODEL", "Whisper model size: tiny, base, small, medium, or large-v3"}},
      {{"bench", "-h"}, {"--model MODEL", "Model variant (ignored, Whisper runs by default)"}},
      {{"file", "--help"}, {"PATH", "Path to WAV audio file"}},
      {{"serve", "--help"}, {"Persistent server mode: read WAV paths from stdin, write JSON to stdout"}},
  };
  // These subcommands are checked only for help naming the usage line; the cases below also check
  // options and value names.
  for (const char* sub : {"run", "daemon", "stop", "validate"}) {
    const ProgramRun r = run_quibbit({sub, "-h"});
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_TRUE(contains(r.out, fmt::format("quibbit {}", sub))) << r.out;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProgramRun r = run_quibbit(c.args);
    EXPECT_EQ(r.status, 0);
    for (const auto& t : c.texts) EXPECT_TRUE(contains(r.out, t)) << t << " not in:\n" << r.out;
  }
}

TEST(CommandLine, UsageErrorsExitTwoWithMessageAndUsageOnStderr) {
  // Version requests, unknown words, missing or extra paths, missing or repeated option values,
  // the short -m form, invalid UTF-8 values and unknown flags all count as usage errors.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"version"}, {"nope"}, {"file"}, {"file", "a.wav", "b.wav"},
      {"setup", "--model"}, {"setup", "-m", "tiny"}, {"setup", "--model", "tiny", "--model", "base"},
      {"setup", "--model", "\xff"}, {"run", "stop"}, {"stop", "--force"}, {"help", "nope"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProgramRun r = run_quibbit(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: quibbit")) << r.err;
  }
}

// Parsing alone, in-process, so no handler runs: later handlers start the
// daemon or download models.
TEST(CommandLine, ParseResultCarriesEachSubcommandsValues) {
  using qbt::cli::Subcommand;
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "quibbit");
    return qbt::cli::parse_command_line(static_cast<int>(args.size()), args.data());
  };
  struct Case {
    std::vector<const char*> args;
    Subcommand command;
  };
  const Case cases[] = {
      {{}, Subcommand::none},          {{"run"}, Subcommand::run},
      {{"daemon"}, Subcommand::daemon}, {{"stop"}, Subcommand::stop},
      {{"bench"}, Subcommand::bench},   {{"validate"}, Subcommand::validate},
      {{"serve"}, Subcommand::serve},   {{"setup"}, Subcommand::setup},
  };
  for (const auto& c : cases) {
    auto inv = parse(c.args);
    ASSERT_TRUE(inv) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(inv->command, c.command);
  }
  // Setup defaults to large-v3 and accepts both the separate and the `=` form of its option. Bench
  // leaves its model empty unless one is given.
  EXPECT_EQ(parse({"setup"})->setup_model, "large-v3");
  EXPECT_EQ(parse({"setup", "--model", "tiny"})->setup_model, "tiny");
  EXPECT_EQ(parse({"setup", "--model=base"})->setup_model, "base");
  EXPECT_EQ(parse({"bench"})->bench_model, std::nullopt);
  auto bench = parse({"bench", "--model", "tiny"});
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->command, Subcommand::bench);
  EXPECT_EQ(bench->bench_model, "tiny");
  // A path is bytes, not text, and may be named like a subcommand.
  for (const char* path : {"/tmp/a b.wav", "caf\xe9\xff.wav", "run"}) {
    auto file = parse({"file", path});
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(file->command, Subcommand::file);
    EXPECT_EQ(file->file_path, std::filesystem::path(path));
  }
}

}  // namespace
