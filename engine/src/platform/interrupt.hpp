#pragma once
// A Ctrl-C handler that runs its callback on a thread of its own, where it
// may do what a signal handler may not (remove a file, say). The process's
// SIGINT action only writes a byte to a pipe, so whichever thread the kernel
// picks for the signal, its blocking reads and writes carry on (SA_RESTART)
// and the process keeps running until the callback's owner decides to end.
// Below it, the other way for work that has to tidy up before it ends: the
// ending signals held back until the work reaches a point where it can.
#include <expected>
#include <functional>
#include <memory>
#include <signal.h>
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

// SIGINT, SIGTERM and SIGHUP held back while work runs that must tidy up
// before the process ends: while one of these lives, they are blocked on the
// calling thread and on every thread it starts, so one that arrives waits,
// pending, until the work looks for it (pending()) at a point where it can
// stop, undo what it began and then end the process as the signal would
// have (end_if_pending()). A signal the process ignores, or had blocked
// already, is left alone: it would not have ended the process either.
// Create it before any other thread starts; a thread started earlier would
// take the signal with its default action.
class HeldTerminationSignals {
 public:
  HeldTerminationSignals();
  // Restores the signal mask; a held signal still pending then takes its
  // action.
  ~HeldTerminationSignals();
  HeldTerminationSignals(const HeldTerminationSignals&) = delete;
  HeldTerminationSignals& operator=(const HeldTerminationSignals&) = delete;

  // The number of a held signal that has arrived, else 0. One system call:
  // cheap enough for a transfer's progress callback.
  int pending() const;
  // With a held signal pending, ends the process by it, with its default
  // action: its parent sees it killed by that signal, and a shell reports
  // 128 + its number (130, 143, 129). Otherwise does nothing.
  void end_if_pending();

  // "SIGINT", "SIGTERM", "SIGHUP"; "signal <n>" for any other.
  static std::string name(int signal_number);

 private:
  sigset_t held_{};
  sigset_t previous_{};
};

}  // namespace qbt::platform
