#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int file_command(const std::filesystem::path&) {
  platform::err_line("[quibbit] file is not built yet");
  return 0;
}

}  // namespace qbt::cli
