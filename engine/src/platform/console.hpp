#pragma once
// Console lines. Every line the engine prints is written whole, newline
// included, with one write(2), so a reader of a pipe (the tray application
// reads stdout and stderr through one pipe) never sees half a line. Nothing is
// buffered: standard output is effectively flushed at every newline, also into
// a pipe, and standard error is unbuffered.
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace qbt::platform {

// Writes `line` plus a newline to standard output in one write.
void out_line(std::string_view line);
// Writes `line` plus a newline to standard error in one write.
void err_line(std::string_view line);
// Writes `text` as it stands (a multi-line message already ending in a
// newline, say) to the given descriptor in one write.
void write_all(int fd, std::string_view text);

template <class... Args>
void out(fmt::format_string<Args...> fmt, Args&&... args) {
  out_line(fmt::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void err(fmt::format_string<Args...> fmt, Args&&... args) {
  err_line(fmt::format(fmt, std::forward<Args>(args)...));
}

}  // namespace qbt::platform
