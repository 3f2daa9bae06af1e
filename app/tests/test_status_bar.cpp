// StatusBarController on the offscreen platform, with the stand-in engine and
// logind's sleep signal from a stand-in on a private session bus.
#include "ConfigManager.hpp"
#include "FakeServices.hpp"
#include "RecordingOverlay.hpp"
#include "StandIn.hpp"
#include "StatusBarController.hpp"
#include "TestPrinting.hpp"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using S = StandIn;

// Tests plan the engine's behaviour on standIn and then build a StatusBarController with start().
// cleanup destroys the controller first, then closes the FIFO and hides the shared overlay, which
// outlives every controller, before wiping HOME.
class TestStatusBar : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  StandIn standIn;
  FakeLogind logind;
  std::unique_ptr<StatusBarController> controller;
  // The write end of the relay FIFO, or -1 when no relayed engine runs.
  int fifo = -1;

  // The controller has no parent and is owned by the unique_ptr. The sleep bus is the session bus,
  // where initTestCase registers FakeLogind.
  void start() {
    StatusBarOptions options;
    options.engine.binaryPath = StandIn::script();
    options.sleepBus = QDBusConnection::sessionBus();
    controller = std::make_unique<StatusBarController>(nullptr, options);
  }
  QString firstLine() const { return controller->statusMenuItem()->text(); }
  QString secondLine() const { return controller->lastTextMenuItem()->text(); }
  // Reads the state from the process manager's snapshot rather than from the menu text.
  AppState state() const { return controller->processManager()->snapshot().state; }
  // Icons are compared through cacheKey, so the tests expect iconFor to return the same key for a
  // state on every call.
  qint64 iconKey() const { return controller->statusItem()->icon().cacheKey(); }
  // Returns nullptr when no menu action has the given title.
  QAction* item(const QString& title) const {
    for (QAction* a : controller->menu()->actions())
      if (a->text() == title) return a;
    return nullptr;
  }

  // A stand-in engine that prints whatever the test sends it, when it sends it.
  void startRelayed() {
    const QString path = standIn.path("relay");
    // Any FIFO left from an earlier test is removed, because mkfifo fails when the path already
    // exists.
    QFile::remove(path);
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    // The engine's single step relays the FIFO's lines.
    standIn.plan({QJsonArray{S::relay(path)}});
    start();
    // Opening a FIFO's write end with O_NONBLOCK fails until a reader has it open. QTRY_VERIFY
    // therefore retries until the engine has started reading.
    QTRY_VERIFY((fifo = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0);
  }
  void engineSays(const QString& text) {
    // Each message is one compact JSON line built by S::write(text) and ended by a newline. The
    // write must go through whole.
    const QByteArray line = QJsonDocument(S::write(text)).toJson(QJsonDocument::Compact) + '\n';
    QCOMPARE(::write(fifo, line.constData(), line.size()), qsizetype(line.size()));
  }

  void makeManifest(const QString& model) {
    const QString dir = home.path() + "/.local/share/quibbit/weights/whisper-" + model;
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + "/manifest.json");
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  QPushButton* button(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    qputenv("HOME", home.path().toUtf8());
    // FakeLogind is registered once for the whole run, and every controller listens for its sleep
    // signal.
    QVERIFY(logind.registerOn(QDBusConnection::sessionBus()));
  }
  void cleanup() {
    controller.reset();
    if (fifo >= 0) ::close(fifo);
    fifo = -1;
    RecordingOverlay::shared().hide();
    // Deleting HOME removes the manifests and the config file written by the saving tests.
    QDir(home.path()).removeRecursively();
    QDir().mkpath(home.path());
  }

  void constructionBuildsTheMenuAndStartsTheEngine() {
    standIn.plan({QJsonArray{}});
    start();
    // Built with the idle label and the loading icon; the refresh corrects the label.
    QCOMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    QCOMPARE(secondLine(), QString("Last: —"));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::loading).cacheKey());
    // Within 500 ms, the refresh replaces the idle label with the loading text.
    QTRY_COMPARE_WITH_TIMEOUT(firstLine(), QString("Loading model..."), 500);
    QTRY_COMPARE(standIn.starts().size(), 1);

    const QList<QAction*> actions = controller->menu()->actions();
    // Seven items: two disabled text lines, a separator, then Settings, Check for Updates, Restart
    // and Quit in that order.
    QCOMPARE(actions.size(), 7);
    QVERIFY(!actions[0]->isEnabled());
    QVERIFY(!actions[1]->isEnabled());
    QVERIFY(actions[2]->isSeparator());
    const QStringList titles{"Settings...", "Check for Updates...", "Restart", "Quit Orvane"};
    // Only Check for Updates has no shortcut.
    const QList<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_Comma), QKeySequence(),
                                   QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::CTRL | Qt::Key_Q)};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(actions[i + 3]->text(), titles[i]);
      QCOMPARE(actions[i + 3]->shortcut(), keys[i]);
      QVERIFY(actions[i + 3]->isEnabled());
    }
    QVERIFY(controller->statusItem()->contextMenu() == controller->menu());
    QVERIFY(!controller->exportedMenu());  // no D-Bus tray here
  }

  void iconsDifferByState() {
    QSet<qint64> keys;
    for (AppState s : {AppState::loading, AppState::idle, AppState::recording, AppState::processing, AppState::stopped}) {
      const QIcon icon = StatusBarController::iconFor(s);
      QVERIFY(!icon.isNull());
      QVERIFY(!icon.pixmap(22, 22).isNull());
      keys.insert(icon.cacheKey());
    }
    // Five distinct keys mean no two states share an icon.
    QCOMPARE(keys.size(), 5);
  }

  // Texts as they reach the menu's items ("&&" a literal "&"), and what the
  // exported item gets; Qt's export then turns its first "&" into "_".
  void exportedMenuText_data() {
    QTest::addColumn<QString>("actionText");
    QTest::addColumn<QString>("exported");
    QTest::newRow("plain") << "Settings..." << "Settings...";
    // Every underscore is doubled, so "whisper_model" becomes "whisper__model".
    QTest::newRow("error naming a key") << "Error: [quibbit] ERROR whisper_model 'tiny_x' not found"
                                        << "Error: [quibbit] ERROR whisper__model 'tiny__x' not found";
    QTest::newRow("path") << "Error: /home/a_b/.local/share/quibbit/weights/whisper-my_model"
                          << "Error: /home/a__b/.local/share/quibbit/weights/whisper-my__model";
    QTest::newRow("runs of underscores") << "Last: __init__ _" << "Last: ____init____ __";
    // The first "&&" stays doubled and later ones become a single "&". A lone pair at the end also
    // stays doubled.
    QTest::newRow("literal ampersands") << "Last: rock && roll && more" << "Last: rock && roll & more";
    QTest::newRow("underscore and ampersand") << "Last: a_b && c_d" << "Last: a__b && c__d";
    QTest::newRow("ampersand at the end") << "Last: rock &&" << "Last: rock &&";
    // Of several single marks only the first is kept, and a lone "&" at the end is dropped.
    QTest::newRow("mnemonic marks") << "&Restart &now" << "&Restart now";
    QTest::newRow("dangling mark") << "Quit &" << "Quit ";
    // Non-ASCII text passes through unchanged.
    QTest::newRow("em dash kept") << "Ready — hold Right Cmd" << "Ready — hold Right Cmd";
  }
  void exportedMenuText() {
    QFETCH(QString, actionText);
    QFETCH(QString, exported);
    QCOMPARE(StatusBarController::exportedMenuText(actionText), exported);
  }

  void menuAndIconFollowTheEngine() {
    startRelayed();
    // Each engine line moves the state: Ready to idle, Recording to recording with the overlay
    // shown, and Processing to processing with the overlay hidden.
    engineSays("[quibbit] Ready.\n");
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::idle).cacheKey());

    engineSays("[quibbit] Recording...\n");
    QTRY_COMPARE(firstLine(), QString("Recording..."));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::recording).cacheKey());
    QVERIFY(RecordingOverlay::shared().isShowing());
    engineSays("[quibbit] Recording...\n");  // a second announcement leaves it shown
    QTest::qWait(100);
    QVERIFY(RecordingOverlay::shared().isShowing());

    engineSays("[quibbit] Processing 1.5s audio\n");
    QTRY_COMPARE(firstLine(), QString("Transcribing..."));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::processing).cacheKey());
    QVERIFY(!RecordingOverlay::shared().isShowing());

    // A 400-character transcript checks that the second line is not shortened.
    const QString longText = "rock & roll " + QString(400, u'x');
    engineSays("[gpu-decode] text: \"" + longText + "\"\n[quibbit] encode=10ms\n");
    QTRY_COMPARE(secondLine(), "Last: rock && roll " + QString(400, u'x'));  // whole, & shown as itself
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));

    // A press too short to transcribe: the engine goes back to waiting with no
    // state line of its own, and the overlay (with its microphone tap) goes away.
    engineSays("[quibbit] Recording...\n");
    QTRY_VERIFY(RecordingOverlay::shared().isShowing());
    // These two lines return the state to idle without any Ready line.
    engineSays("[quibbit] Audio: 0.0s, 320 samples (48k: 960), rms=0.0000, peak=0.0000\n");
    engineSays("[quibbit] Too short (0.0s), ignoring\n");
    QTRY_VERIFY(!RecordingOverlay::shared().isShowing());
    QCOMPARE(state(), AppState::idle);
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    // isCapturing being false shows that capture stopped along with the hiding.
    QVERIFY(!RecordingOverlay::shared().isCapturing());

    engineSays("[quibbit] Accessibility: trusted\n");
    QTest::qWait(100);
    QCOMPARE(firstLine(), QString("Ready — hold Right Cmd"));  // errors show only when stopped
  }

  void stoppedShowsTheErrorOrTheStoppedLabel() {
    // exitWith(0) ends the engine at once, and the state becomes stopped with the plain stopped
    // label.
    standIn.plan({QJsonArray{S::exitWith(0)}});
    start();
    QTRY_COMPARE(state(), AppState::stopped);
    QTRY_COMPARE(firstLine(), QString("Orvane stopped — click Restart"));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::stopped).cacheKey());
    controller.reset();

    // A line printed before the exit replaces the stopped label with "Error: " plus that line,
    // without its newline.
    standIn.plan({QJsonArray{S::write("[quibbit] Failed to load model: no manifest\n"), S::exitWith(0)}});
    start();
    QTRY_COMPARE(firstLine(), QString("Error: [quibbit] Failed to load model: no manifest"));
  }

  void missingEngineShowsTheError() {
    StatusBarOptions options;
    // A path that does not exist yields the not-found error instead of a start.
    options.engine.binaryPath = home.path() + "/nowhere/quibbit";
    options.sleepBus = QDBusConnection::sessionBus();
    controller = std::make_unique<StatusBarController>(nullptr, options);
    QTRY_COMPARE(firstLine(), QString("Error: quibbit binary not found"));
  }

  void sleepStopsAndWakeRelaunches() {
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    QTRY_VERIFY(logind.inhibits >= 1);  // holds a delay lock while awake
    // The pid is taken before sleep so the test can check that this exact process dies.
    const qint64 pid = standIn.lastPid();
    RecordingOverlay::shared().show();

    // PrepareForSleep(true) stops the engine and hides the overlay.
    emit logind.PrepareForSleep(true);
    QTRY_VERIFY(!processAlive(pid));
    QCOMPARE(state(), AppState::idle);  // a stop keeps the last state
    QVERIFY(!RecordingOverlay::shared().isShowing());

    QElapsedTimer clock;
    clock.start();
    emit logind.PrepareForSleep(false);
    QTRY_VERIFY_WITH_TIMEOUT(standIn.starts().size() == 2, 4000);
    // The relaunch after wake is delayed: at least 1400 ms pass before the second start, and up to
    // 4000 ms are allowed.
    QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
    // A new delay lock is taken once the machine is awake again.
    QTRY_VERIFY(logind.inhibits >= 2);
  }

  void sleepWhileStoppedDoesNotRelaunch() {
    standIn.plan({QJsonArray{S::exitWith(0)}});
    start();
    QTRY_COMPARE(state(), AppState::stopped);
    // handleSleep and handleWake are called directly instead of through the bus.
    controller->handleSleep();
    controller->handleWake();
    // 1800 ms is longer than the 1400 ms the wake test needs for a relaunch, so any relaunch would
    // show in the count.
    QTest::qWait(1800);
    QCOMPARE(standIn.starts().size(), 1);
  }

  void settingsWindowIsReusedWhileOpen() {
    standIn.plan({QJsonArray{}});
    start();
    item("Settings...")->trigger();
    QWidget* window = controller->settingsWindow();
    QVERIFY(window && window->isVisible());
    QCOMPARE(window->windowTitle(), QString("Orvane Settings"));
    QCOMPARE(window->size(), QSize(420, 280));
    // While the window is still open, openSettings reuses it.
    controller->openSettings();
    QCOMPARE(controller->settingsWindow(), window);
    // Closing drops the window, so the next openSettings builds another.
    window->close();
    controller->openSettings();
    QVERIFY(controller->settingsWindow() != window);  // closed: a new one
  }

  void savingWithTheModelPresentRestartsAtOnce() {
    // Saving always writes large-v3, so this manifest makes the model present.
    makeManifest("large-v3");
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    const qint64 pid = standIn.lastPid();
    controller->openSettings();
    QWidget* window = controller->settingsWindow();
    // The save closes the window, writes the config file and restarts the engine without asking.
    button(window, "Save && Restart")->click();
    QVERIFY(!window->isVisible());
    QVERIFY(QFile::exists(ConfigManager::configPath()));
    QTRY_COMPARE(standIn.starts().size(), 2);
    QVERIFY(!processAlive(pid));
    QVERIFY(controller->downloadWindow() == nullptr);
  }

  void savingWithoutTheModelOpensTheDownloadWindow() {
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    const qint64 pid = standIn.lastPid();
    controller->openSettings();
    // No manifest exists, so the save stops the engine and shows the download window instead of
    // restarting.
    button(controller->settingsWindow(), "Save && Restart")->click();
    QWidget* download = controller->downloadWindow();
    QVERIFY(download && download->isVisible());
    QCOMPARE(download->windowTitle(), QString("Orvane — Download Model"));
    QCOMPARE(download->size(), QSize(420, 340));
    QVERIFY(!processAlive(pid));  // the engine waits behind the window
    QCOMPARE(standIn.starts().size(), 1);
    QCOMPARE(state(), AppState::stopped);
    QTRY_COMPARE(firstLine(), QString("Orvane stopped — click Restart"));
    QCOMPARE(iconKey(), StatusBarController::iconFor(AppState::stopped).cacheKey());

    // Skip starts the engine once and clears the window.
    button(download, "Skip (won't work without model)")->click();
    QTRY_COMPARE(standIn.starts().size(), 2);
    QVERIFY(controller->downloadWindow() == nullptr);
  }

  void closingTheDownloadWindowLeavesTheEngineStopped() {
    // The Accessibility line comes before the stop, yet the plain stopped label must win.
    standIn.plan({QJsonArray{S::write("[quibbit] Accessibility: trusted\n[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    controller->openSettings();
    button(controller->settingsWindow(), "Save && Restart")->click();
    // Closing the window without Skip leaves the engine stopped. The 300 ms wait gives any restart
    // time to show.
    controller->downloadWindow()->close();
    QTest::qWait(300);
    // Stopped, and said plainly: an error line of the engine before the stop is not shown.
    QCOMPARE(state(), AppState::stopped);
    QCOMPARE(firstLine(), QString("Orvane stopped — click Restart"));
    QCOMPARE(standIn.starts().size(), 1);

    // A sleep and wake now leaves it stopped; "Restart" runs it again.
    controller->handleSleep();
    controller->handleWake();
    QTest::qWait(1800);
    QCOMPARE(standIn.starts().size(), 1);
    // Only the Restart item starts the engine again.
    item("Restart")->trigger();
    QTRY_COMPARE(state(), AppState::idle);
    QTRY_COMPARE(firstLine(), QString("Ready — hold Right Cmd"));
    QCOMPARE(standIn.starts().size(), 2);
  }

  void restartItemRelaunchesWithACleanCount() {
    standIn.plan({QJsonArray{S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    item("Restart")->trigger();
    QTRY_COMPARE(standIn.starts().size(), 2);
    // The restart leaves the crash counter at zero.
    QCOMPARE(controller->processManager()->crashCount(), 0);
  }

  void quitStopsAStubbornEngineWithinTwoSeconds() {
    // With ignoreTerm planned, quitting takes between 1.9 and 4 seconds, and the process is dead
    // once the quit returns.
    standIn.plan({QJsonArray{S::ignoreTerm(), S::write("[quibbit] Ready.\n")}});
    start();
    QTRY_COMPARE(state(), AppState::idle);
    const qint64 pid = standIn.lastPid();
    QElapsedTimer clock;
    clock.start();
    item("Quit Orvane")->trigger();
    // trigger returns only after the engine has gone, so the time is read right after it.
    QVERIFY2(clock.elapsed() >= 1900 && clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!processAlive(pid));
    controller->shutdown();  // a second shutdown is harmless
  }
};

QTEST_MAIN(TestStatusBar)
#include "test_status_bar.moc"
