#pragma once
#include <QObject>

class QNetworkAccessManager;

// "Check for Updates...": reads a small JSON release feed ({"version": "1.2.0",
// "url": "https://..."}) from the address in the setting "updateFeedURL",
// compares it with this version and tells the user. It installs nothing.
class Updater : public QObject {
  Q_OBJECT
 public:
  explicit Updater(QObject* parent = nullptr);

 public slots:
  void checkForUpdates();

 private:
  QNetworkAccessManager* network_ = nullptr;
};
