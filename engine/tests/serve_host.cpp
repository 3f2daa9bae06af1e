// `quibbit serve` with its PID file at a path of the test's choosing, so that
// tests and a real server on the same machine never see each other's file.
// It starts as the engine's own main does.
#include "main/serve_command.hpp"
#include "platform/console.hpp"

#include <string_view>

int main(int argc, char** argv) {
  qbt::platform::open_missing_standard_streams();
  // `serve_host serve PIDFILE`: its command line names the command, as
  // `quibbit serve` does, so that another server recognises it.
  if (argc != 3 || std::string_view(argv[1]) != "serve") return 2;
  return qbt::cli::serve_command_with(argv[2]);
}
