#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int bench_command() {
  platform::err_line("[quibbit] bench is not built yet");
  return 0;
}

int validate_command() {
  platform::err_line("[quibbit] validate is not built yet");
  return 0;
}

}  // namespace qbt::cli
