// PID files under /tmp, which any local user can write: read through the real
// file path, and the accepted value must be a usable process id. Whatever a
// file holds, when it names no running instance it is claimed: taken over
// with our id, and removed again.
#include "fuzz_support.hpp"
#include "main/pid_file.hpp"

#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = qbt::fuzz::write_scratch_file("quibbit.pid", data, size);
  const auto pid = qbt::cli::read_pid_file(path);
  if (pid && *pid <= 0) std::abort();

  auto claim = qbt::cli::PidFileClaim::claim(path, [](pid_t) { return false; }, /*replace_odd_file=*/false);
  if (claim.running() || !claim.error().empty()) std::abort();
  if (qbt::cli::read_pid_file(path) != ::getpid()) std::abort();
  claim.remove();
  if (std::filesystem::exists(path)) std::abort();
  return 0;
}
