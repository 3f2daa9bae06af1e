#include "main/commands.hpp"

#include "platform/console.hpp"

namespace qbt::cli {

int dispatch_command(int, char**) {
  platform::err_line("[quibbit] the command line is not built yet");
  return 0;
}

}  // namespace qbt::cli
