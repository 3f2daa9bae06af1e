#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int run_daemon() {
  platform::err_line("[quibbit] run is not built yet");
  return 0;
}

}  // namespace qbt::cli
