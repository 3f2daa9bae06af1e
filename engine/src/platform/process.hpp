#pragma once
// Running an outside program to completion and collecting what it printed.
#include <expected>
#include <string>
#include <vector>

namespace qbt::platform {

struct ProcessOutput {
  int status = 0;        // as waitpid reports it
  std::string out;       // standard output
  std::string err;       // standard error
};

// Starts `program` (found through PATH) with `args`, standard input on
// /dev/null, and waits for it while reading both of its output streams. The
// error is the system's text for a program that could not be started.
std::expected<ProcessOutput, std::string> run_and_capture(const std::string& program,
                                                          const std::vector<std::string>& args);

// "exit status: 1", "signal: 9 (Killed)".
std::string describe_exit(int status);

}  // namespace qbt::platform
