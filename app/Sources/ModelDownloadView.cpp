/*
 * Runs the engine's one-time model setup as a child process and shows its progress, log and
 * outcome in a window. What a window shows lives in a shared Storage that the window reads and a
 * SetupJob writes. Only one SetupJob runs at a time and it deletes itself; windows opened while it
 * runs follow the same child and get its earlier output replayed. When the child ends, every
 * following Storage is finished or failed, and on success its onComplete runs a second later even
 * if the window has gone. A retry swaps in a new Storage, cutting the window off from output meant
 * for the old one.
 */
#include "ModelDownloadView.hpp"

#include "EnginePath.hpp"
#include "Logging.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>

// Everything the window shows, kept apart from the widget: the setup child
// writes here, and the widget (while it exists) redraws from here.
struct ModelDownloadView::Storage {
  DownloadState downloadState;
  QStringList logLines;
  double downloadProgress = 0;
  QString downloadedMB;
  QString totalMB;
  std::function<void()> onComplete;
  std::function<void()> onSkip;
  QPointer<ModelDownloadView> view;

  // A Storage whose window was destroyed or replaced keeps collecting but redraws nothing.
  void changed() {
    if (view) view->refresh();
  }

  void handleChunk(const QString& text) {
    // Matches text like "120.5 MB / 3000 MB (4.0%)": downloadedMB becomes "120.5 MB", totalMB
    // "3000 MB" and downloadProgress 0.04, capped at 1.0.
    static const QRegularExpression progress(QStringLiteral(R"(([\d.]+)\s*MB\s*/\s*([\d.]+)\s*MB\s*\(([\d.]+)%\))"));
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
      // Each chunk is split on its own at CR or LF, so CR-redrawn progress lines come out
      // separately and empty pieces are skipped; text after a chunk's last newline is handled as a
      // whole line, not carried over to the next chunk.
      if (i < text.size() && text[i] != u'\n' && text[i] != u'\r') continue;
      const QString line = text.mid(start, i - start);
      start = i + 1;
      if (line.isEmpty()) continue;
      if (const QRegularExpressionMatch m = progress.match(line); m.hasMatch()) {
        bool ok = false;
        const double percent = m.captured(3).toDouble(&ok);
        // A percent that does not parse leaves all three progress fields as they were.
        if (ok) {
          downloadedMB = m.captured(1) + QStringLiteral(" MB");
          totalMB = m.captured(2) + QStringLiteral(" MB");
          downloadProgress = std::min(percent / 100.0, 1.0);
        }
      }
      // Progress lines only move the bar; every other line, matched or not, goes to the log.
      if (!line.contains(QStringLiteral("MB /"))) logLines.append(line);
    }
    changed();
  }

  void fail(const QString& message) {
    downloadState = DownloadState::error(message);
    changed();
  }

  // A nonzero status, including the -1 given for a crash, becomes an error and onComplete never
  // runs.
  void finish(int status) {
    if (status != 0) {
      fail(QStringLiteral("Setup failed (exit code %1). Check internet connection.").arg(status));
      return;
    }
    downloadProgress = 1.0;
    downloadState = DownloadState::success();
    logLines.append(QStringLiteral("Done!"));
    changed();
    // The storage, not the window, is held: a closed window still completes.
    std::function<void()> complete = onComplete;
    QTimer::singleShot(1000, QCoreApplication::instance(), [complete] {
      if (complete) complete();
    });
  }
};

namespace {

// The one setup child of the process, and every window's storage that
// follows it. It deletes itself once the child has ended.
class SetupJob : public QObject {
 public:
  static SetupJob* running() { return current_; }

  // Registers the job as current before starting the child, so a window asking during start
  // already finds it.
  static SetupJob* start(const QString& program, std::shared_ptr<ModelDownloadView::Storage> first) {
    auto* job = new SetupJob;
    job->followers_.push_back(std::move(first));
    current_ = job;
    job->process_.setProgram(program);
    job->process_.setArguments({QStringLiteral("setup"), QStringLiteral("--model"), QStringLiteral("large-v3")});
    job->process_.setWorkingDirectory(QFileInfo(program).absolutePath());
    // stderr is merged into stdout so both reach the log, and stdin is the null device so the
    // child cannot wait for input.
    job->process_.setProcessChannelMode(QProcess::MergedChannels);
    job->process_.setStandardInputFile(QProcess::nullDevice());
    connect(&job->process_, &QProcess::readyRead, job, &SetupJob::readAvailable);
    connect(&job->process_, &QProcess::finished, job, &SetupJob::ended);
    // Only FailedToStart is handled here; a child that did start reports its end through finished
    // and ended.
    connect(&job->process_, &QProcess::errorOccurred, job, [job](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) job->failedToStart();
    });
    qCInfo(lcUi, "Starting %s setup --model large-v3", qUtf8Printable(program));
    job->process_.start();
    return job;
  }

  // A later window follows the same child, from its first line on.
  void follow(std::shared_ptr<ModelDownloadView::Storage> storage) {
    // Replays every decoded chunk so far, so a window that joins late shows the same log and
    // progress as the first.
    for (const QString& chunk : history_) storage->handleChunk(chunk);
    followers_.push_back(std::move(storage));
  }

 private:
  SetupJob() = default;
  ~SetupJob() override {
    if (current_ == this) current_ = nullptr;
  }

  void readAvailable() {
    const QByteArray bytes = process_.readAll();
    if (bytes.isEmpty()) return;
    // A chunk that is not valid UTF-8 (a character cut between two reads
    // included) is dropped whole; chunks are never joined.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    // A dropped chunk is also left out of history_, so followers and late joiners see the same
    // text.
    if (decoder.hasError()) return;
    history_.append(text);
    for (const auto& f : followers_) f->handleChunk(text);
  }

  void ended(int exitCode, QProcess::ExitStatus exitStatus) {
    // Drains output that arrived with the exit before reporting, so the last lines reach the log
    // ahead of Done! or the error.
    readAvailable();
    // A child killed by a signal has not succeeded, whatever its code says.
    const int status = exitStatus == QProcess::CrashExit && exitCode == 0 ? -1 : exitCode;
    qCInfo(lcUi, "Setup ended with status %d", status);
    done([status](ModelDownloadView::Storage& s) { s.finish(status); });
  }

  void failedToStart() {
    const QString message = QStringLiteral("Failed to launch: ") + process_.errorString();
    qCWarning(lcUi, "%s", qUtf8Printable(message));
    done([&message](ModelDownloadView::Storage& s) { s.fail(message); });
  }

  template <typename Report>
  void done(Report report) {
    // finished_ makes the end reported once even if both the start error and finished arrive.
    if (finished_) return;
    finished_ = true;
    current_ = nullptr;  // a new start from here on runs a new child
    // Followers are moved out before reporting, so the job holds no Storage once it is done.
    const auto followers = std::move(followers_);
    for (const auto& f : followers) report(*f);
    deleteLater();
  }

  static inline SetupJob* current_ = nullptr;
  QProcess process_{this};
  QStringList history_;
  std::vector<std::shared_ptr<ModelDownloadView::Storage>> followers_;
  bool finished_ = false;
};

QFont captionMono() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // 80% of the default point size, never below 7 points: a 10-point default gives 8.
  font.setPointSizeF(std::max(7.0, QFont().pointSizeF() * 0.8));
  return font;
}

QFont caption() {
  QFont font;
  font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
  return font;
}

void setTextColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

QColor secondaryColour(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.55);
  return c;
}

}  // namespace

ModelDownloadView::ModelDownloadView(std::optional<QString>, std::function<void()> onComplete,
                                     std::function<void()> onSkip, QWidget* parent)
    : QWidget(parent), storage_(std::make_shared<Storage>()) {
  storage_->onComplete = std::move(onComplete);
  storage_->onSkip = std::move(onSkip);
  // Storage points back at the window only through a QPointer, so output arriving after the window
  // is destroyed updates the Storage alone.
  storage_->view = this;

  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* title = new QLabel(QStringLiteral("Orvane — Model Setup"), this);
  QFont headline = title->font();
  headline.setBold(true);
  headline.setPointSizeF(headline.pointSizeF() * 1.15);
  title->setFont(headline);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);

  auto* subtitle = new QLabel(QStringLiteral("Downloading Whisper Large v3 (~3 GB)"), this);
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setWordWrap(true);
  setTextColour(subtitle, secondaryColour(subtitle));
  column->addWidget(subtitle);

  progressBox_ = new QWidget(this);
  auto* progressColumn = new QVBoxLayout(progressBox_);
  progressColumn->setSpacing(8);
  progressColumn->setContentsMargins(8, 0, 8, 0);
  progressBar_ = new QProgressBar(progressBox_);
  progressBar_->setObjectName(QStringLiteral("progress"));
  // A range of 0 to 1000 gives the bar per-mille steps; refresh maps downloadProgress 0.04 to 40.
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  progressBar_->setMaximumHeight(8);
  progressColumn->addWidget(progressBar_);
  megabytes_ = new QLabel(progressBox_);
  megabytes_->setObjectName(QStringLiteral("megabytes"));
  megabytes_->setFont(captionMono());
  megabytes_->setAlignment(Qt::AlignCenter);
  setTextColour(megabytes_, secondaryColour(megabytes_));
  progressColumn->addWidget(megabytes_);
  column->addWidget(progressBox_);

  log_ = new QPlainTextEdit(this);
  log_->setObjectName(QStringLiteral("log"));
  log_->setReadOnly(true);
  log_->setFont(captionMono());
  log_->setFixedHeight(80);
  log_->setFrameShape(QFrame::NoFrame);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  log_->setStyleSheet(QStringLiteral("QPlainTextEdit { border-radius: 4px; }"));
  column->addWidget(log_);

  errorText_ = new QLabel(this);
  errorText_->setObjectName(QStringLiteral("error"));
  errorText_->setFont(caption());
  errorText_->setWordWrap(true);
  errorText_->setAlignment(Qt::AlignCenter);
  setTextColour(errorText_, QColor(Qt::red));
  column->addWidget(errorText_);
  hint_ = new QLabel(QStringLiteral("Check your internet connection and try again."), this);
  hint_->setFont(caption());
  hint_->setAlignment(Qt::AlignCenter);
  setTextColour(hint_, QColor(255, 165, 0));
  column->addWidget(hint_);

  column->addStretch();
  auto* buttons = new QHBoxLayout;
  skip_ = new QPushButton(QStringLiteral("Skip (won't work without model)"), this);
  retry_ = new QPushButton(QStringLiteral("Retry"), this);
  retry_->setMinimumHeight(30);
  buttons->addWidget(skip_);
  buttons->addStretch();
  buttons->addWidget(retry_);
  column->addLayout(buttons);

  connect(skip_, &QPushButton::clicked, this, [this] {
    if (storage_->onSkip) storage_->onSkip();
  });
  connect(retry_, &QPushButton::clicked, this, &ModelDownloadView::startDownload);
  // Sets the initial visibility of every part from the fresh Storage before the window is first
  // shown.
  refresh();
}

ModelDownloadView::~ModelDownloadView() = default;

void ModelDownloadView::setBinaryPath(std::optional<QString> path) { binaryPath_ = std::move(path); }

DownloadState ModelDownloadView::downloadState() const { return storage_->downloadState; }
QStringList ModelDownloadView::logLines() const { return storage_->logLines; }
double ModelDownloadView::downloadProgress() const { return storage_->downloadProgress; }
QString ModelDownloadView::downloadedMB() const { return storage_->downloadedMB; }
QString ModelDownloadView::totalMB() const { return storage_->totalMB; }
bool ModelDownloadView::setupRunning() { return SetupJob::running() != nullptr; }

void ModelDownloadView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only a window still in its first state starts setup when shown; showing it again after a
  // download, error or success starts nothing.
  if (storage_->downloadState == DownloadState::ready()) startDownload();
}

void ModelDownloadView::startDownload() {
  // A retry starts over with storage of its own: a child this window followed
  // before has ended, and nothing it still sends belongs here.
  auto fresh = std::make_shared<Storage>();
  fresh->onComplete = storage_->onComplete;
  fresh->onSkip = storage_->onSkip;
  fresh->view = this;
  // Detaching the old Storage stops a job it still follows from redrawing this window.
  storage_->view = nullptr;
  storage_ = fresh;

  storage_->downloadState = DownloadState::downloading();
  storage_->logLines = {QStringLiteral("Connecting to HuggingFace...")};
  refresh();

  // With a child already running, the retry follows it instead of starting a second one, and its
  // earlier output is replayed.
  if (SetupJob* job = SetupJob::running()) {
    job->follow(storage_);
    return;
  }
  const QString path = binaryPath_ ? *binaryPath_ : engineBinaryPath();
  if (!QFileInfo::exists(path)) {
    storage_->fail(QStringLiteral("quibbit binary not found at ") + path);
    return;
  }
  SetupJob::start(path, storage_);
}

void ModelDownloadView::refresh() {
  const Storage& s = *storage_;
  const auto kind = s.downloadState.kind;
  const bool running = kind == DownloadState::Kind::downloading;
  const bool showsProgress = running || kind == DownloadState::Kind::success;

  progressBox_->setVisible(showsProgress);
  // Clamped, then rounded: progress 0.0425 shows as 43 of 1000.
  progressBar_->setValue(int(std::lround(std::clamp(s.downloadProgress, 0.0, 1.0) * 1000)));
  megabytes_->setVisible(!s.downloadedMB.isEmpty());
  megabytes_->setText(s.downloadedMB + QStringLiteral(" / ") + s.totalMB);

  // The log widget is rebuilt when the Storage's lines shrank or its first line differs from the
  // one shown, as after a retry; otherwise only new lines are appended.
  if (s.logLines.size() < logShown_ || (logShown_ > 0 && log_->document()->firstBlock().text() != s.logLines.first())) {
    log_->clear();
    logShown_ = 0;
  }
  const qsizetype before = logShown_;
  for (; logShown_ < s.logLines.size(); ++logShown_) log_->appendPlainText(s.logLines[logShown_]);
  log_->setVisible(!s.logLines.isEmpty());
  // Scrolls to the bottom only when lines were added, so a refresh for progress alone leaves the
  // scroll position alone.
  if (logShown_ != before && logShown_ > 0) {
    log_->moveCursor(QTextCursor::End);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
  }

  const bool failed = kind == DownloadState::Kind::error;
  errorText_->setText(s.downloadState.message);
  errorText_->setVisible(failed);
  hint_->setVisible(failed);
  retry_->setVisible(failed);
  // Skip is disabled only while downloading; in the ready, error and success states it can be
  // pressed.
  skip_->setEnabled(!running);
}
