#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int setup_command(const std::string&) {
  platform::err_line("[quibbit] setup is not built yet");
  return 0;
}

}  // namespace qbt::cli
