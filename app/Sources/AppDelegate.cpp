/*
 * Drives start-up as a chain: login-item registration, then the model download window or straight
 * to the permission checks, then the tray controller. The microphone probe runs on a pool thread
 * and its answer is posted back to the main thread. There the accessibility check either creates
 * the status bar at once or polls with a timer. Every path that cannot go on ends in a modal alert
 * that calls env_.terminate, and permissionsRequested_ keeps the chain from running twice.
 */
#include "AppDelegate.hpp"

#include "ConfigManager.hpp"
#include "CrashNotificationHelper.hpp"
#include "Logging.hpp"
#include "LoginItem.hpp"
#include "ModelDownloadView.hpp"
#include "Permissions.hpp"
#include "Updater.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

namespace {

// With the default 500 ms pollInterval, 60 polls give the user about 30 seconds to become trusted
// before the timeout alert.
constexpr int maxAccessibilityPolls = 60;

// The desktop's sound settings, where the default microphone is chosen: the
// programs tried in order. No settings program can grant what the hotkey needs
// (an X display with XTEST), so there is no such list for it.
void openDesktopSettings(const QString& pane) {
  // Only the microphone pane has candidates; any other name returns at once, without the warning
  // below.
  if (pane != u"microphone") return;
  const QList<QStringList> candidates{{QStringLiteral("gnome-control-center"), QStringLiteral("sound")},
                                      {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")},
                                      {QStringLiteral("pavucontrol")}};
  for (const QStringList& command : candidates) {
    // A candidate missing from PATH is skipped; the first that starts detached ends the search,
    // and one that fails to start falls through to the next.
    const QString program = QStandardPaths::findExecutable(command.first());
    if (program.isEmpty()) continue;
    if (QProcess::startDetached(program, command.mid(1))) return;
  }
  qCWarning(lcMain, "No settings program found for %s", qUtf8Printable(pane));
}

}  // namespace

// Binds the real probes and actions; pollInterval and statusBar keep their member defaults.
AppDelegate::Environment AppDelegate::defaultEnvironment() {
  Environment env;
  env.microphoneGranted = &Permissions::microphoneGranted;
  env.accessibilityTrusted = &Permissions::accessibilityTrusted;
  env.openSettings = &openDesktopSettings;
  env.terminate = [] { QCoreApplication::quit(); };
  return env;
}

// The updater and crash delegate are QObject children of this delegate, so Qt deletes them with
// it; the crash delegate starts listening here, before any engine runs.
AppDelegate::AppDelegate(Environment env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      updaterController_(new Updater(this)),
      crashNotificationDelegate_(new CrashNotificationDelegate(this)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  qCInfo(lcMain, "Orvane launching");

  // A failed registration is only logged; start-up goes on either way.
  if (QSettings().value(QStringLiteral("launchAtLogin"), false).toBool()) {
    if (auto registered = LoginItem::registerItem(); !registered)
      qCInfo(lcMain, "Login item not registered: %s", qUtf8Printable(registered.error()));
  }

  // The crash notifications' "Restart" action is answered by
  // crashNotificationDelegate_, listening since construction; the server needs
  // no registration of the category.

  if (!checkWeightsExist()) {
    showModelDownload();
  } else {
    requestPermissionsThenLaunch();
  }
}

// For the model large-v3 this checks
// ~/.local/share/quibbit/weights/whisper-large-v3/manifest.json; only the manifest's presence
// counts, not its contents.
bool AppDelegate::checkWeightsExist() {
  return QFileInfo::exists(QDir::homePath() + QStringLiteral("/.local/share/quibbit/weights/whisper-") +
                           ConfigManager::readWhisperModel() + QStringLiteral("/manifest.json"));
}

void AppDelegate::showModelDownload() {
  QPointer<AppDelegate> self(this);
  // The same callback serves both finishing and skipping, so either way leads on to the permission
  // checks; the QPointer turns a call after this delegate is gone into a no-op.
  auto done = [self] {
    if (!self) return;
    if (self->downloadWindow_) {
      self->downloadWindow_->close();
      self->downloadWindow_->deleteLater();  // we may be inside one of its own callbacks
      self->downloadWindow_ = nullptr;
    }
    self->requestPermissionsThenLaunch();
  };
  auto* view = new ModelDownloadView(std::nullopt, done, done);
  view->setWindowTitle(QStringLiteral("Orvane Setup"));
  view->resize(420, 340);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = view->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    view->move(frame.topLeft());
  }
  downloadWindow_ = view;
  view->show();
  view->raise();
  view->activateWindow();
}

void AppDelegate::requestPermissionsThenLaunch() {
  // The download window may report twice (skipped, then its setup completing in
  // the background); asking twice would start a second tray icon and engine.
  if (permissionsRequested_) return;
  permissionsRequested_ = true;
  // Read here on the main thread before the probe, so the worker lambda touches only its own
  // copies and never env_.
  const bool trusted = env_.accessibilityTrusted();
  QPointer<AppDelegate> self(this);
  auto probe = env_.microphoneGranted;
  // Talking to the sound server can take a while: the answer comes back to the main thread.
  QThreadPool::globalInstance()->start([self, probe, trusted] {
    const bool granted = probe();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, granted, trusted] {
          // Queued to the application object, so this runs on the main thread; the QPointer drops
          // the answer if the delegate was destroyed while the probe ran.
          if (self) self->microphoneAnswered(granted, trusted);
        },
        Qt::QueuedConnection);
  });
}

void AppDelegate::microphoneAnswered(bool granted, bool trusted) {
  // Denial wins: with no microphone the accessibility state is not looked at.
  if (!granted) {
    qCCritical(lcMain, "Microphone permission denied");
    showMicDeniedAlert();
  } else if (trusted) {
    createStatusBar();
  } else {
    waitForAccessibility();
  }
}

void AppDelegate::createStatusBar() {
  statusBar_ = std::make_unique<StatusBarController>(updaterController_, env_.statusBar);
  // The crash delegate needs the process manager for its Restart action, and it exists only from
  // here on; a Restart before this finds nothing to lock.
  crashNotificationDelegate_->processManager = statusBar_->processManager();
}

void AppDelegate::waitForAccessibility() {
  accessibilityPollCount_ = 0;
  accessibilityTimer_ = new QTimer(this);
  accessibilityTimer_->setInterval(env_.pollInterval);
  connect(accessibilityTimer_, &QTimer::timeout, this, [this] {
    // Each tick checks trust again; success and timeout both stop and release the timer and clear
    // the pointer, which is what isWaitingForAccessibility reports.
    if (env_.accessibilityTrusted()) {
      accessibilityTimer_->stop();
      accessibilityTimer_->deleteLater();
      accessibilityTimer_ = nullptr;
      createStatusBar();
      return;
    }
    // The count rises only on untrusted ticks, so the 60th failed tick shows the timeout alert.
    if (++accessibilityPollCount_ >= maxAccessibilityPolls) {
      accessibilityTimer_->stop();
      accessibilityTimer_->deleteLater();
      accessibilityTimer_ = nullptr;
      showAccessibilityTimeoutAlert();
    }
  });
  accessibilityTimer_->start();
}

void AppDelegate::showMicDeniedAlert() {
  showAlert(QStringLiteral("Microphone Permission Required"),
            QStringLiteral("Orvane needs microphone access to capture audio for speech-to-text. Please connect a "
                           "microphone and choose it as the input in your desktop's Sound settings, then relaunch "
                           "the app."),
            QStringLiteral("microphone"));
}

void AppDelegate::showAccessibilityTimeoutAlert() {
  showAlert(QStringLiteral("Accessibility Permission Required"),
            QStringLiteral("Orvane needs Accessibility permission to detect the push-to-talk hotkey. Please run "
                           "Orvane in an X11 session (with DISPLAY set) whose display offers the XTEST extension, "
                           "then relaunch the app."),
            QString());
}

void AppDelegate::showAlert(const QString& message, const QString& informative, const QString& settingsPane) {
  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Orvane"), message);
  alert.setInformativeText(informative);
  // A button only where a settings pane can mend the condition.
  QPushButton* openSettings =
      settingsPane.isEmpty() ? nullptr : alert.addButton(QStringLiteral("Open Settings"), QMessageBox::AcceptRole);
  QPushButton* quit = alert.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
  alert.setDefaultButton(openSettings ? openSettings : quit);
  alert.exec();
  // Settings open only when that button was clicked; whatever was chosen, terminate runs next, so
  // this alert never returns the user to a running app.
  if (openSettings && alert.clickedButton() == openSettings && env_.openSettings) env_.openSettings(settingsPane);
  if (env_.terminate) env_.terminate();
}

void AppDelegate::applicationWillTerminate() {
  qCInfo(lcMain, "Orvane terminating");
  // Stops a poll still running, so a late tick cannot create a status bar during shutdown.
  if (accessibilityTimer_) {
    accessibilityTimer_->stop();
    accessibilityTimer_->deleteLater();
    accessibilityTimer_ = nullptr;
  }
  // statusBar_ exists only if both checks passed.
  if (statusBar_) statusBar_->shutdown();
}
