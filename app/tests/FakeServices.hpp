/*
 * Each fake claims a well-known name and object path on the bus it is given, exporting all its
 * slots and signals, so the code under test reaches it as it would the real service. Tests inspect
 * the public fields and emit the signals to drive it.
 */
#pragma once
// Small stand-ins for desktop services on a private session bus (the tests run
// under dbus-run-session): a notification server that records what it is
// sent, and logind's sleep signal.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Received {
    QString appName, summary, body;
    QStringList actions;
    QVariantMap hints;
    uint id;
  };
  QList<Received> received;

  // The && skips the object registration when the name cannot be had, and the result is false if
  // either step fails.
  bool registerOn(QDBusConnection bus) {
    return bus.registerService(QStringLiteral("org.freedesktop.Notifications")) &&
           bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }
  QStringList bodies() const {
    QStringList b;
    for (const auto& r : received) b << r.body;
    return b;
  }

 public slots:
  // Ids start at 7 and go up by one per call, so the first notification gets 7 and the next 8. The
  // unnamed parameters (replaced id, icon, timeout) are ignored.
  uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    received.append({appName, summary, body, actions, hints, nextId});
    return nextId++;
  }

 signals:
  void ActionInvoked(uint id, const QString& actionKey);

 private:
  uint nextId = 7;
};

class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  int inhibits = 0;

  bool registerOn(QDBusConnection bus) {
    return bus.registerService(QStringLiteral("org.freedesktop.login1")) &&
           bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }

 public slots:
  // Counts the call and returns the read end of a fresh pipe as the inhibitor lock. On a pipe
  // failure it returns an invalid descriptor, and the call is still counted.
  QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&, const QString&) {
    ++inhibits;
    int fds[2];
    if (::pipe(fds) != 0) return {};
    QDBusUnixFileDescriptor fd(fds[0]);  // duplicates it
    ::close(fds[0]);
    ::close(fds[1]);
    return fd;
  }

 signals:
  void PrepareForSleep(bool start);
};
