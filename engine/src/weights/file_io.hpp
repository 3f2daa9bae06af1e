#pragma once
// Whole-file reads for the model store, and the quoted form in which paths
// appear in its error messages.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An open file for reading; closes itself. Errors are the system's error
// texts. A directory is refused at open, where read(2) would refuse it later.
class InputFile {
 public:
  static std::expected<InputFile, std::string> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The length of a regular file; none for pipes and devices.
  std::optional<uint64_t> size() const { return size_; }

  // Reads until `capacity` bytes are in `dst` or the file ends; returns the
  // number of bytes read.
  std::expected<uint64_t, std::string> read_into(void* dst, uint64_t capacity);

  // Reads the rest of the file. A regular file is read into one allocation
  // of its size. Otherwise the buffer grows, and at most limit + 1 bytes are
  // read when a limit is given (enough to tell the content is too long).
  std::expected<std::vector<uint8_t>, std::string> read_all(
      std::optional<uint64_t> limit = std::nullopt);

 private:
  explicit InputFile(int fd, std::optional<uint64_t> size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::optional<uint64_t> size_;
};

// pread(2) until `length` bytes from `offset` are in `dst`; the number of
// bytes read (fewer when the file ends first).
std::expected<uint64_t, std::string> read_at(int fd, void* dst, uint64_t length, uint64_t offset);

// Opens and reads the whole file (see InputFile::read_all).
std::expected<std::vector<uint8_t>, std::string> read_file(
    const std::filesystem::path& path, std::optional<uint64_t> limit = std::nullopt);

}  // namespace qbt::weights
