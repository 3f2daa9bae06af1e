#pragma once
// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole engine. While one of these lives, SIGPIPE is blocked on the calling
// thread (the signal goes to the thread that wrote), and one that the writes
// raised is swallowed when it goes, so a vanished reader is only an EPIPE.
// Blocking per thread and per write, not ignoring the signal, keeps the
// programs the engine starts on the default action.
#include <signal.h>

namespace qbt::platform {

class SigpipeBlock {
 public:
  SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock();

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace qbt::platform
