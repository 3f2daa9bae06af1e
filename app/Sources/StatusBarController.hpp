#pragma once
#include "AppState.hpp"
#include "ProcessManager.hpp"

#include <QDBusConnection>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;

class SleepWatcher;
class Updater;

struct StatusBarOptions {
  ProcessManagerOptions engine;
  // The bus that carries logind's sleep signal; the system bus when unset.
  std::optional<QDBusConnection> sleepBus;
};

// The tray icon and its menu: owns the engine supervisor, starts the engine at
// once, shows its state, opens the settings and download windows, shows the
// recording overlay while the engine records, stops the engine for sleep and
// restarts it after wake, and stops it when Orvane quits.
class StatusBarController : public QObject {
  Q_OBJECT
 public:
  using Options = StatusBarOptions;

  explicit StatusBarController(Updater* updaterController, Options options = {}, QObject* parent = nullptr);
  ~StatusBarController() override;

  // Stops the sleep watch, the refresh and the engine (2 s deadline). Idempotent.
  void shutdown();

  const std::shared_ptr<ProcessManager>& processManager() const { return processManager_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  QMenu* menu() const { return menu_.get(); }
  QAction* statusMenuItem() const { return statusMenuItem_; }
  QAction* lastTextMenuItem() const { return lastTextMenuItem_; }
  QWidget* settingsWindow() const { return settingsWindow_; }
  QWidget* downloadWindow() const { return downloadWindow_; }

  // The icon shown for a state: the desktop theme's, else the bundled one.
  static QIcon iconFor(AppState state);

  // The text to give a menu item that Qt exports over D-Bus (StatusNotifierItem
  // trays), for one whose text as Qt draws it is `actionText`: hosts read "_"
  // as a mnemonic mark and "__" as an underscore, and Qt's export turns the
  // first "&" into "_", so the host shows what Qt would draw.
  static QString exportedMenuText(const QString& actionText);
  // The copy of the menu that a StatusNotifierItem tray exports; none on
  // XEmbed trays, which show menu() itself.
  QMenu* exportedMenu() const { return exportedMenu_.get(); }

 public slots:
  void openSettings();
  void restart();
  void quit();
  void handleSleep();
  void handleWake();

 private:
  void buildMenu();
  void exportMenuIfNeeded();
  void openMenuAtCursor();
  void applyIcon(AppState state);
  void refreshUI();
  void handleStateChange(AppState state);
  void saveFlow();
  void showDownloadThenRestart(const QString& model);
  static bool weightsExist(const QString& model);

  Updater* updaterController_;
  std::shared_ptr<ProcessManager> processManager_;
  QTimer* refreshTimer_ = nullptr;
  QHash<AppState, QString> symbols_;
  QHash<AppState, QString> labels_;
  QSystemTrayIcon* statusItem_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QMenu> exportedMenu_;
  QAction* statusMenuItem_ = nullptr;
  QAction* lastTextMenuItem_ = nullptr;
  QPointer<QWidget> settingsWindow_;
  QPointer<QWidget> downloadWindow_;
  bool wasRunningBeforeSleep_ = false;
  SleepWatcher* sleepWatcher_ = nullptr;
  QMetaObject::Connection sleepObserver_;
  QMetaObject::Connection wakeObserver_;
  AppState lastOverlayState_ = AppState::idle;
  // Each tray update is a message to the tray host: only changes are sent.
  std::optional<AppState> shownIcon_;
};
