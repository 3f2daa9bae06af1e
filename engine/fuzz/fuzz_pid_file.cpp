// PID files under /tmp, which any local user can write: read through the real
// file path, and the accepted value must be a usable process id.
#include "fuzz_support.hpp"
#include "main/pid_file.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = qbt::fuzz::write_scratch_file("quibbit.pid", data, size);
  const auto pid = qbt::cli::read_pid_file(path);
  if (pid && *pid <= 0) std::abort();
  return 0;
}
