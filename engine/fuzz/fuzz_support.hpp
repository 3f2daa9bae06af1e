#pragma once
// What the fuzz targets share: a private scratch directory for parsers that
// only read files, created once per fuzzing process and removed at its exit.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qbt::fuzz {

// The process's scratch directory (created on first use).
const std::filesystem::path& scratch_dir();

// Writes `data` to scratch_dir()/name, replacing what was there; returns the
// path. Aborts when the file cannot be written: that is the harness failing,
// not the parser.
std::filesystem::path write_scratch_file(std::string_view name, const std::uint8_t* data, std::size_t size);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qbt::fuzz
