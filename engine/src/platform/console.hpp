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
// newline, say) to the given descriptor in one write. False when the write
// failed (the reader of a pipe has gone, say); most callers have nowhere to
// report that and may ignore it.
bool write_all(int fd, std::string_view text);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the first descriptors the engine opens itself (an interrupt pipe, say)
// never stand in for standard input or output. Called first thing.
void open_missing_standard_streams();

template <class... Args>
void out(fmt::format_string<Args...> fmt, Args&&... args) {
  out_line(fmt::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void err(fmt::format_string<Args...> fmt, Args&&... args) {
  err_line(fmt::format(fmt, std::forward<Args>(args)...));
}

}  // namespace qbt::platform
