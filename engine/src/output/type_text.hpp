#pragma once
// Types text into the focused window as synthetic key events that carry the
// characters themselves (XTest through libxdo), whatever the keyboard layout.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qbt::output {

// At most this many UTF-16 units go into one typing call.
inline constexpr std::size_t kTypeChunkUnits = 20;

// The UTF-16 chunks `type_text` types, in order: at most kTypeChunkUnits units
// each, and a chunk never ends between the halves of a surrogate pair.
std::vector<std::u16string> type_text_chunks(std::string_view text);

// Types `text` (UTF-8) into the focused window: 1 ms per character, 5 ms after
// each chunk. Cannot fail visibly: without a display nothing is typed.
void type_text(std::string_view text);

}  // namespace qbt::output
