#pragma once
// UTF-8 / UTF-16 helpers for the few places that must see text as code
// points: hotkey pieces and PID files are trimmed of Unicode white space, and
// typing works on UTF-16 units. (Validity: platform/utf8.hpp.)
#include <string>
#include <string_view>

namespace qbt::platform {

// `text` without Unicode White_Space at either end. Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// UTF-16 units of `text`; an ill-formed byte sequence becomes U+FFFD so that
// outside text can never desynchronise the decoder.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-8 of `units`; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace qbt::platform
