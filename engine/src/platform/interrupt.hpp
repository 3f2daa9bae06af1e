#pragma once
// A Ctrl-C handler that runs its callback on a thread of its own, where it
// may do what a signal handler may not (remove a file, say). The process's
// SIGINT action only writes a byte to a pipe, so whichever thread the kernel
// picks for the signal, its blocking reads and writes carry on (SA_RESTART)
// and the process keeps running until the callback's owner decides to end.
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace qbt::platform {

class InterruptHandler {
 public:
  // Installs the SIGINT action and starts the thread. One handler at a time:
  // a second install fails while the first is alive. The error is the
  // system's text.
  static std::expected<std::unique_ptr<InterruptHandler>, std::string> install(
      std::function<void()> on_interrupt);

  // Restores the SIGINT action found at install and ends the thread.
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  struct State;

 private:
  explicit InterruptHandler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qbt::platform
