// ProcessManager against a real child process (the stand-in engine) and the
// crash notifications against a notification server on a private session bus.
#include "CrashNotificationHelper.hpp"
#include "FakeServices.hpp"
#include "ProcessManager.hpp"
#include "StandIn.hpp"
#include "TestPrinting.hpp"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <csignal>

using S = StandIn;

class TestProcessManager : public QObject {
  Q_OBJECT

  StandIn standIn;
  // The notification server is registered once for the whole class in initTestCase; init only
  // clears what it received.
  FakeNotifications notifications;
  // The delegate turns the server's ActionInvoked signals into manager restarts for the current
  // pm; each place that creates pm also hands it over here.
  CrashNotificationDelegate delegate;
  std::shared_ptr<ProcessManager> pm;
  // Every state change in order, including repeats and the loading announced at launch.
  QList<AppState> announced;
  bool allOnMainThread = true;

  // Defaults the binary to the StandIn script. The back-off scale of 0.05 turns the 1, 2 and 4
  // second waits into 50, 100 and 200 ms. The callback records each state and whether it arrived
  // on the application's main thread.
  void makeManager(ProcessManager::Options options = {}) {
    if (!options.binaryPath) options.binaryPath = StandIn::script();
    options.backoffScale = 0.05;  // 50, 100 and 200 ms
    pm = ProcessManager::create(options);
    delegate.processManager = pm;
    pm->onStateChange = [this](AppState s) {
      announced << s;
      allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
  }

  // Runs the steps in one child and waits until its writes before the end have been read.
  void runSteps(QJsonArray steps) {
    // The marker is removed first; a leftover from an earlier run would end the wait at once. The
    // touch step goes last, so its file appearing means every earlier write has been made. The 200
    // ms pause lets the manager read them.
    const QString done = standIn.path("done");
    QFile::remove(done);
    steps.append(S::touch(done));
    standIn.plan({steps});
    pm->launch();
    QTRY_VERIFY(QFile::exists(done));
    QTest::qWait(200);
  }

 private slots:
  // Without the fake server on the bus, no crash notification could be observed, so every test
  // depends on this.
  void initTestCase() { QVERIFY(notifications.registerOn(QDBusConnection::sessionBus())); }
  void init() {
    notifications.received.clear();
    announced.clear();
    allOnMainThread = true;
    // Each test gets a fresh manager and a clean record of notifications and states.
    makeManager();
  }
  // The manager is dropped after each test so that a later test never sees its children or timers.
  void cleanup() { pm.reset(); }

  void constructedLoading() {
    // A new manager reports loading with no crashes before anything is launched.
    QCOMPARE(pm->snapshot().state, AppState::loading);
    QCOMPARE(pm->crashCount(), 0);
  }

  // Each row gives the child's writes and the expected state, last text and last error; rows with
  // empty expectations mean nothing was set.
  void lines_data() {
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<AppState>("state");
    QTest::addColumn<QString>("lastText");
    QTest::addColumn<QString>("lastError");
    QTest::newRow("recording") << QJsonArray{S::write("[quibbit] Recording...\n")} << AppState::recording << ""
                               << "";
    // "Processing" alone is not enough; the state changes only when more text follows, as in the
    // next row.
    QTest::newRow("processing needs audio") << QJsonArray{S::write("[quibbit] Processing\n")} << AppState::loading
                                            << "" << "";
    QTest::newRow("processing") << QJsonArray{S::write("[quibbit] Processing 2.1s of audio\n")}
                                << AppState::processing << "" << "";
    QTest::newRow("ready") << QJsonArray{S::write("[quibbit] Ready.\n")} << AppState::idle << "" << "";
    // An unprefixed "Recording..." also counts, and the "encode=" timing line returns to idle.
    QTest::newRow("timing line") << QJsonArray{S::write("Recording...\n"), S::write("[quibbit] encode=81ms\n")}
                                 << AppState::idle << "" << "";
    // The "Too short" line ends a recording that produced no transcription.
    QTest::newRow("too short a press ends the recording")
        << QJsonArray{S::write("[quibbit] Recording...\n"),
                      S::write("[quibbit] Audio: 0.0s, 320 samples (48k: 960), rms=0.0000, peak=0.0000\n"
                               "[quibbit] Too short (0.0s), ignoring\n")}
        << AppState::idle << "" << "";
    QTest::newRow("matching is case-sensitive") << QJsonArray{S::write("recording...\nready.\n")}
                                                << AppState::loading << "" << "";
    QTest::newRow("carriage returns end lines") << QJsonArray{S::write("x\rRecording...\r\n")}
                                                << AppState::recording << "" << "";
    // A partial line at the end of one chunk is not joined with the next, so neither half is seen
    // as a processing line and the state stays idle.
    QTest::newRow("a line split over two chunks changes nothing")
        << QJsonArray{S::write("[quibbit] Ready.\n[quibbit] Processing"), S::sleep(0.3), S::write(" 1.0s audio\n")}
        << AppState::idle << "" << "";
    // The chunk contains a recognisable state line, yet the state stays loading, so a chunk that
    // fails UTF-8 decoding is discarded whole.
    QTest::newRow("chunk that is not UTF-8 is dropped")
        << QJsonArray{S::writeHex("ff205265636f7264696e672e2e2e0a")} << AppState::loading << "" << "";
    // One line can set the state, the text and the error at the same time; the error keeps the
    // whole line.
    QTest::newRow("the three rules are independent")
        << QJsonArray{S::write("[quibbit] ERROR Recording... [gpu-decode] text: \"x\"\n")} << AppState::recording
        << "x" << "[quibbit] ERROR Recording... [gpu-decode] text: \"x\"";
    // "Accessibility" marks an error on its own, whatever follows; the later Ready line still
    // changes the state but leaves the error.
    QTest::newRow("any line with Accessibility is an error")
        << QJsonArray{S::write("[quibbit] Accessibility: trusted\n[quibbit] Ready.\n")} << AppState::idle << ""
        << "[quibbit] Accessibility: trusted";
    // Three different markers, each on its own line; the last one seen wins.
    QTest::newRow("every error marker")
        << QJsonArray{S::write("[quibbit] Failed to load\n"), S::write("Audio capture failed: x\n"),
                      S::write("Microphone permission denied\n")}
        << AppState::loading << "" << "Microphone permission denied";
    // The text between the outer quotes is taken verbatim, with no unescaping.
    QTest::newRow("escaped quote keeps its backslash")
        << QJsonArray{S::write("[gpu-decode] text: \"He said \\\"hi\\\" — ok\"\n")} << AppState::loading
        << "He said \\\"hi\\\" — ok" << "";
    // An empty quoted text replaces the previous one with an empty string.
    QTest::newRow("empty transcription")
        << QJsonArray{S::write("[gpu-decode] text: \"first\"\n"), S::write("[gpu-decode] text: \"\"\n")}
        << AppState::loading << "" << "";
    QTest::newRow("text line needs its quotes") << QJsonArray{S::write("[gpu-decode] text: plain\n")}
                                                << AppState::loading << "" << "";
  }
  void lines() {
    QFETCH(QJsonArray, steps);
    QFETCH(AppState, state);
    QFETCH(QString, lastText);
    QFETCH(QString, lastError);
    runSteps(steps);
    // One snapshot, so state, text and error are read together.
    const auto s = pm->snapshot();
    QCOMPARE(s.state, state);
    QCOMPARE(s.lastText, lastText);
    QCOMPARE(s.lastError, lastError);
  }

  void oneChunkTwoStatesAnnouncedInOrderOnMainThread() {
    // Expected: loading from the launch, then one announcement per line of the single chunk, in
    // line order.
    runSteps({S::write("[quibbit] Recording...\n[quibbit] Processing 0.5s audio\n")});
    QCOMPARE(announced, (QList<AppState>{AppState::loading, AppState::recording, AppState::processing}));
    QVERIFY(allOnMainThread);
  }

  void childIsStartedWithRun() {
    runSteps({});
    QCOMPARE(standIn.starts().size(), 1);
    // Each recorded start is space-separated; its second field is the child's first argument.
    QCOMPARE(standIn.starts().first().section(u' ', 1, 1), QString("run"));
  }

  // One plan entry that exits with status 1, reused for every start. There are four crashes: three
  // are followed by restarts, and the fourth stops the manager.
  void fourCrashesThenStopped() {
    standIn.plan({QJsonArray{S::write("[quibbit] Loading\n"), S::exitWith(1)}});
    pm->launch();
    QTRY_COMPARE_WITH_TIMEOUT(pm->snapshot().state, AppState::stopped, 5000);
    QTRY_COMPARE(notifications.received.size(), 4);
    QCOMPARE(notifications.bodies(),
             (QStringList{"Process crashed. Restarting (attempt 1/3)...", "Process crashed. Restarting (attempt 2/3)...",
                          "Process crashed. Restarting (attempt 3/3)...",
                          "Process crashed 3 times. Stopped. Use menu bar to restart."}));
    // The first notification carries the app name, summary, a restart action and the crash
    // category hint.
    const auto& first = notifications.received.first();
    QCOMPARE(first.appName, QString("Orvane"));
    QCOMPARE(first.summary, QString("Orvane"));
    QCOMPARE(first.actions, (QStringList{"RESTART_ACTION", "Restart"}));
    QCOMPARE(first.hints.value("category").toString(), QString("CRASH_CATEGORY"));
    // Only a "Loading" line came before the exit, so the error falls back to the exit code text.
    QCOMPARE(pm->snapshot().lastError, QString("Exited with code 1"));
    QCOMPARE(pm->crashCount(), 4);

    // Back-off between starts: 1, 2 and 4 seconds, scaled down here.
    QTest::qWait(400);
    const QStringList starts = standIn.starts();
    // A fifth start would mean a restart after the final crash.
    QCOMPARE(starts.size(), 4);  // no fifth start
    QList<double> at;
    for (const QString& s : starts) at << s.section(u' ', 2, 2).toDouble();
    // The third field of each start is a time in seconds. The gaps must be at least 1, 2 and 4
    // seconds times 0.05.
    QVERIFY2(at[1] - at[0] >= 0.05 && at[2] - at[1] >= 0.10 && at[3] - at[2] >= 0.20,
             qPrintable(starts.join(" | ")));

    // The notification's "Restart" resets the count and starts the engine again.
    emit notifications.ActionInvoked(notifications.received.last().id, "RESTART_ACTION");
    QTRY_COMPARE(standIn.starts().size(), 5);
    // The restarted child crashes again at once, so the count may already be 1 by the time it is
    // read.
    QVERIFY(pm->crashCount() <= 1);
  }

  void restartActionOnlyForOurNotifications() {
    standIn.plan({QJsonArray{}});
    // Posts the final crash notification directly, without any crash, so the manager has not
    // launched anything.
    CrashNotificationHelper::postFinal(3);
    QTRY_COMPARE(notifications.received.size(), 1);
    const uint ours = notifications.received.first().id;
    QTest::qWait(100);  // the server's answer names our id

    // Neither a foreign id nor the default action may start the engine.
    emit notifications.ActionInvoked(ours + 100, "RESTART_ACTION");  // another program's notification
    emit notifications.ActionInvoked(ours, "default");                // the bubble itself clicked
    QTest::qWait(300);
    QCOMPARE(standIn.starts().size(), 0);

    emit notifications.ActionInvoked(ours, "RESTART_ACTION");
    // Only our id combined with the restart action starts it.
    QTRY_COMPARE(standIn.starts().size(), 1);

    // After the manager is gone the action only completes.
    pm.reset();
    // The manager is gone; the delegate must not start anything.
    emit notifications.ActionInvoked(ours, "RESTART_ACTION");
    QTest::qWait(300);
    QCOMPARE(standIn.starts().size(), 1);
  }

  // The back-off scale of 4.0 delays the first relaunch by 4 s.
  void scheduledRelaunchOutlivesAUserRestart() {
    // A back-off long enough that the user's restart surely comes first, even
    // when a loaded machine delivers the crash notification late.
    pm = ProcessManager::create({.binaryPath = StandIn::script(), .backoffScale = 4.0});
    delegate.processManager = pm;
    standIn.plan({QJsonArray{S::exitWith(1)}, QJsonArray{S::write("[quibbit] Ready.\n")}});
    pm->launch();
    QTRY_COMPARE(notifications.received.size(), 1);  // relaunch due in 4 s
    // Same order as a user's restart: crash count cleared first, then launch.
    pm->resetCrashCount();
    pm->launch();  // the user's restart
    QTRY_COMPARE(standIn.starts().size(), 2);
    const qint64 usersChild = standIn.lastPid();
    // The relaunch that was already scheduled still happens; it is not cancelled by the user's
    // launch.
    QTRY_COMPARE_WITH_TIMEOUT(standIn.starts().size(), 3, 20000);  // the scheduled one still comes
    // The scheduled launch replaces the user's child.
    QTRY_VERIFY(!processAlive(usersChild));
    QTRY_COMPARE(pm->snapshot().state, AppState::idle);
  }

  void errorLineSurvivesTheCrash() {
    standIn.plan({QJsonArray{S::write("[quibbit] Failed to load weights: nope\n"), S::exitWith(3)},
                  QJsonArray{S::write("[quibbit] Ready.\n")}});
    pm->launch();
    QTRY_COMPARE(notifications.received.size(), 1);
    // An engine error line seen before the exit is kept over the "Exited with code" text.
    QCOMPARE(pm->snapshot().lastError, QString("[quibbit] Failed to load weights: nope"));
    QCOMPARE(pm->crashCount(), 1);
    // The relaunch clears the error, and its ready line the count.
    QTRY_COMPARE(pm->snapshot().state, AppState::idle);
    // The relaunch clears the error, and the Ready line resets the count to zero.
    QCOMPARE(pm->snapshot().lastError, QString());
    QCOMPARE(pm->crashCount(), 0);
  }

  void killedBySignalReportsTheSignal() {
    standIn.plan({QJsonArray{S::dieBy(SIGSEGV)}, QJsonArray{}});
    pm->launch();
    QTRY_COMPARE(notifications.received.size(), 1);
    // A child killed by a signal is reported with the signal number as its exit code.
    QCOMPARE(pm->snapshot().lastError, QString("Exited with code %1").arg(SIGSEGV));
  }

  void cleanExitStopsWithoutRestart() {
    // The first run crashes with status 2 and is restarted; the second ends with status 0.
    standIn.plan({QJsonArray{S::exitWith(2)}, QJsonArray{S::exitWith(0)}});
    pm->launch();
    QTRY_COMPARE(pm->snapshot().state, AppState::stopped);
    // After the status-0 exit the count reads zero, there is no third start and there is only one
    // notification.
    QCOMPARE(pm->crashCount(), 0);
    QTest::qWait(300);
    QCOMPARE(standIn.starts().size(), 2);
    QCOMPARE(notifications.received.size(), 1);
  }

  void childIgnoringSigtermIsKilled() {
    // The child ignores SIGTERM, so only the kill after the deadline can end it.
    standIn.plan({QJsonArray{S::ignoreTerm(), S::write("[quibbit] Ready.\n")}});
    pm->launch();
    QTRY_COMPARE(pm->snapshot().state, AppState::idle);
    const qint64 pid = standIn.lastPid();
    QVERIFY(processAlive(pid));

    QElapsedTimer clock;
    clock.start();
    pm->stopAndWait(0.5);
    const qint64 elapsed = clock.elapsed();
    // stopAndWait(0.5) waits out the half-second deadline, then kills; 450 to 2500 ms allows for
    // scheduling slack.
    QVERIFY2(elapsed >= 450 && elapsed < 2500, qPrintable(QString::number(elapsed)));
    QVERIFY(!processAlive(pid));
    // After the stop the manager holds no child.
    QCOMPARE(pm->processId(), 0);

    // The killed child's exit is stale: no state change, no crash, no restart.
    QTest::qWait(300);
    // The killed child's exit is treated as a stale exit (see the comment above).
    QCOMPARE(pm->snapshot().state, AppState::idle);
    QCOMPARE(pm->crashCount(), 0);
    QCOMPARE(notifications.received.size(), 0);
    QCOMPARE(standIn.starts().size(), 1);
  }

  void stopAndWaitEndsAWellBehavedChildQuickly() {
    runSteps({S::write("[quibbit] Ready.\n")});
    const qint64 pid = standIn.lastPid();
    QElapsedTimer clock;
    clock.start();
    pm->stopAndWait(3.0);
    // A child that obeys SIGTERM ends well before the 3 s deadline.
    QVERIFY(clock.elapsed() < 2000);
    QVERIFY(!processAlive(pid));
    QCOMPARE(pm->snapshot().state, AppState::idle);  // stopping does not change the state
    pm->stopAndWait(3.0);                             // nothing to stop: harmless
  }

  void launchReplacesTheChild() {
    // The second runSteps launches again while the first child is still alive.
    runSteps({S::write("[quibbit] Ready.\n")});
    const qint64 first = standIn.lastPid();
    runSteps({S::write("[quibbit] Recording...\n")});
    QVERIFY(!processAlive(first));
    QVERIFY(processAlive(standIn.lastPid()));
    QCOMPARE(pm->processId(), standIn.lastPid());
    QCOMPARE(pm->snapshot().state, AppState::recording);
    // The end of the replaced child is not counted as a crash.
    QCOMPARE(notifications.received.size(), 0);  // the replaced child's end is no crash
  }

  void missingExecutable() {
    makeManager({.binaryPath = standIn.path("no-such-quibbit")});
    pm->launch();
    // A missing executable is reported synchronously, with the stopped state and the not-found
    // text.
    QCOMPARE(pm->snapshot().state, AppState::stopped);
    QCOMPARE(pm->snapshot().lastError, QString("quibbit binary not found"));
    // Only stopped is announced, with no loading before it.
    QTRY_COMPARE(announced, QList<AppState>{AppState::stopped});
  }

  void realEngineWithoutAModelEndsCleanly() {
    // The engine built alongside, in a home without configuration or model:
    // it says why it cannot run and ends with status 0, which is no crash.
    QTemporaryDir emptyHome;
    // The child inherits the environment when launch() runs, so HOME and DISPLAY are changed just
    // for that call and restored after it.
    const QByteArray home = qgetenv("HOME"), display = qgetenv("DISPLAY");
    qputenv("HOME", emptyHome.path().toUtf8());
    qunsetenv("DISPLAY");
    makeManager({.binaryPath = QStringLiteral(ORVANE_QUIBBIT_EXE)});
    pm->launch();
    qputenv("HOME", home);
    if (!display.isNull()) qputenv("DISPLAY", display);
    // Loading the engine can take a while; 30 s allows for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(pm->snapshot().state, AppState::stopped, 30000);
    QCOMPARE(pm->crashCount(), 0);
    // The engine's own error line is what the menu will show.
    const QString error = pm->snapshot().lastError;
    // The error must be the engine's own line naming the missing manifest, not an exit-code text.
    QVERIFY2(error.startsWith("[quibbit] Failed to load Whisper weights: ") && error.contains("manifest.json"),
             qPrintable(error));
    QTest::qWait(200);
    // A status-0 end posts no crash notification.
    QCOMPARE(notifications.received.size(), 0);
  }

  // An Orvane that ends without its quit (SIGKILL here; a crash or the
  // out-of-memory killer alike) leaves no engine behind holding the hotkey:
  // the engine gets SIGTERM, its normal stop. Also an engine that the crash
  // back-off started, which keeps running until then.
  void engineEndsWithAKilledOrvane_data() {
    // 0 means the engine under test is the first start; 1 means it was started by the crash
    // back-off.
    QTest::addColumn<int>("crashesFirst");
    QTest::newRow("first start") << 0;
    QTest::newRow("relaunch after a crash") << 1;
  }
  void engineEndsWithAKilledOrvane() {
    QFETCH(int, crashesFirst);
    // "ended-by" receives the number of the signal that ended the engine; "up" appears once it is
    // ready.
    const QString marker = standIn.path("ended-by"), up = standIn.path("up");
    QFile::remove(marker);
    QFile::remove(up);
    QList<QJsonArray> runs(crashesFirst, QJsonArray{S::exitWith(1)});
    // The runs are crashesFirst exits with status 1, then the engine that records its signal and
    // reports ready.
    runs << QJsonArray{S::termMarker(marker), S::write("[quibbit] Ready.\n"), S::touch(up)};
    standIn.plan(runs);

    QProcess orvane;
    // The parent executable gets the StandIn script and "0.05" as arguments.
    orvane.start(QStringLiteral(ORVANE_PARENT_EXE), {StandIn::script(), "0.05"});
    QVERIFY(orvane.waitForStarted());
    // The guard kills the parent even when a check fails early, so it never outlives the test.
    auto killOrvane = qScopeGuard([&] {
      orvane.kill();
      orvane.waitForFinished();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(up), 20000);
    // Every planned crash led to one start, plus the one that stays up.
    QCOMPARE(standIn.starts().size(), crashesFirst + 1);
    const qint64 engine = standIn.lastPid();
    // A failing run must not leave the orphan behind either.
    auto killEngine = qScopeGuard([engine] {
      // If the engine survives a failing check, it is killed with SIGKILL here.
      if (processAlive(engine)) ::kill(static_cast<pid_t>(engine), SIGKILL);
    });
    QVERIFY(processAlive(engine));

    // SIGKILL gives the parent no chance to run its own quit.
    QVERIFY(::kill(static_cast<pid_t>(orvane.processId()), SIGKILL) == 0);
    QVERIFY(orvane.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(engine), 10000);
    QFile ended(marker);
    QVERIFY(ended.open(QIODevice::ReadOnly));
    // The marker must hold the SIGTERM number, showing the engine got its normal stop signal and
    // was not killed outright.
    QCOMPARE(ended.readAll(), QByteArray::number(SIGTERM));
  }

  void startFailure() {
    // An empty file without execute permission, named like the engine.
    const QString notExecutable = standIn.path("quibbit");
    QFile f(notExecutable);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    makeManager({.binaryPath = notExecutable});
    pm->launch();
    QCOMPARE(pm->snapshot().state, AppState::stopped);
    // The launch error text is set, and the manager stops synchronously.
    QVERIFY(!pm->snapshot().lastError.isEmpty());
    QTest::qWait(200);
    // A failed start is not a crash, so no notification is posted.
    QCOMPARE(notifications.received.size(), 0);
  }
};

// No widgets are used here, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestProcessManager)
#include "test_process_manager.moc"
