// The tray on a desktop whose tray speaks StatusNotifierItem: a watcher of the
// test's own on the private session bus makes Qt export the icon and its menu
// over D-Bus, and the test reads the menu as a host would (gdbus) and calls
// Activate as a host does on a left click. Runs inside desktop_session.sh.
#include "StandIn.hpp"
#include "StatusBarController.hpp"
#include "TestPrinting.hpp"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QMenu>
#include <QMutex>
#include <QThread>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using S = StandIn;

// Stands in for the desktop's StatusNotifierWatcher, with a host registered.
// It answers on a thread and a bus connection of its own: Qt asks it with
// blocking calls from the main thread.
class FakeWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    QMutexLocker g(&mutex);
    return registered;
  }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    QMutexLocker g(&mutex);
    registered << service;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  mutable QMutex mutex;
  QStringList registered;
};

namespace {

// gdbus, run without blocking the event loop: the exported objects live on this thread.
QString gdbus(const QStringList& args) {
  QProcess p;
  p.start("gdbus", QStringList{"call", "--session"} + args);
  if (!p.waitForStarted()) return {};
  QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000);
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

}  // namespace

class TestTraySni : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  StandIn standIn;
  FakeWatcher watcher;
  QThread watcherThread;
  std::unique_ptr<StatusBarController> controller;
  int fifo = -1;

  void startRelayed() {
    const QString path = standIn.path("relay");
    QFile::remove(path);
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    standIn.plan({QJsonArray{S::relay(path)}});
    StatusBarOptions options;
    options.engine.binaryPath = StandIn::script();
    options.sleepBus = QDBusConnection::sessionBus();
    controller = std::make_unique<StatusBarController>(nullptr, options);
    QTRY_VERIFY((fifo = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
  }
  void engineDoes(const QJsonObject& step) {
    const QByteArray line = QJsonDocument(step).toJson(QJsonDocument::Compact) + '\n';
    QCOMPARE(::write(fifo, line.constData(), line.size()), qsizetype(line.size()));
  }
  QString item() const {
    const QStringList items = watcher.items();
    return items.isEmpty() ? QString() : items.last();
  }
  // The exported menu's layout, as a host reads it.
  QString layout() const {
    return gdbus({"--dest", item(), "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
                  "int32 0", "int32 -1", "@as ['label']"});
  }

 private slots:
  void initTestCase() {
    qputenv("HOME", home.path().toUtf8());
    // Before the first tray icon: Qt decides once whether the tray speaks D-Bus.
    watcher.moveToThread(&watcherThread);
    watcherThread.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "watcher");
    QVERIFY(bus.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportAllContents));
    QVERIFY(bus.registerService("org.kde.StatusNotifierWatcher"));
  }
  void cleanupTestCase() {
    QDBusConnection::disconnectFromBus("watcher");
    watcherThread.quit();
    watcherThread.wait();
  }
  void cleanup() {
    controller.reset();
    if (fifo >= 0) ::close(fifo);
    fifo = -1;
  }

  void underscoresReachTheHostIntact() {
    startRelayed();
    QTRY_VERIFY(!item().isEmpty());
    QVERIFY(controller->exportedMenu());
    QVERIFY(controller->statusItem()->contextMenu() == controller->exportedMenu());

    const QString error = "[quibbit] ERROR: no model at ~/.local/share/quibbit/weights/whisper-my_model (whisper_model)";
    engineDoes(S::write("[gpu-decode] text: \"snake_case & co\"\n" + error + "\n"));
    engineDoes(S::exitWith(0));
    QTRY_COMPARE(controller->statusMenuItem()->text(), "Error: " + error);
    QTRY_COMPARE(controller->lastTextMenuItem()->text(), QString("Last: snake_case && co"));

    // The host reads "__" as an underscore and "_&" as an "&" (a mnemonic on it).
    const QString exportedError =
        "'Error: [quibbit] ERROR: no model at ~/.local/share/quibbit/weights/whisper-my__model (whisper__model)'";
    QString menu;
    QTRY_VERIFY2((menu = layout()).contains(exportedError), qPrintable(menu));
    QVERIFY2(menu.contains("'Last: snake__case _& co'"), qPrintable(menu));
    QVERIFY2(menu.contains("'Settings...'") && menu.contains("'Quit Orvane'"), qPrintable(menu));

    // Choosing an exported item runs the real one.
    const qsizetype restartId = menu.indexOf("'Restart'");
    QVERIFY(restartId > 0);
    const QString before = menu.left(restartId);
    const QString id = before.mid(before.lastIndexOf("<(") + 2).section(',', 0, 0).trimmed();
    gdbus({"--dest", item(), "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "int32 " + id,
           "clicked", "<''>", "uint32 0"});
    QTRY_COMPARE(standIn.starts().size(), 2);
  }

  void activateOpensTheMenu() {
    startRelayed();
    QTRY_VERIFY(!item().isEmpty());
    engineDoes(S::write("[gpu-decode] text: \"a_b\"\n"));
    QTRY_COMPARE(controller->lastTextMenuItem()->text(), QString("Last: a_b"));

    // What a host sends on a left click: the menu opens at the pointer, drawn by Qt.
    QMenu* menu = controller->menu();
    QVERIFY(!menu->isVisible());
    const QString reply = gdbus({"--dest", item(), "--object-path", "/StatusNotifierItem", "--method",
                                 "org.kde.StatusNotifierItem.Activate", "int32 40", "int32 30"});
    QTRY_VERIFY2(menu->isVisible(), qPrintable(reply));
    QVERIFY(menu->geometry().adjusted(-1, -1, 1, 1).contains(QCursor::pos()));
    QCOMPARE(menu->actions().at(1)->text(), QString("Last: a_b"));  // drawn as Qt draws it
    menu->hide();
  }
};

QTEST_MAIN(TestTraySni)
#include "test_tray_sni.moc"
