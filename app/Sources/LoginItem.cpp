#include "LoginItem.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace LoginItem {

// An Exec argument by the desktop entry rules: quoted when it holds a reserved
// character, with ", `, $ and \ escaped inside the quotes; then backslashes are
// doubled once more because the value is itself an escaped string, and % is doubled
// because it introduces field codes.
QString execArgument(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool needsQuotes = arg.isEmpty();
  for (QChar c : arg) needsQuotes = needsQuotes || reserved.contains(c);
  QString out = arg;
  if (needsQuotes) {
    out.clear();
    for (QChar c : arg) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
      out += c;
    }
    out = u'"' + out + u'"';
  }
  out.replace(u'\\', QStringLiteral("\\\\"));
  out.replace(u'%', QStringLiteral("%%"));
  return out;
}

QString entryPath() {
  QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (configHome.isEmpty() || QDir::isRelativePath(configHome)) configHome = QDir::homePath() + QStringLiteral("/.config");
  return configHome + QStringLiteral("/autostart/orvane.desktop");
}

bool isEnabled() { return QFileInfo::exists(entryPath()); }

std::expected<void, QString> registerItem() {
  const QString path = entryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return std::unexpected(QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath()));
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Orvane\n"
                            "Comment=Push-to-talk dictation\n"
                            "Exec=%1\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(execArgument(QCoreApplication::applicationFilePath()));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
    return std::unexpected(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
  return {};
}

std::expected<void, QString> unregisterItem() {
  const QString path = entryPath();
  if (QFileInfo::exists(path) && !QFile::remove(path))
    return std::unexpected(QStringLiteral("cannot remove %1").arg(path));
  return {};
}

}  // namespace LoginItem
