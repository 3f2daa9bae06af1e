// `quibbit serve` with its PID file at a path of the test's choosing, so that
// tests and a real server on the same machine never see each other's file.
#include "main/serve_command.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return qbt::cli::serve_command_with(argv[1]);
}
