// ProcessManager with the real engine and the real Whisper base model on a
// virtual desktop: a key held with xdotool, speech played into the virtual
// microphone, and the states the engine's own lines give.
#include "ProcessManager.hpp"
#include "StandIn.hpp"
#include "TestPrinting.hpp"

#include <QProcess>
#include <QTest>

namespace {

int run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, args);
  if (!p.waitForFinished(30000)) return -1;
  return p.exitCode();
}

}  // namespace

class TestRealEngineX11 : public QObject {
  Q_OBJECT

  QTemporaryDir home;

 private slots:
  void initTestCase() {
    // The engine reads the model from the fixture's store; Orvane's files go to a home of this test's own.
    QVERIFY(QDir().mkpath(home.filePath(".config/quibbit")));
    QFile config(home.filePath(".config/quibbit/config.toml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("[model]\nweights_dir = \"" ORVANE_REAL_WEIGHTS "\"\nwhisper_model = \"base\"\n");
    qputenv("HOME", home.path().toUtf8());
  }

  void dictationThroughTheStates() {
    // Two and a half seconds of the reference recording, to speak into the microphone.
    const QString speech = home.filePath("speech.wav");
    QCOMPARE(run("sox", {ORVANE_SHARED_DATA "/jfk_16k_mono_s16.wav", speech, "trim", "0", "2.5"}), 0);

    auto pm = ProcessManager::create({.binaryPath = QStringLiteral(ORVANE_QUIBBIT_EXE)});
    QList<AppState> announced;
    pm->onStateChange = [&](AppState s) {
      if (announced.isEmpty() || announced.last() != s) announced << s;
    };
    pm->launch();
    QTRY_COMPARE_WITH_TIMEOUT(pm->snapshot().state, AppState::idle, 120000);  // loaded and warmed up

    QCOMPARE(run("xdotool", {"keydown", "134"}), 0);  // Right Super, the engine's default hotkey
    QTRY_COMPARE_WITH_TIMEOUT(pm->snapshot().state, AppState::recording, 10000);
    QCOMPARE(run("paplay", {"--device=vmic_sink", speech}), 0);
    QCOMPARE(run("xdotool", {"keyup", "134"}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(pm->snapshot().state, AppState::idle, 120000);  // the timing line

    QCOMPARE(announced, (QList<AppState>{AppState::loading, AppState::idle, AppState::recording,
                                         AppState::processing, AppState::idle}));
    QCOMPARE(pm->snapshot().lastError, QString());
    QCOMPARE(pm->crashCount(), 0);

    // The engine ends on SIGTERM well within the deadline; stopping keeps the state.
    const qint64 pid = pm->processId();
    QElapsedTimer clock;
    clock.start();
    pm->stopAndWait(3.0);
    QVERIFY(clock.elapsed() < 2500);
    QVERIFY(!processAlive(pid));
    QCOMPARE(pm->snapshot().state, AppState::idle);
  }
};

QTEST_GUILESS_MAIN(TestRealEngineX11)
#include "test_real_engine_x11.moc"
