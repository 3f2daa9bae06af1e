#pragma once
#include "AppState.hpp"

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QProcess;

struct ProcessManagerOptions {
  // The engine's path; unset means the usual rule (engineBinaryPath()).
  std::optional<QString> binaryPath;
  // Multiplies the back-off delays. Tests shorten the waits with it.
  double backoffScale = 1.0;
};

// Supervises the engine as a child process ("quibbit run"): derives the engine's
// state, last error and last transcription from its console lines, restarts it
// after crashes with back-off, and stops it with SIGTERM, then SIGKILL.
//
// Threading: launch and stopAndWait run on the main thread only (the crash
// back-off relaunches through a main-thread timer), so two of them never
// interleave and at most one child exists. The child is bound to the thread
// that starts it (it gets SIGTERM when that thread ends, so that it never
// outlives Orvane), which is one more reason to launch from the main thread. The child's output and exit arrive
// on the main thread as well. The fields below are still read and written
// under `lock` only, since other objects read them as one consistent snapshot.
class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
 public:
  using Options = ProcessManagerOptions;

  struct Snapshot {
    AppState state;
    QString lastText;
    QString lastError;
  };

  static constexpr int maxCrashes = 3;
  static constexpr std::array<double, 3> backoffDelays{1.0, 2.0, 4.0};

  // Owned through shared_ptr so that the notification delegate can hold it weakly.
  static std::shared_ptr<ProcessManager> create(Options options = {});
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // Stops any current child (3 s deadline) and starts a new one.
  void launch();
  // Stops the current child: SIGTERM, then SIGKILL once `timeout` seconds pass.
  void stopAndWait(double timeout);
  // Stops the current child like stopAndWait and says so: the state becomes
  // stopped, with no error, until the next launch. For stops that are not
  // followed by a launch of their own.
  void stopAndMarkStopped(double timeout);

  // state, lastText and lastError, read together under the lock.
  Snapshot snapshot() const;
  void resetCrashCount();
  int crashCount() const;
  // The child's process id, 0 when there is none running.
  qint64 processId() const;

  // Called on the main thread after every state change (posted, also when the
  // state stays the same). Set once by the status bar controller.
  std::function<void(AppState)> onStateChange;

 private:
  explicit ProcessManager(Options options);

  void setState(AppState newState);
  void parseLine(const QString& chunk, qint64 childGeneration);
  void handleReadable(QProcess* child, qint64 childGeneration);
  void handleTermination(QProcess* child, qint64 childGeneration, int status);

  Options options_;
  // Receiver of posted state announcements, child signals and back-off timers:
  // destroyed with the manager, which drops them all (the "weak reference").
  QObject context_;

  mutable std::mutex lock;
  AppState state = AppState::loading;
  QString lastText;
  QString lastError;
  QProcess* process = nullptr;  // a child of context_
  qint64 generation = 0;
  int crashCount_ = 0;
};
