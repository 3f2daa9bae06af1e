// quibbit: push-to-talk dictation engine.
#include "main/commands.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  // Comes before the parse, which may already write to descriptors 1 and 2.
  qbt::platform::open_missing_standard_streams();
  return qbt::cli::dispatch_command(argc, argv);
}
