#pragma once
#include "AppState.hpp"

#include <QTest>

// Readable AppState values in QCOMPARE failures.
inline char* toString(AppState s) {
  static const char* names[] = {"loading", "idle", "recording", "processing", "stopped"};
  return qstrdup(names[static_cast<int>(s)]);
}
