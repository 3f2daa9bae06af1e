#pragma once
// Writing files into the model store with the system's own error texts.
// Every file is created anew: whatever stands at its name (an older file, a
// symbolic link, a FIFO) is removed first and never written through; a
// directory there is the failure "Is a directory".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qbt::download {

// Creates `path` afresh and writes `bytes` into it; the error is the
// system's text (strerror) of the failing step.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes);
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text);

// Writes `text` to "<path>.tmp", flushes it to the disk, renames it over
// `path` and flushes the directory: a reader finds no file or the whole one,
// never a part of it, even after a full disk or a power cut. A failed step
// removes the temporary file again.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view text);

// Writes through a buffer of `capacity` bytes to a file it creates afresh; a
// write at least as large as the buffer goes straight through, so a large
// chunk is never copied twice.
class BufferedFileWriter {
 public:
  static std::expected<BufferedFileWriter, std::string> create(const std::filesystem::path& path,
                                                               std::size_t capacity);
  BufferedFileWriter(BufferedFileWriter&& other) noexcept;
  BufferedFileWriter& operator=(BufferedFileWriter&&) = delete;
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  // Closes the file; whatever is still buffered is dropped, call flush() first.
  ~BufferedFileWriter();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> flush();

 private:
  BufferedFileWriter(int fd, std::size_t capacity);

  int fd_ = -1;
  std::size_t capacity_ = 0;
  std::string buffer_;
};

}  // namespace qbt::download
