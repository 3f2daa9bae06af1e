// A minimal Orvane for tests that end it abruptly: it supervises the engine
// given as its first argument with a ProcessManager, as the tray does, and
// runs until it is killed. The second argument, if any, scales the crash
// back-off delays.
#include "ProcessManager.hpp"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: orvane_parent ENGINE [BACKOFF-SCALE]\n");
    return 2;
  }
  ProcessManager::Options options;
  options.binaryPath = args[1];
  if (args.size() > 2) options.backoffScale = args[2].toDouble();
  auto manager = ProcessManager::create(options);
  manager->launch();
  return app.exec();
}
