#pragma once
// One setup per model directory at a time. A second setup of the same model
// would truncate the checkpoint the first one has mapped into memory and kill
// it with SIGBUS, and both would write the same tensor files.
#include <expected>
#include <filesystem>
#include <string>

namespace qbt::download {

// An advisory lock (flock) on a file in the model directory. The kernel drops
// it when the process ends, however it ends, so a setup that was killed never
// blocks the next one; the lock file itself stays and is reused.
class SetupLock {
 public:
  struct Failure {
    enum class Kind {
      busy,       // another process holds the lock
      directory,  // the model directory could not be created
      lock_file,  // the lock file could not be opened or locked
    };
    Kind kind;
    std::string text;  // unless busy: what failed, with the path and the system's text
  };

  // Creates the directory (with its parents) and takes the lock without
  // waiting.
  static std::expected<SetupLock, Failure> acquire(const std::filesystem::path& dir);

  SetupLock(SetupLock&& other) noexcept;
  SetupLock& operator=(SetupLock&&) = delete;
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  ~SetupLock();

  static constexpr const char* kFileName = ".setup.lock";

 private:
  explicit SetupLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qbt::download
