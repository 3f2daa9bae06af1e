#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <memory>

class ProcessManager;

// Crash notifications through the desktop's notification server
// (org.freedesktop.Notifications). Each carries the "Restart" action.
namespace CrashNotificationHelper {

inline constexpr auto restartActionId = "RESTART_ACTION";
inline constexpr auto crashCategoryId = "CRASH_CATEGORY";

QString restartBody(int attempt, int maxCrashes);
QString finalBody(int maxCrashes);

// Fire and forget: delivery errors (no session bus, no server) are ignored.
void postRestart(int attempt, int maxCrashes);
void postFinal(int maxCrashes);

// Whether the server gave this id to one of our notifications, so that an
// action on another program's notification is never taken for ours.
bool isOwnNotification(uint id);

}  // namespace CrashNotificationHelper

// Answers the "Restart" action of a crash notification: resets the crash count
// and relaunches the engine. Listens only to the notification server itself.
class CrashNotificationDelegate : public QObject {
  Q_OBJECT
 public:
  explicit CrashNotificationDelegate(QObject* parent = nullptr);

  std::weak_ptr<ProcessManager> processManager;

 private slots:
  void actionInvoked(uint id, const QString& actionKey);
};
