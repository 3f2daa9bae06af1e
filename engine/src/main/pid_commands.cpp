#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int daemon_command() {
  platform::err_line("[quibbit] daemon is not built yet");
  return 0;
}

int stop_command() {
  platform::err_line("[quibbit] stop is not built yet");
  return 0;
}

}  // namespace qbt::cli
