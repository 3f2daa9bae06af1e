#pragma once
// Puts text on the desktop clipboard through the session's clipboard program:
// wl-copy under Wayland (WAYLAND_DISPLAY set), otherwise
// `xclip -selection clipboard`, found on PATH.
#include <expected>
#include <string>
#include <string_view>

namespace qbt::output {

// Prints nothing; the message of a failure names the program used.
std::expected<void, std::string> copy_to_clipboard(std::string_view text);

}  // namespace qbt::output
