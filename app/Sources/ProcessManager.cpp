#include "ProcessManager.hpp"

#include "CrashNotificationHelper.hpp"
#include "EnginePath.hpp"
#include "Logging.hpp"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool isNewline(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

constexpr const char* errorMarkers[] = {"[quibbit] ERROR", "[quibbit] Failed", "Audio capture failed",
                                        "Accessibility", "Microphone permission"};

}  // namespace

std::shared_ptr<ProcessManager> ProcessManager::create(Options options) {
  return std::shared_ptr<ProcessManager>(new ProcessManager(std::move(options)));
}

ProcessManager::ProcessManager(Options options) : options_(std::move(options)) {}

ProcessManager::~ProcessManager() { stopAndWait(2.0); }

ProcessManager::Snapshot ProcessManager::snapshot() const {
  std::lock_guard g(lock);
  return {state, lastText, lastError};
}

void ProcessManager::resetCrashCount() {
  std::lock_guard g(lock);
  crashCount_ = 0;
}

int ProcessManager::crashCount() const {
  std::lock_guard g(lock);
  return crashCount_;
}

qint64 ProcessManager::processId() const {
  std::lock_guard g(lock);
  return process && process->state() != QProcess::NotRunning ? process->processId() : 0;
}

void ProcessManager::launch() {
  stopAndWait(3.0);

  const QString binaryPath = options_.binaryPath.value_or(engineBinaryPath());
  if (!QFileInfo::exists(binaryPath)) {
    qCCritical(lcProcess, "quibbit binary not found at %s", qUtf8Printable(binaryPath));
    setState(AppState::stopped);
    std::lock_guard g(lock);
    lastError = QStringLiteral("quibbit binary not found");
    return;
  }

  qint64 childGeneration = 0;
  {
    std::lock_guard g(lock);
    childGeneration = ++generation;
    lastError.clear();
  }
  setState(AppState::loading);

  auto* child = new QProcess(&context_);
  child->setProgram(binaryPath);
  child->setArguments({QStringLiteral("run")});
  child->setProcessChannelMode(QProcess::MergedChannels);
  // The engine must not outlive Orvane, however Orvane ends (a crash, SIGKILL,
  // the out-of-memory killer): an orphaned engine would keep the hotkey from
  // the next one. The child asks for SIGTERM, the engine's normal stop, when
  // its parent dies, and ends at once if the parent died before that took
  // effect. Runs between fork and exec: async-signal-safe calls only.
  // The signal comes when the forking *thread* ends, so launch must only run
  // on a thread that lives as long as the application (the main thread).
  const pid_t parent = ::getpid();
  child->setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
  });
  QObject::connect(child, &QProcess::readyRead, &context_,
                   [this, child, childGeneration] { handleReadable(child, childGeneration); });
  QObject::connect(child, &QProcess::finished, &context_,
                   [this, child, childGeneration](int exitCode, QProcess::ExitStatus) {
                     handleTermination(child, childGeneration, exitCode);
                   });

  child->start();
  if (!child->waitForStarted(-1)) {
    QObject::disconnect(child, nullptr, &context_, nullptr);
    const QString description = child->errorString();
    child->deleteLater();
    {
      std::lock_guard g(lock);
      lastError = description;
    }
    setState(AppState::stopped);
    return;
  }
  std::lock_guard g(lock);
  process = child;
}

void ProcessManager::stopAndWait(double timeout) {
  QProcess* child = nullptr;
  {
    std::lock_guard g(lock);
    ++generation;
    child = process;
  }
  if (child && child->state() != QProcess::NotRunning) {
    child->terminate();
    if (!child->waitForFinished(static_cast<int>(std::lround(timeout * 1000)))) {
      child->kill();
      child->waitForFinished(-1);
    }
  }
  {
    std::lock_guard g(lock);
    if (process == child) process = nullptr;
  }
  // Not deleted in place: this may run inside one of the child's own signals.
  if (child) child->deleteLater();
}

void ProcessManager::stopAndMarkStopped(double timeout) {
  stopAndWait(timeout);
  {
    std::lock_guard g(lock);
    lastError.clear();
  }
  setState(AppState::stopped);
}

void ProcessManager::setState(AppState newState) {
  {
    std::lock_guard g(lock);
    state = newState;
  }
  QMetaObject::invokeMethod(
      &context_,
      [this, newState] {
        if (onStateChange) onStateChange(newState);
      },
      Qt::QueuedConnection);
}

void ProcessManager::handleReadable(QProcess* child, qint64 childGeneration) {
  const QByteArray bytes = child->readAll();
  if (bytes.isEmpty()) return;
  // A chunk that is not valid UTF-8 (a character cut between two reads
  // included) is dropped whole; chunks are never joined.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError()) return;
  parseLine(text, childGeneration);
}

void ProcessManager::parseLine(const QString& chunk, qint64 childGeneration) {
  {
    std::lock_guard g(lock);
    if (generation != childGeneration) return;
  }
  static const QRegularExpression textLine(QStringLiteral("\\[gpu-decode\\] text: \"(.*)\""));

  qsizetype start = 0;
  for (qsizetype i = 0; i <= chunk.size(); ++i) {
    if (i < chunk.size() && !isNewline(chunk[i])) continue;
    const QString line = chunk.mid(start, i - start);
    start = i + 1;
    if (line.isEmpty()) continue;

    qCDebug(lcProcess, "%s", qUtf8Printable(line));

    if (line.contains(u"Recording...")) {
      setState(AppState::recording);
    } else if (line.contains(u"Processing") && line.contains(u"audio")) {
      setState(AppState::processing);
    } else if (line.contains(u"Ready.") || line.contains(u"encode=")) {
      setState(AppState::idle);
      std::lock_guard g(lock);
      crashCount_ = 0;
    } else if (line.contains(u"[quibbit] Too short")) {
      // A press too short to transcribe: the engine is back to waiting and
      // prints no other state line, so the recording ends here.
      setState(AppState::idle);
    }

    for (const char* marker : errorMarkers) {
      if (line.contains(QLatin1StringView(marker))) {
        std::lock_guard g(lock);
        lastError = line;
        break;
      }
    }

    const auto m = textLine.match(line);
    if (m.hasMatch()) {
      // Taken as printed: the engine escapes the text, and an inner quote keeps its backslash.
      const QString matched = m.captured(0);
      const qsizetype first = matched.indexOf(u'"');
      const qsizetype last = matched.lastIndexOf(u'"');
      if (first != last) {
        std::lock_guard g(lock);
        lastText = matched.mid(first + 1, last - first - 1);
      }
    }
  }
}

void ProcessManager::handleTermination(QProcess* child, qint64 childGeneration, int status) {
  qint64 current = 0;
  {
    std::lock_guard g(lock);
    current = generation;
  }
  QObject::disconnect(child, &QProcess::readyRead, &context_, nullptr);
  if (current != childGeneration) return;

  if (status != 0) {
    qCCritical(lcProcess, "Process exited with code %d", status);
    int n = 0;
    {
      std::lock_guard g(lock);
      if (lastError.isEmpty()) lastError = QStringLiteral("Exited with code %1").arg(status);
      n = ++crashCount_;
    }
    if (n > maxCrashes) {
      CrashNotificationHelper::postFinal(maxCrashes);
      setState(AppState::stopped);
      return;
    }
    const double delay = backoffDelays[static_cast<size_t>(std::min(n - 1, 2))];
    CrashNotificationHelper::postRestart(n, maxCrashes);
    // A user's restart in the meantime does not cancel this relaunch: when it
    // fires it replaces whatever child runs then.
    QTimer::singleShot(static_cast<int>(std::lround(delay * options_.backoffScale * 1000)), &context_,
                       [this] { launch(); });
    return;
  }

  {
    std::lock_guard g(lock);
    crashCount_ = 0;
  }
  setState(AppState::stopped);
}
