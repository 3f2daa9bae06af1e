// Orvane: the tray application that supervises the quibbit dictation engine.
#include "AppDelegate.hpp"
#include "TerminationSignals.hpp"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
  QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
  QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
  // A tray application: closing its last window must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  TerminationSignals terminationSignals;
  AppDelegate delegate;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
  QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
  return app.exec();
}
