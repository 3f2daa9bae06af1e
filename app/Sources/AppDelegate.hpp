#pragma once
#include "StatusBarController.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

class CrashNotificationDelegate;
class QTimer;

class Updater;

// Orvane's life cycle: launch at login, crash notifications, the first-run
// model download, the microphone and accessibility checks, and termination.
// Nothing shows in the tray until both checks pass.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // What start-up consults and does outside itself; the defaults are the real
  // ones, tests swap in their own.
  struct Environment {
    std::function<bool()> microphoneGranted;     // may block; run off the main thread
    std::function<bool()> accessibilityTrusted;  // cheap; main thread
    std::chrono::milliseconds pollInterval{500};
    std::function<void(const QString& settingsPane)> openSettings;  // "microphone": the sound settings
    std::function<void()> terminate;
    StatusBarController::Options statusBar;
  };
  static Environment defaultEnvironment();

  explicit AppDelegate(Environment env = defaultEnvironment(), QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  StatusBarController* statusBar() const { return statusBar_.get(); }
  QWidget* downloadWindow() const { return downloadWindow_; }
  int accessibilityPollCount() const { return accessibilityPollCount_; }
  bool isWaitingForAccessibility() const { return accessibilityTimer_ != nullptr; }

 private:
  void showModelDownload();
  void requestPermissionsThenLaunch();
  void microphoneAnswered(bool granted, bool trusted);
  void waitForAccessibility();
  void createStatusBar();
  static bool checkWeightsExist();
  void showMicDeniedAlert();
  void showAccessibilityTimeoutAlert();
  // Offers "Open Settings" only with a settings pane that can help; "Quit" always.
  void showAlert(const QString& message, const QString& informative, const QString& settingsPane);

  Environment env_;
  Updater* updaterController_;
  std::unique_ptr<StatusBarController> statusBar_;
  QPointer<QWidget> downloadWindow_;
  QTimer* accessibilityTimer_ = nullptr;
  int accessibilityPollCount_ = 0;
  bool permissionsRequested_ = false;
  CrashNotificationDelegate* crashNotificationDelegate_;
};
