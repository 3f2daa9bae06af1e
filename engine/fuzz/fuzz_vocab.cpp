// dictionary: engine/fuzz/dict/json.dict
// The tokenizer's "vocab.json", read from a file as the engine does, and the
// text of the ids it defines, which goes on into the focused window.
#include "decode/whisper_tokenizer.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = qbt::fuzz::write_scratch_file("vocab.json", data, size);
  const auto tokenizer = qbt::decode::load_vocab(path);
  if (!tokenizer) return 0;
  // Every id the file defines (up to a bound), forwards and backwards, and a
  // few beyond it, in one transcription.
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(tokenizer->tokens.size(), 4096));
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = 0; id < n + 3; ++id) ids.push_back(id);
  for (std::uint32_t id = n; id-- > 0;) ids.push_back(id);
  const std::string text = qbt::decode::decode_tokens(*tokenizer, ids);
  if (!text.empty() && text.front() == ' ') std::abort();  // leading whitespace is removed
  return 0;
}
