/*
 * Gives each fuzzing process one scratch directory, made by mkdtemp on the first scratch_dir()
 * call and held in a function-local static whose destructor removes it, with its contents, at
 * process exit. write_scratch_file builds its paths through scratch_dir(), so its first call
 * creates the directory.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qbt::fuzz {
namespace {

class ScratchDir {
 public:
  ScratchDir() {
    // Memory-backed when the system has it: a disk file rewritten per input
    // would make the file-reading targets forty times slower.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                      : std::filesystem::temp_directory_path();
    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards templ holds the name of the
    // directory it created.
    std::string templ = (base / "qbt-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal during static destruction does not
    // throw.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path();
}

std::filesystem::path write_scratch_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_dir() / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open scratch file");
    std::abort();
  }
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop continues from `done`. A result of zero
  // or less aborts rather than spinning.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("write scratch file");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace qbt::fuzz
