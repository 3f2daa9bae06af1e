/*
 * Picks the engine executable: quibbit beside this binary if present, else the fixed fallback.
 */
#include "EnginePath.hpp"

#include <QCoreApplication>
#include <QFileInfo>

QString engineBinaryPath() {
  const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/quibbit");
  if (QFileInfo::exists(beside)) return beside;
  return QStringLiteral("/usr/local/bin/quibbit");
}
