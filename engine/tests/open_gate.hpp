#pragma once
// Starting several programs at the same moment at one point of their run:
// the first open of a given path. The programs run with open_gate preloaded
// (env()); each one waits at that open until release(), once every one has
// got there (all_waiting()).
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "fixtures/process.hpp"

namespace qbt::test {

class OpenGate {
 public:
  // The gate is a FIFO at `fifo`, held open here until release().
  explicit OpenGate(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) == 0) writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~OpenGate() { release(); }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool ok() const { return writer_ >= 0; }

  // The environment of a program that waits at its first open of `path`.
  fixtures::EnvChanges env(const std::filesystem::path& path) const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", QBT_OPEN_GATE_LIB},
            {"QBT_GATE", fifo_.string()},
            {"QBT_GATE_PATH", path.string()},
            // A preloaded library comes before the sanitizer's runtime.
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
  }

  // Whether the process waits at the gate (has it open for reading). A child
  // between fork and exec still holds our own end, open for writing, and
  // must not count.
  bool waiting(pid_t pid) const {
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) != fifo_) continue;
      std::ifstream info(proc / "fdinfo" / fd.path().filename());
      std::string key;
      while (info >> key) {
        if (key != "flags:") continue;
        unsigned long flags = 0;
        if (info >> std::oct >> flags && (flags & O_ACCMODE) == O_RDONLY) return true;
        break;
      }
    }
    return false;
  }

  // Lets every waiting program go on.
  void release() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  std::filesystem::path fifo_;
  int writer_ = -1;
};

}  // namespace qbt::test
