/*
 * Runs the tray icon and its menu for the dictation engine process. The constructor builds the
 * menu, launches the engine through ProcessManager, follows sleep and wake, and starts a 50 ms
 * timer whose refreshUI polls the manager's snapshot for the icon and the two status rows.
 * onStateChange pushes only show and hide of the recording overlay. The settings and download
 * windows' callbacks restart the engine, with a download first when the model's manifest is
 * missing. shutdown stops the sleep observers, the timer and the engine; quit and the destructor
 * both call it.
 */
#include "StatusBarController.hpp"

#include "ConfigManager.hpp"
#include "Logging.hpp"
#include "ModelDownloadView.hpp"
#include "RecordingOverlay.hpp"
#include "SettingsView.hpp"
#include "SleepWatcher.hpp"
#include "Updater.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace {

// The design's symbol names, and the freedesktop icon each stands for.
const QHash<QString, QString>& themeNames() {
  // Keys match the symbol names used in symbolTable.
  static const QHash<QString, QString> names{
      {QStringLiteral("mic.badge.xmark"), QStringLiteral("microphone-sensitivity-muted-symbolic")},
      {QStringLiteral("mic"), QStringLiteral("audio-input-microphone-symbolic")},
      {QStringLiteral("mic.fill"), QStringLiteral("media-record-symbolic")},
      {QStringLiteral("waveform"), QStringLiteral("audio-x-generic-symbolic")},
      {QStringLiteral("mic.slash"), QStringLiteral("microphone-disabled-symbolic")},
  };
  return names;
}

const QHash<AppState, QString>& symbolTable() {
  static const QHash<AppState, QString> symbols{
      {AppState::loading, QStringLiteral("mic.badge.xmark")}, {AppState::idle, QStringLiteral("mic")},
      {AppState::recording, QStringLiteral("mic.fill")},      {AppState::processing, QStringLiteral("waveform")},
      {AppState::stopped, QStringLiteral("mic.slash")},
  };
  return symbols;
}

// The theme icon is tried first, then ":/icons/<symbol>.svg". Null results are cached too, so a
// symbol with neither is looked up only once.
QIcon iconForSymbol(const QString& symbol) {
  static QHash<QString, QIcon> cache;
  if (auto it = cache.constFind(symbol); it != cache.constEnd()) return *it;
  QIcon icon = QIcon::fromTheme(themeNames().value(symbol));
  if (icon.isNull()) {
    const QString bundled = QStringLiteral(":/icons/%1.svg").arg(symbol);
    if (QFileInfo::exists(bundled)) icon = QIcon(bundled);
  }
  cache.insert(symbol, icon);
  return icon;
}

// Menu texts take & as a mnemonic marker; a transcription is shown as spoken.
QString menuText(const QString& text) {
  // Example: "Tom & Jerry" becomes "Tom && Jerry", shown as typed instead of underlining "J".
  QString t = text;
  return t.replace(u'&', QStringLiteral("&&"));
}

// The frame geometry is used, so the decorations are centred too; without a primary screen the
// window stays where it is.
void centre(QWidget* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

void bringForward(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

StatusBarController::StatusBarController(Updater* updaterController, Options options, QObject* parent)
    : QObject(parent),
      updaterController_(updaterController),
      processManager_(ProcessManager::create(options.engine)),
      symbols_(symbolTable()),
      labels_{{AppState::loading, QStringLiteral("Loading model...")},
              {AppState::idle, QStringLiteral("Ready — hold Right Cmd")},
              {AppState::recording, QStringLiteral("Recording...")},
              {AppState::processing, QStringLiteral("Transcribing...")},
              {AppState::stopped, QStringLiteral("Orvane stopped — click Restart")}} {
  qCInfo(lcUi, "StatusBarController initialized");

  if (!QSystemTrayIcon::isSystemTrayAvailable())
    qCWarning(lcUi, "No system tray on this desktop: Orvane's icon and menu cannot be shown");
  statusItem_ = new QSystemTrayIcon(this);
  buildMenu();
  applyIcon(AppState::loading);
  statusItem_->show();

  // The callback goes through a QPointer, so a state change after the controller is destroyed does
  // nothing.
  QPointer<StatusBarController> self(this);
  processManager_->onStateChange = [self](AppState state) {
    if (self) self->handleStateChange(state);
  };

  // Launched only after onStateChange is set, so the first transitions reach handleStateChange.
  processManager_->launch();

  // options.sleepBus lets another connection be used; the default is the system bus.
  sleepWatcher_ = new SleepWatcher(options.sleepBus.value_or(QDBusConnection::systemBus()), this);
  sleepObserver_ = connect(sleepWatcher_, &SleepWatcher::willSleep, this, &StatusBarController::handleSleep);
  wakeObserver_ = connect(sleepWatcher_, &SleepWatcher::didWake, this, &StatusBarController::handleWake);

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(50);
  connect(refreshTimer_, &QTimer::timeout, this, &StatusBarController::refreshUI);
  refreshTimer_->start();
}

// shutdown stops the engine, timer and sleep observers before the windows and tray icon go.
StatusBarController::~StatusBarController() {
  shutdown();
  delete settingsWindow_;
  delete downloadWindow_;
  // The tray icon goes before the menus it exports.
  delete statusItem_;
  statusItem_ = nullptr;
}

void StatusBarController::buildMenu() {
  menu_ = std::make_unique<QMenu>();
  // A placeholder; refreshUI sets the real status on its first tick.
  statusMenuItem_ = menu_->addAction(labels_.value(AppState::idle));
  statusMenuItem_->setEnabled(false);
  lastTextMenuItem_ = menu_->addAction(QStringLiteral("Last: —"));
  lastTextMenuItem_->setEnabled(false);
  menu_->addSeparator();

  QAction* settings = menu_->addAction(QStringLiteral("Settings..."));
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(settings, &QAction::triggered, this, &StatusBarController::openSettings);

  QAction* updates = menu_->addAction(QStringLiteral("Check for Updates..."));
  // Without an updater the item is still shown but does nothing.
  if (updaterController_) connect(updates, &QAction::triggered, updaterController_, &Updater::checkForUpdates);

  QAction* restartItem = menu_->addAction(QStringLiteral("Restart"));
  restartItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  connect(restartItem, &QAction::triggered, this, &StatusBarController::restart);

  QAction* quitItem = menu_->addAction(QStringLiteral("Quit Orvane"));
  quitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitItem, &QAction::triggered, this, &StatusBarController::quit);

  exportMenuIfNeeded();
  // A left click opens the same menu as a right click. XEmbed trays report it
  // as Trigger; StatusNotifierItem hosts call Activate, which Qt reports so too.
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) openMenuAtCursor();
  });
}

void StatusBarController::exportMenuIfNeeded() {
  // Whether the tray takes its menu over D-Bus shows only once it has one: it
  // gets the copy first, and menu_ itself when the copy found no D-Bus menu.
  // menu_ stays free of D-Bus so that a left click can draw it.
  exportedMenu_ = std::make_unique<QMenu>();
  for (QAction* shown : menu_->actions()) {
    if (shown->isSeparator()) {
      exportedMenu_->addSeparator();
      continue;
    }
    QAction* exported = exportedMenu_->addAction(exportedMenuText(shown->text()));
    exported->setEnabled(shown->isEnabled());
    exported->setShortcut(shown->shortcut());
    connect(exported, &QAction::triggered, shown, &QAction::trigger);
    // Keeps the copy in step, so refreshUI's setText on the shown action also reaches the exported
    // menu.
    connect(shown, &QAction::changed, exported, [shown, exported] {
      exported->setText(exportedMenuText(shown->text()));
      exported->setEnabled(shown->isEnabled());
    });
  }
  statusItem_->setContextMenu(exportedMenu_.get());
  if (exportedMenu_->platformMenu() == nullptr) {
    statusItem_->setContextMenu(menu_.get());
    exportedMenu_.reset();
  }
}

void StatusBarController::openMenuAtCursor() { menu_->popup(QCursor::pos()); }

// Underscores are doubled so the host shows them as written. Example: "&File && Edit" gives "&File
// & Edit": the first "&" keeps its mark and the literal one becomes a single "&", which Qt's
// export leaves as it is.
QString StatusBarController::exportedMenuText(const QString& actionText) {
  QString out;
  bool markPlaced = false;  // Qt's export turns only the first "&" into "_"
  const qsizetype n = actionText.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = actionText[i];
    if (c == u'_') {
      out += QStringLiteral("__");
    } else if (c != u'&') {
      out += c;
    } else if (i + 1 < n && actionText[i + 1] == u'&') {
      // A literal "&". The first one keeps "&&", exported as "_&": a mnemonic
      // on the "&" itself, which the host draws as a plain "&".
      out += markPlaced ? QStringLiteral("&") : QStringLiteral("&&");
      markPlaced = true;
      ++i;
    } else if (i + 1 < n && !markPlaced) {
      out += u'&';  // the mnemonic mark, exported as "_"
      markPlaced = true;
    }
    // A later mnemonic mark, or one at the very end, is dropped: Qt draws none.
  }
  return out;
}

// Reads the static table, while applyIcon uses symbols_, the copy taken at construction.
QIcon StatusBarController::iconFor(AppState state) { return iconForSymbol(symbolTable().value(state)); }

void StatusBarController::applyIcon(AppState state) {
  const QIcon icon = iconForSymbol(symbols_.value(state));
  if (icon.isNull()) return;  // an unknown symbol leaves the previous icon
  statusItem_->setIcon(icon);
  // Set only on success, so refreshUI retries each tick for a state with no icon; the cache keeps
  // that cheap.
  shownIcon_ = state;
}

void StatusBarController::refreshUI() {
  const ProcessManager::Snapshot s = processManager_->snapshot();
  if (shownIcon_ != s.state) applyIcon(s.state);

  // Example: stopped with lastError "no device" shows "Error: no device"; stopped with no error
  // shows the stopped label.
  const QString first = s.state == AppState::stopped && !s.lastError.isEmpty()
                            ? QStringLiteral("Error: ") + s.lastError
                            : labels_.value(s.state);
  const QString second = s.lastText.isEmpty() ? QStringLiteral("Last: —") : QStringLiteral("Last: ") + s.lastText;
  // Comparing first avoids setText, and with it a changed signal to the exported copy, on every 50
  // ms tick.
  if (const QString t = menuText(first); statusMenuItem_->text() != t) statusMenuItem_->setText(t);
  if (const QString t = menuText(second); lastTextMenuItem_->text() != t) lastTextMenuItem_->setText(t);
}

void StatusBarController::handleStateChange(AppState state) {
  // hide is called only when leaving recording, so transitions such as processing to idle do not
  // touch the overlay.
  if (state == AppState::recording) {
    RecordingOverlay::shared().show();
  } else if (lastOverlayState_ == AppState::recording) {
    RecordingOverlay::shared().hide();
  }
  lastOverlayState_ = state;
}

void StatusBarController::handleSleep() {
  // Taken before stopping, so an engine that was already stopped is not relaunched on wake.
  wasRunningBeforeSleep_ = processManager_->snapshot().state != AppState::stopped;
  qCInfo(lcUi, "System sleeping, wasRunning=%d", wasRunningBeforeSleep_ ? 1 : 0);
  // This blocks inside the willSleep emit, while the delay inhibitor is still held.
  processManager_->stopAndWait(3.0);
  // The overlay is hidden here as well, since stopping may not pass through handleStateChange.
  RecordingOverlay::shared().hide();
}

void StatusBarController::handleWake() {
  if (!wasRunningBeforeSleep_) return;
  qCInfo(lcUi, "System woke, restarting process after delay");
  wasRunningBeforeSleep_ = false;
  // Shows loading at once; refreshUI replaces it as soon as the snapshot's state differs from
  // loading.
  applyIcon(AppState::loading);
  // With this as the context, the delayed launch is dropped if the controller is destroyed first.
  QTimer::singleShot(1500, this, [this] { processManager_->launch(); });
}

void StatusBarController::openSettings() {
  // A visible window is raised instead of being duplicated; a closed one is replaced by a new
  // view.
  if (settingsWindow_ && settingsWindow_->isVisible()) {
    bringForward(settingsWindow_);
    return;
  }
  if (settingsWindow_) settingsWindow_->deleteLater();
  QPointer<StatusBarController> self(this);
  auto* view = new SettingsView([self] {
    if (self) self->saveFlow();
  });
  view->setWindowTitle(QStringLiteral("Orvane Settings"));
  // Shorter than SettingsView's 310-pixel size hint, which is why that view's layout has no size
  // constraint.
  view->resize(420, 280);
  centre(view);
  settingsWindow_ = view;
  bringForward(view);
}

void StatusBarController::saveFlow() {
  // Closed before the engine restarts.
  if (settingsWindow_) settingsWindow_->close();
  const ModelSettings settings = ConfigManager::readSettings();
  // The manifest's presence chooses between a restart now and a download first.
  if (weightsExist(settings.model)) {
    processManager_->resetCrashCount();
    processManager_->stopAndWait(3.0);
    processManager_->launch();
  } else {
    showDownloadThenRestart(settings.model);
  }
}

void StatusBarController::showDownloadThenRestart(const QString& model) {
  // No engine runs until the window reports back, which it may never do when
  // the user closes it: the menu must not go on saying "Ready".
  processManager_->stopAndMarkStopped(3.0);
  QPointer<StatusBarController> self(this);
  auto done = [self] {
    if (!self) return;
    if (self->downloadWindow_) {
      self->downloadWindow_->close();
      self->downloadWindow_->deleteLater();  // we may be inside one of its own callbacks
      self->downloadWindow_ = nullptr;
    }
    self->processManager_->resetCrashCount();
    self->processManager_->stopAndWait(3.0);
    self->processManager_->launch();
  };
  // An earlier download window is replaced.
  if (downloadWindow_) downloadWindow_->deleteLater();
  // The same done is passed for both callbacks, so whichever one the view calls closes it and
  // relaunches the engine.
  auto* view = new ModelDownloadView(model, done, done);
  view->setWindowTitle(QStringLiteral("Orvane — Download Model"));
  view->resize(420, 340);
  centre(view);
  downloadWindow_ = view;
  bringForward(view);
}

// Example: model "large-v3" checks ~/.local/share/quibbit/weights/whisper-large-v3/manifest.json.
bool StatusBarController::weightsExist(const QString& model) {
  return QFileInfo::exists(QDir::homePath() + QStringLiteral("/.local/share/quibbit/weights/whisper-") + model +
                           QStringLiteral("/manifest.json"));
}

// Resetting the crash count first gives the relaunched engine a fresh start.
void StatusBarController::restart() {
  processManager_->resetCrashCount();
  processManager_->stopAndWait(3.0);
  processManager_->launch();
}

void StatusBarController::quit() {
  // The destructor calls shutdown again later; after this call the observers and the timer are
  // already cleared, so only stopAndWait repeats.
  shutdown();
  QCoreApplication::quit();
}

void StatusBarController::shutdown() {
  if (sleepObserver_) disconnect(sleepObserver_);
  if (wakeObserver_) disconnect(wakeObserver_);
  // Cleared so that a second shutdown skips the disconnects.
  sleepObserver_ = {};
  wakeObserver_ = {};
  if (refreshTimer_) {
    refreshTimer_->stop();
    // Deleted later in case a timeout is being delivered right now.
    refreshTimer_->deleteLater();
    refreshTimer_ = nullptr;
  }
  // A shorter wait (2.0) than the 3.0 used before relaunches.
  processManager_->stopAndWait(2.0);
}
