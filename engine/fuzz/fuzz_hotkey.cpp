// dictionary: engine/fuzz/dict/hotkey.dict
// The configured hotkey text ("shift+f6", "rcmd", "054").
#include "fuzz_support.hpp"
#include "platform/hotkey.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto hotkey = qbt::platform::parse_hotkey(qbt::fuzz::as_text(data, size));
  // A parsed hotkey may carry no modifier or shift alone; any other mask aborts, so the fuzzer
  // reports it.
  if (hotkey && hotkey->modifier_mask != 0 && hotkey->modifier_mask != qbt::platform::kShiftFlag) std::abort();
  return 0;
}
