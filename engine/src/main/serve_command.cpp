#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int serve_command() {
  platform::err_line("[quibbit] serve is not built yet");
  return 0;
}

}  // namespace qbt::cli
