#pragma once
// The stand-in engine (standin_engine.py) and its plan, for tests that run
// ProcessManager against a real child process.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

class StandIn {
 public:
  // The variable is process-wide, so any child started afterwards inherits it, and a later StandIn
  // replaces the path.
  StandIn() { qputenv("ORVANE_STANDIN_PLAN", planPath().toUtf8()); }

  static QString script() { return QStringLiteral(ORVANE_TEST_DIR "/standin_engine.py"); }

  // One list of steps per start; the last repeats.
  void plan(const QList<QJsonArray>& runList) {
    QJsonArray runs;
    for (const QJsonArray& r : runList) runs.append(r);
    // Removing the old log means starts() only lists starts made under the new plan.
    QFile::remove(startsPath());
    QFile f(planPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write the stand-in plan");
    f.write(QJsonDocument(QJsonObject{{"starts", startsPath()}, {"runs", runs}}).toJson());
  }

  // The starts so far: "<pid> <arguments> <monotonic seconds>" each.
  QStringList starts() const {
    QFile f(startsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }
  qint64 lastPid() const {
    const QStringList s = starts();
    // Reads the first space-separated field of the last line; with no starts it returns 0, which
    // processAlive treats as not alive.
    return s.isEmpty() ? 0 : s.last().section(u' ', 0, 0).toLongLong();
  }

  QString path(const QString& name) const { return dir.filePath(name); }
  QString planPath() const { return dir.filePath(QStringLiteral("plan.json")); }
  QString startsPath() const { return dir.filePath(QStringLiteral("starts.log")); }

  static QJsonObject write(const QString& text) { return {{"write", text}}; }
  static QJsonObject writeHex(const QString& hex) { return {{"write_hex", hex}}; }
  static QJsonObject sleep(double seconds) { return {{"sleep", seconds}}; }
  static QJsonObject touch(const QString& file) { return {{"touch", file}}; }
  static QJsonObject exitWith(int status) { return {{"exit", status}}; }
  static QJsonObject dieBy(int signal) { return {{"signal", signal}}; }
  static QJsonObject ignoreTerm() { return {{"ignore_term", true}}; }
  static QJsonObject termMarker(const QString& file) { return {{"term_marker", file}}; }
  static QJsonObject relay(const QString& fifo) { return {{"relay", fifo}}; }

 private:
  QTemporaryDir dir;
};

inline bool processAlive(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray s = stat.readAll();
  // The command name in stat sits in parentheses and may itself contain ')' or spaces, so the
  // search uses the last ')'. The state letter is two bytes after it.
  const qsizetype close = s.lastIndexOf(')');
  return close > 0 && s.size() > close + 2 && s[close + 2] != 'Z';  // a zombie has ended
}
