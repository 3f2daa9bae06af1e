/*
 * Keeps one lock-free atomic flag that the SIGINT/SIGTERM handler sets and stop_requested reads;
 * the release store pairs with the acquire load.
 */
#include "platform/signals.hpp"

#include <atomic>
#include <csignal>

namespace qbt::platform {
namespace {
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
}  // namespace

void handle_stop_signal(int) { g_stop.store(true, std::memory_order_release); }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes interrupted system calls instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return g_stop.load(std::memory_order_acquire); }

}  // namespace qbt::platform
