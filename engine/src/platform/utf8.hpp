#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qbt::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at bytes[at], or 0 when the
// bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// The path between double quotes, with backslash escapes for quotes,
// backslashes and control characters, and bytes that are not UTF-8 as \xNN,
// so an odd file name can never break or forge a message line.
std::string quote_path(const std::filesystem::path& path);

}  // namespace qbt::platform
