#pragma once
// Reads of the model store's files at an offset, and the quoted form in which
// paths appear in its error messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qbt::weights {

// The path between double quotes, with backslash escapes for quotes,
// backslashes and control characters, and bytes that are not UTF-8 as \xNN,
// so an odd file name can never break or forge a message line.
std::string quote_path(const std::filesystem::path& path);

// "Failed to read {}: {}" with the quoted path and the reason.
std::string read_failure(const std::filesystem::path& path, const std::string& reason);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

// pread(2) until `length` bytes from `offset` are in `dst`; the number of
// bytes read (fewer when the file ends first).
std::expected<uint64_t, std::string> read_at(int fd, void* dst, uint64_t length, uint64_t offset);

}  // namespace qbt::weights
