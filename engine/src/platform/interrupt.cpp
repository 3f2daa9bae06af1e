#include "platform/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace qbt::platform {
namespace {

// The write end of the live handler's pipe, -1 when none is installed. A
// signal handler can reach nothing else.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

void on_sigint(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load(std::memory_order_acquire);
  // A full pipe already holds a wake-up the thread has yet to see.
  if (fd >= 0) (void)!::write(fd, &kInterrupt, 1);
  errno = saved;
}

}  // namespace

struct InterruptHandler::State {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous {};
  std::function<void()> on_interrupt;
  std::thread thread;

  ~State() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
};

std::expected<std::unique_ptr<InterruptHandler>, std::string> InterruptHandler::install(
    std::function<void()> on_interrupt) {
  auto state = std::make_unique<State>();
  state->on_interrupt = std::move(on_interrupt);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  // Never block inside the signal handler.
  const int flags = ::fcntl(state->write_fd, F_GETFL);
  if (flags < 0 || ::fcntl(state->write_fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(std::string(std::strerror(errno)));

  int expected = -1;
  if (!g_wake_fd.compare_exchange_strong(expected, state->write_fd, std::memory_order_acq_rel))
    return std::unexpected(std::string("an interrupt handler is already installed"));

  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &state->previous) != 0) {
    const std::string why = std::strerror(errno);
    g_wake_fd.store(-1, std::memory_order_release);
    return std::unexpected(why);
  }

  State* s = state.get();
  state->thread = std::thread([s] {
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(s->read_fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      s->on_interrupt();
    }
  });
  return std::unique_ptr<InterruptHandler>(new InterruptHandler(std::move(state)));
}

InterruptHandler::InterruptHandler(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptHandler::~InterruptHandler() {
  ::sigaction(SIGINT, &state_->previous, nullptr);
  g_wake_fd.store(-1, std::memory_order_release);
  // The quit byte goes after any interrupts still in the pipe; the write end
  // is non-blocking, so wait for room if those have filled it.
  for (;;) {
    const ssize_t n = ::write(state_->write_fd, &kQuit, 1);
    if (n == 1) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      // Without the quit byte, end of file is what stops the thread.
      ::close(std::exchange(state_->write_fd, -1));
      break;
    }
    std::this_thread::yield();
  }
  if (state_->thread.joinable()) state_->thread.join();
}

namespace {
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
}  // namespace

HeldTerminationSignals::HeldTerminationSignals() {
  sigemptyset(&held_);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &previous_);
  for (const int sig : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || sigismember(&previous_, sig) == 1) continue;
    sigaddset(&held_, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &held_, nullptr);
}

HeldTerminationSignals::~HeldTerminationSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int HeldTerminationSignals::pending() const {
  sigset_t arrived;
  if (::sigpending(&arrived) != 0) return 0;
  for (const int sig : kTerminationSignals) {
    if (sigismember(&held_, sig) == 1 && sigismember(&arrived, sig) == 1) return sig;
  }
  return 0;
}

void HeldTerminationSignals::end_if_pending() {
  const int sig = pending();
  if (sig == 0) return;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // The pending signal is delivered as the mask opens, and ends the process.
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

std::string HeldTerminationSignals::name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal_number);
  }
}

}  // namespace qbt::platform
