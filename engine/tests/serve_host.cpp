// `quibbit serve` with its PID file at a path of the test's choosing, so that
// tests and a real server on the same machine never see each other's file.
// It starts as the engine's own main does.
#include "main/serve_command.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  qbt::platform::open_missing_standard_streams();
  if (argc != 2) return 2;
  return qbt::cli::serve_command_with(argv[1]);
}
