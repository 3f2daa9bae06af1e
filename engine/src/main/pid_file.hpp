#pragma once
// PID files of the long-lived commands: the decimal process id and nothing
// else. They are not locked; they only let a second start refuse and `stop`
// find its target.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qbt::cli {

inline constexpr const char* kDaemonPidFile = "/tmp/quibbit.pid";
inline constexpr const char* kServePidFile = "/tmp/quibbit-serve.pid";

// Writes this process's id, creating or truncating the file. A symbolic link
// at the path is refused rather than followed: /tmp is shared, and following
// one would let another user point our truncating write at any file we may
// write. The error is the system's text.
std::expected<void, std::string> write_pid_file(const std::filesystem::path& path);

// The id in the file: the whole text, trimmed, as a signed 32-bit decimal
// (one optional sign, digits only). Nothing when the file is missing or
// unreadable, not UTF-8, does not parse, or the value is not above 0.
std::optional<pid_t> read_pid_file(const std::filesystem::path& path);

// Removes the file; every error, a missing file included, is ignored.
void remove_pid_file(const std::filesystem::path& path);

// kill(pid, 0) succeeds: the process exists and we may signal it.
bool process_running(pid_t pid);

// The text that read_pid_file accepts, parsed (exposed for its tests).
std::optional<pid_t> parse_pid_text(std::string_view text);

}  // namespace qbt::cli
