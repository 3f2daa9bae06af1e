#pragma once
// Whole reads of the small text files the engine keeps next to its data (the
// configuration, the model store's manifest, the vocabulary). Any of them may
// be a FIFO, a device or a link to one, planted or by mistake: such a file
// must neither block the reader nor make it allocate without bound.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/unique_fd.hpp"

namespace qbt::platform {

// A file opened for reading that was a regular file when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` (a symbolic link is followed) without blocking, so a FIFO
// never waits for a writer, and only when it is a regular file. The error is
// the system's text ("No such file or directory", "Is a directory") or
// "not a regular file".
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path);

// Limits for the callers: far above any real file, far below harm.
inline constexpr std::uint64_t kConfigFileLimit = 4u << 20;
inline constexpr std::uint64_t kManifestFileLimit = 4u << 20;
inline constexpr std::uint64_t kVocabularyFileLimit = 10u << 20;

// Reads the whole file at `path` (a symbolic link is followed) when it is a
// regular file of at most `limit` bytes. The open never blocks. The error is
// the system's text ("No such file or directory", "Is a directory"), "not a
// regular file", or "file too large (N bytes, at most L)".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t limit);

}  // namespace qbt::platform
