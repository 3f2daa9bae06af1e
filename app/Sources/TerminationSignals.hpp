#pragma once
#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a session ending, a service manager stopping
// Orvane) end the event loop like "Quit Orvane" does, so the engine is stopped
// on the way out instead of being left running. The handler only writes to a
// pipe; the quit happens on the main thread.
class TerminationSignals : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

 private:
  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};
