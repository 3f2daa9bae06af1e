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
// Characters that the keyboard map lacks are bound to spare keycodes, and the
// bindings stay for later texts and late readers until restore_keyboard_map.
void type_text(std::string_view text);

// Empties again the spare keycodes that typing bound (those that still hold
// the character it bound there), for the end of the daemon; no sooner than
// a second after the last text. Harmless when nothing was bound or the
// display has gone.
void restore_keyboard_map();

}  // namespace qbt::output
