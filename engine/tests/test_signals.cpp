/*
 * Checks, in a forked child per signal, that the stop handlers use SA_RESTART and that SIGINT or
 * SIGTERM sets the process-wide stop flag instead of killing the process.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// In a child process: the stop flag is process-wide and never cleared.
TEST(StopSignals, SigintAndSigtermSetTheFlagWithRestartSemantics) {
  for (const int sig : {SIGINT, SIGTERM}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's exit code is a set of bits: 1 means the flag was already set, 2 means no
      // SA_RESTART, and 4 means the flag was unset after the raise.
      int code = 0;
      if (qbt::platform::stop_requested()) code |= 1;
      qbt::platform::install_stop_handlers();
      struct sigaction installed {};
      sigaction(sig, nullptr, &installed);
      if (!(installed.sa_flags & SA_RESTART)) code |= 2;
      raise(sig);
      if (!qbt::platform::stop_requested()) code |= 4;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the signal ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 0) << sig;
  }
}
