/*
 * Follows sleep and wake through logind on the given D-Bus connection. It subscribes to
 * PrepareForSleep and holds a delay inhibitor descriptor got from Inhibit. When sleep starts it
 * emits willSleep and then drops the descriptor; on wake it asks for a new one and emits didWake.
 * Without a connected bus neither signal is ever emitted.
 */
#include "SleepWatcher.hpp"

#include "Logging.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
constexpr auto service = "org.freedesktop.login1";
constexpr auto path = "/org/freedesktop/login1";
constexpr auto interface = "org.freedesktop.login1.Manager";
}  // namespace

SleepWatcher::SleepWatcher(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) {
    qCInfo(lcUi, "No system bus: sleep and wake are not followed");
    return;
  }
  // Naming the service limits the signal to logind itself.
  bus_.connect(QLatin1StringView(service), QLatin1StringView(path), QLatin1StringView(interface),
               QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
  // Asked for at construction so the first sleep is already delayed.
  takeDelayLock();
}

void SleepWatcher::takeDelayLock() {
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1StringView(service), QLatin1StringView(path),
                                                     QLatin1StringView(interface), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Orvane") << QStringLiteral("Stop the dictation engine")
       << QStringLiteral("delay");
  // The reply arrives later; an invalid reply leaves delayLock_ unchanged, so that sleep is not
  // delayed.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isValid()) delayLock_ = reply.value();
    w->deleteLater();
  });
}

void SleepWatcher::prepareForSleep(bool start) {
  if (start) {
    emit willSleep();
    // Receivers of willSleep connected directly in this thread run before emit returns, so the
    // descriptor is closed only after they finish.
    delayLock_ = QDBusUnixFileDescriptor();  // closing it lets the system sleep
  } else {
    // The new lock is requested before didWake, so the next sleep can be delayed again.
    takeDelayLock();
    emit didWake();
  }
}
