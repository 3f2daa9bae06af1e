#pragma once
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

// Sleep and wake from logind's PrepareForSleep signal. While awake it holds a
// "delay" sleep inhibitor, so that the system waits (up to logind's
// InhibitDelayMaxSec) until willSleep's receivers have returned.
class SleepWatcher : public QObject {
  Q_OBJECT
 public:
  explicit SleepWatcher(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

 signals:
  void willSleep();
  void didWake();

 private slots:
  void prepareForSleep(bool start);

 private:
  void takeDelayLock();

  QDBusConnection bus_;
  QDBusUnixFileDescriptor delayLock_;
};
