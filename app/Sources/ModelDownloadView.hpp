#pragma once
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// Where the model download stands. Two errors are equal when their messages are.
struct DownloadState {
  enum class Kind { ready, downloading, success, error };
  Kind kind = Kind::ready;
  QString message;  // only for error

  static DownloadState ready() { return {Kind::ready, {}}; }
  static DownloadState downloading() { return {Kind::downloading, {}}; }
  static DownloadState success() { return {Kind::success, {}}; }
  static DownloadState error(QString message) { return {Kind::error, std::move(message)}; }
  friend bool operator==(const DownloadState&, const DownloadState&) = default;
};

// Content of the model download windows ("Orvane Setup" at first start,
// "Orvane — Download Model" from the settings): runs the engine's setup
// command ("setup --model large-v3"), shows its progress and its other lines,
// and reports through onComplete (one second after success) or onSkip (the
// user goes on without a model). The initial model is accepted and not used:
// the window always installs large-v3.
//
// At most one setup child runs at a time, in the whole process: a window that
// starts while one runs (another window's, perhaps already closed) follows
// that child from its first line instead of starting a second one, which
// would write the same model directory at the same time.
//
// The child's progress lands in state kept apart from the widget, so a window
// that is closed or destroyed while setup runs still hears of its end, and
// onComplete still runs after a success.
class ModelDownloadView : public QWidget {
  Q_OBJECT
 public:
  ModelDownloadView(std::optional<QString> initialModel, std::function<void()> onComplete,
                    std::function<void()> onSkip, QWidget* parent = nullptr);
  ~ModelDownloadView() override;

  // The engine's executable; unset means the usual rule (engineBinaryPath()).
  // Takes effect at the next start of the download.
  void setBinaryPath(std::optional<QString> path);

  DownloadState downloadState() const;
  QStringList logLines() const;
  double downloadProgress() const;
  QString downloadedMB() const;
  QString totalMB() const;

  // Whether a setup child started by any window is still running.
  static bool setupRunning();

  QSize sizeHint() const override { return {420, 320}; }

  struct Storage;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void startDownload();
  void refresh();

  std::shared_ptr<Storage> storage_;
  std::optional<QString> binaryPath_;

  QWidget* progressBox_;
  QProgressBar* progressBar_;
  QLabel* megabytes_;
  QPlainTextEdit* log_;
  qsizetype logShown_ = 0;
  QLabel* errorText_;
  QLabel* hint_;
  QPushButton* skip_;
  QPushButton* retry_;
};
