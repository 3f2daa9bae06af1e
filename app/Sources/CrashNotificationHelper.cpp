/*
 * Posts crash notifications to the desktop notification server over the session bus and acts on
 * their Restart action. post sends Notify asynchronously, and when the server replies it records
 * the returned id in a process-wide set under idsLock. CrashNotificationDelegate subscribes to
 * ActionInvoked and restarts the engine only for the restart action on an id found in that set.
 */
#include "CrashNotificationHelper.hpp"

#include "Logging.hpp"
#include "ProcessManager.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <mutex>
#include <set>

namespace {

constexpr auto service = "org.freedesktop.Notifications";
constexpr auto path = "/org/freedesktop/Notifications";
constexpr auto interface = "org.freedesktop.Notifications";

std::mutex idsLock;
std::set<uint>& ownIds() {
  static std::set<uint> ids;
  return ids;
}

void post(const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1StringView(service), QLatin1StringView(path),
                                                     QLatin1StringView(interface), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("category"), QString::fromLatin1(CrashNotificationHelper::crashCategoryId)}};
  // Notify's arguments in order: application name, 0 to ask for a new notification rather than
  // replace one, no icon, summary, body, the action key and its label, hints, and -1 to leave the
  // timeout to the server.
  call << QStringLiteral("Orvane") << uint(0) << QString() << QStringLiteral("Orvane") << body
       << QStringList{QString::fromLatin1(CrashNotificationHelper::restartActionId), QStringLiteral("Restart")}
       << hints << int(-1);
  // Asynchronous: a slow or absent server must not hold up the supervisor.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    if (reply.isValid()) {
      std::lock_guard g(idsLock);
      // Ids are only ever added, never removed, for the life of the process.
      ownIds().insert(reply.value());
    } else {
      qCInfo(lcProcess, "Crash notification not delivered: %s", qUtf8Printable(reply.error().message()));
    }
    w->deleteLater();
  });
}

}  // namespace

namespace CrashNotificationHelper {

QString restartBody(int attempt, int maxCrashes) {
  // For attempt 2 of 3 this reads "Process crashed. Restarting (attempt 2/3)...".
  return QStringLiteral("Process crashed. Restarting (attempt %1/%2)...").arg(attempt).arg(maxCrashes);
}

QString finalBody(int maxCrashes) {
  return QStringLiteral("Process crashed %1 times. Stopped. Use menu bar to restart.").arg(maxCrashes);
}

void postRestart(int attempt, int maxCrashes) { post(restartBody(attempt, maxCrashes)); }

void postFinal(int maxCrashes) { post(finalBody(maxCrashes)); }

bool isOwnNotification(uint id) {
  std::lock_guard g(idsLock);
  return ownIds().contains(id);
}

}  // namespace CrashNotificationHelper

CrashNotificationDelegate::CrashNotificationDelegate(QObject* parent) : QObject(parent) {
  // Naming the service makes the bus deliver only signals sent by its owner.
  QDBusConnection::sessionBus().connect(QLatin1StringView(service), QLatin1StringView(path),
                                        QLatin1StringView(interface), QStringLiteral("ActionInvoked"), this,
                                        SLOT(actionInvoked(uint, QString)));
}

void CrashNotificationDelegate::actionInvoked(uint id, const QString& actionKey) {
  if (actionKey != QLatin1StringView(CrashNotificationHelper::restartActionId)) return;
  if (!CrashNotificationHelper::isOwnNotification(id)) return;
  // If the process manager is gone or was never set, the action does nothing; otherwise the crash
  // count is reset before launch, so the relaunch starts counting crashes from zero.
  if (auto manager = processManager.lock()) {
    manager->resetCrashCount();
    manager->launch();
  }
}
