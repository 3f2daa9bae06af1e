#pragma once
// `quibbit serve` against a given PID file, so that tests never touch a real
// server's /tmp file, and the JSON answers it writes.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace qbt::cli {

// The whole command: engine, PID file, interrupt handler, then one answer per
// non-empty line of standard input until it ends. Returns 0, or 1 when the
// file names another running server.
int serve_command_with(const std::filesystem::path& pid_path);

// What SIGINT does to a server: the loop ends at the next line it reads, and
// the PID file goes at once so that a new server may start.
void serve_stop_handler(std::atomic<bool>& running, const std::filesystem::path& pid_path);

// Answers: compact JSON objects, keys in ascending byte order.
std::string success_answer(double decode_ms, double encoder_ms, std::string_view text);
std::string error_answer(std::string_view error);

// A JSON number in the shortest form that reads back as the same double,
// with ".0" after a whole number; null when it is not finite.
std::string json_number(double value);
// A JSON string. Bytes that are not UTF-8 become U+FFFD: the answer must stay
// valid JSON whatever the decoder or the file system handed over.
std::string json_string(std::string_view text);

}  // namespace qbt::cli
