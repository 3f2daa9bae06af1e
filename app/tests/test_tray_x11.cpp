// Orvane on a real (virtual) desktop: the tray icon in an XEmbed tray, its
// menu opened with the mouse, crash notifications shown by notification-daemon
// and their "Restart" button clicked, and the two permission probes against a
// real X server and PulseAudio server. Runs inside desktop_session.sh.
// Screenshots are left in the build tree's app/tests/screenshots.
#include "CrashNotificationHelper.hpp"
#include "Permissions.hpp"
#include "StandIn.hpp"
#include "StatusBarController.hpp"
#include "TestPrinting.hpp"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using S = StandIn;

namespace {

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Grabs the whole primary screen; window id 0 asks QScreen for the entire screen rather than one
// window.
QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

}  // namespace

// Each test builds its own StatusBarController, and cleanup() destroys it and closes the FIFO, so
// no controller or relay outlives the test that made it.
class TestTrayX11 : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  StandIn standIn;
  // Screenshots go to ORVANE_SCREENSHOT_DIR; initTestCase creates the directory.
  QDir shots{QStringLiteral(ORVANE_SCREENSHOT_DIR)};
  std::unique_ptr<StatusBarController> controller;
  CrashNotificationDelegate delegate;
  int fifo = -1;

  void startRelayed() {
    const QString path = standIn.path("relay");
    // A FIFO left over from an earlier test would make mkfifo fail with EEXIST.
    QFile::remove(path);
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    standIn.plan({QJsonArray{S::relay(path)}});
    start();
    QTRY_VERIFY((fifo = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
  }
  void start() {
    StatusBarOptions options;
    options.engine.binaryPath = StandIn::script();
    options.engine.backoffScale = 0.05;
    options.sleepBus = QDBusConnection::sessionBus();
    controller = std::make_unique<StatusBarController>(nullptr, options);
    // The crash notification delegate must point at the current controller's process manager; each
    // start() makes a new controller, so it is set again every time.
    delegate.processManager = controller->processManager();
  }
  void engineDoes(const QJsonObject& step) {
    const QByteArray line = QJsonDocument(step).toJson(QJsonDocument::Compact) + '\n';
    QCOMPARE(::write(fifo, line.constData(), line.size()), qsizetype(line.size()));
  }
  // The menu's first line, which shows the engine's state or its error.
  QString firstLine() const { return controller->statusMenuItem()->text(); }

  // The tray slot, grabbed from the screen once the tray shows something new there.
  QImage trayShot(const QString& name, const QImage& previous = {}) {
    // The icon's screen rectangle, widened by 2 pixels on each side.
    const QRect icon = controller->statusItem()->geometry().adjusted(-2, -2, 2, 2);
    QImage crop;
    // Waits up to 5 s for the crop to hold more than two colours (something drawn, not empty
    // background) and to differ from the previous shot. The wait's result is ignored, so after a
    // timeout the current crop is still used.
    QTest::qWaitFor([&] {
      crop = grabScreen().copy(icon);
      QSet<QRgb> colours;
      for (int y = 0; y < crop.height(); ++y)
        for (int x = 0; x < crop.width(); ++x) colours.insert(crop.pixel(x, y));
      return colours.size() > 2 && crop != previous;  // an icon, and not the one before
    }, 5000);
    QTest::qWait(100);  // let a repaint in progress finish
    crop = grabScreen().copy(icon);
    // Saved at four times the size with nearest-pixel scaling, so each screen pixel stays a sharp
    // block.
    crop.scaled(crop.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation).save(shots.filePath(name));
    return crop;
  }

 private slots:
  void initTestCase() {
    QVERIFY(shots.mkpath("."));
    qputenv("HOME", home.path().toUtf8());
    // Waits up to 10 s for the virtual desktop's tray to come up before any icon is made.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
  }
  void cleanup() {
    controller.reset();
    if (fifo >= 0) ::close(fifo);
    fifo = -1;
  }

  void iconInEachStateAndTheOpenMenu() {
    startRelayed();
    QTRY_VERIFY(controller->statusItem()->geometry().isValid() && !controller->statusItem()->geometry().isEmpty());
    QTRY_COMPARE(firstLine(), QString("Loading model..."));
    // Each later shot is taken only after the icon has changed from the one before, so every state
    // is captured after its own repaint.
    QList<QImage> icons{trayShot("tray-loading.png")};

    engineDoes(S::write("[quibbit] Ready.\n"));
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    icons << trayShot("tray-idle.png", icons.last());
    engineDoes(S::write("[quibbit] Recording...\n"));
    QTRY_COMPARE(firstLine(), QString("Recording..."));
    icons << trayShot("tray-recording.png", icons.last());
    engineDoes(S::write("[quibbit] Processing 2.0s audio\n"));
    QTRY_COMPARE(firstLine(), QString("Transcribing..."));
    icons << trayShot("tray-processing.png", icons.last());
    engineDoes(S::write("[gpu-decode] text: \"Hello from the tray test, and a \\\"quote\\\".\"\n"
                        "[quibbit] Failed to start audio capture: no source\n"));
    engineDoes(S::exitWith(0));
    QTRY_COMPARE(firstLine(), QString("Error: [quibbit] Failed to start audio capture: no source"));
    icons << trayShot("tray-stopped.png", icons.last());

    // Compares every pair of the five icons, ten pairs in all; the failure message names the two
    // indices.
    for (int i = 0; i < icons.size(); ++i)
      for (int j = i + 1; j < icons.size(); ++j) QVERIFY2(icons[i] != icons[j], qPrintable(QString("%1 %2").arg(i).arg(j)));

    // A right click on the icon opens the menu, with the error and last-text lines.
    const QPoint at = controller->statusItem()->geometry().center();
    // Button 3 is the right mouse button.
    run("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "3"});
    QTRY_VERIFY(controller->menu()->isVisible());
    QTest::qWait(300);
    grabScreen().save(shots.filePath("menu-open.png"));
    // The backslashes of the escaped quotes in the engine's line reach the menu text unchanged.
    QCOMPARE(controller->lastTextMenuItem()->text(), QString("Last: Hello from the tray test, and a \\\"quote\\\"."));

    // Choosing "Restart" with the mouse starts the engine again.
    QAction* restart = controller->menu()->actions().at(5);
    QCOMPARE(restart->text(), QString("Restart"));
    // actionGeometry is in menu coordinates; xdotool needs screen coordinates.
    const QPoint item = controller->menu()->mapToGlobal(controller->menu()->actionGeometry(restart).center());
    const int startsBefore = standIn.starts().size();
    run("xdotool", {"mousemove", QString::number(item.x()), QString::number(item.y()), "click", "1"});
    QTRY_COMPARE(standIn.starts().size(), startsBefore + 1);
    // The relaunched engine starts over at "Loading model...", and choosing the action has closed
    // the menu.
    QTRY_COMPARE(firstLine(), QString("Loading model..."));
    QVERIFY(!controller->menu()->isVisible());
  }

  void leftClickOpensTheSameMenuAtTheCursor() {
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_VERIFY(controller->statusItem()->geometry().isValid() && !controller->statusItem()->geometry().isEmpty());
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    QVERIFY(!controller->exportedMenu());  // an XEmbed tray shows the menu itself
    trayShot("tray-before-clicks.png");  // the icon is embedded and drawn
    QMenu* menu = controller->menu();
    const QPoint at = controller->statusItem()->geometry().center();
    const QString x = QString::number(at.x()), y = QString::number(at.y());

    run("xdotool", {"mousemove", x, y, "click", "3"});
    QTRY_VERIFY(menu->isVisible());
    const QRect byRightClick = menu->geometry();
    // Escape closes the menu so the left click opens it fresh and is not absorbed by an open menu.
    run("xdotool", {"key", "Escape"});
    QTRY_VERIFY(!menu->isVisible());

    run("xdotool", {"mousemove", x, y, "click", "1"});
    QTRY_VERIFY(menu->isVisible());
    QTest::qWait(300);
    grabScreen().save(shots.filePath("menu-left-click.png"));
    // A left click must open the menu at the same place as a right click, and the 1-pixel margin
    // lets the click point sit on its border.
    QCOMPARE(menu->geometry(), byRightClick);
    QVERIFY(menu->geometry().adjusted(-1, -1, 1, 1).contains(at));

    // It is a working menu: "Restart" chosen in it restarts the engine.
    QAction* restart = menu->actions().at(5);
    const QPoint item = menu->mapToGlobal(menu->actionGeometry(restart).center());
    run("xdotool", {"mousemove", QString::number(item.x()), QString::number(item.y()), "click", "1"});
    // Its first launch plus the restart make two starts.
    QTRY_COMPARE(standIn.starts().size(), 2);
    QTRY_VERIFY(!menu->isVisible());
  }

  void crashNotificationsAndTheirRestartButton() {
    QProcess monitor;
    monitor.start("dbus-monitor", {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    QVERIFY(monitor.waitForStarted());
    // Gives dbus-monitor time to install its match rule before the first notification can be sent.
    QTest::qWait(300);

    // Four scripts that exit with code 1, then one that reaches Ready. The fifth runs only if the
    // notification's Restart button works.
    standIn.plan({QJsonArray{S::write("[quibbit] Loading\n"), S::exitWith(1)}, QJsonArray{S::exitWith(1)},
                  QJsonArray{S::exitWith(1)}, QJsonArray{S::exitWith(1)},
                  QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE_WITH_TIMEOUT(controller->processManager()->snapshot().state, AppState::stopped, 5000);
    QTRY_COMPARE(firstLine(), QString("Error: Exited with code 1"));
    QTest::qWait(500);
    // After the 500 ms wait, exactly four launches confirm that no automatic restart follows the
    // final crash.
    QCOMPARE(standIn.starts().size(), 4);
    grabScreen().save(shots.filePath("notifications.png"));

    // dbus-monitor is stopped before its output is read, so everything it printed is collected.
    monitor.terminate();
    monitor.waitForFinished();
    const QString calls = QString::fromUtf8(monitor.readAllStandardOutput());
    // One notification per restart attempt, 1 to 3 out of 3, then the final one.
    for (int attempt = 1; attempt <= 3; ++attempt)
      QVERIFY2(calls.contains(CrashNotificationHelper::restartBody(attempt, 3)), qPrintable(calls));
    QVERIFY(calls.contains(CrashNotificationHelper::finalBody(3)));
    QVERIFY(calls.contains("RESTART_ACTION"));
    QVERIFY(calls.contains("CRASH_CATEGORY"));

    // The server draws each notification as a window with a "Restart" button near
    // its bottom right corner; clicking it relaunches the engine.
    const QStringList windows = run("xdotool", {"search", "--onlyvisible", "--name", "^Notification$"}).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!windows.isEmpty());
    const QString geometry = run("xdotool", {"getwindowgeometry", "--shell", windows.last()});
    QMap<QString, int> g;
    // --shell prints KEY=value lines; a key that is missing reads as 0.
    for (const QString& line : geometry.split('\n')) g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    // The click point lies 86 px left of and 39 px above the window's bottom-right corner. For
    // example, X=100 and WIDTH=300 give x=314.
    const int x = g["X"] + g["WIDTH"] - 86, y = g["Y"] + g["HEIGHT"] - 39;
    run("xdotool", {"mousemove", QString::number(x), QString::number(y), "click", "1"});
    QTRY_COMPARE(standIn.starts().size(), 5);
    QTRY_COMPARE(controller->processManager()->snapshot().state, AppState::idle);
    // A launch started from the button reaches idle with the crash count back at 0.
    QCOMPARE(controller->processManager()->crashCount(), 0);
  }

  void orvaneRunsTheEngineBesideItAndStopsItOnSigterm() {
    // The installed layout: Orvane and "quibbit" side by side.
    QTemporaryDir bin;
    const QString orvane = bin.filePath("Orvane");
    QVERIFY(QFile::copy(QStringLiteral(ORVANE_EXE), orvane));
    QVERIFY(QFile::setPermissions(orvane, QFile::permissions(orvane) | QFile::ExeOwner));
    QVERIFY(QFile::link(StandIn::script(), bin.filePath("quibbit")));
    QVERIFY(QDir().mkpath(home.filePath(".local/share/quibbit/weights/whisper-large-v3")));
    QFile manifest(home.filePath(".local/share/quibbit/weights/whisper-large-v3/manifest.json"));
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.close();
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    // HOME and XDG_CONFIG_HOME point into the temporary home, so the launched app reads no real
    // user settings.
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    app.setProcessEnvironment(env);
    // Forwarded channels put the app's output into the test log.
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(orvane, {});
    QVERIFY(app.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(standIn.starts().size(), 1, 10000);
    const qint64 engine = standIn.lastPid();
    QVERIFY(processAlive(engine));

    ::kill(app.processId(), SIGTERM);
    QVERIFY(app.waitForFinished(5000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QTRY_VERIFY(!processAlive(engine));
  }

  void permissionProbes() {
    // Both probes first pass against the live X and PulseAudio servers. Each is then made to fail
    // by breaking its environment, which is restored right after.
    QVERIFY(Permissions::accessibilityTrusted());
    QVERIFY(Permissions::microphoneGranted());

    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    QVERIFY(!Permissions::accessibilityTrusted());
    qputenv("DISPLAY", display);

    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    QVERIFY(!Permissions::microphoneGranted());
    qunsetenv("PULSE_SERVER");
  }
};

QTEST_MAIN(TestTrayX11)
#include "test_tray_x11.moc"
