/*
 * Uses a self-pipe: the constructor makes a nonblocking pipe, hands its write end to the async
 * handler through a file-scope variable, and watches the read end on the event loop. The
 * destructor puts the default dispositions back before it closes both ends, so the handler is
 * removed before its descriptor goes away.
 */
#include "TerminationSignals.hpp"

#include "Logging.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int writeEnd = -1;

void onSignal(int) {
  // errno is saved and restored because write may change it under whatever code the signal
  // interrupted.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(writeEnd, &byte, 1);
  errno = saved;
}
}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    qCWarning(lcMain, "Termination signals not handled: no pipe");
    return;
  }
  writeEnd = fds_[1];
  notifier_ = new QSocketNotifier(fds_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  writeEnd = -1;
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}
