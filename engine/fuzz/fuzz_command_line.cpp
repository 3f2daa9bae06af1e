// options: -close_fd_mask=3
// The command line: arguments separated by NUL bytes, after the program
// name. Help and usage errors go to the discarded standard streams.
#include "fuzz_support.hpp"
#include "main/commands.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qbt::fuzz::as_text(data, size);
  std::vector<std::string> args{"quibbit"};
  if (!input.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t nul = input.find('\0', start);
      args.emplace_back(input.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  (void)qbt::cli::parse_command_line(static_cast<int>(args.size()), argv.data());
  return 0;
}
