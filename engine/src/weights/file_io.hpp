#pragma once
// Reads of the model store's files at an offset, and the quoted form in which
// paths appear in its error messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace qbt::weights {

// The store's messages quote their paths.
using platform::quote_path;

// "Failed to read {}: {}" with the quoted path and the reason.
std::string read_failure(const std::filesystem::path& path, const std::string& reason);

// The system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

// pread(2) until `length` bytes from `offset` are in `dst`; the number of
// bytes read (fewer when the file ends first).
std::expected<uint64_t, std::string> read_at(int fd, void* dst, uint64_t length, uint64_t offset);

}  // namespace qbt::weights
