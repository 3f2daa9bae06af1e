// Start-up: the first-run window, the permission flow with its polling and
// alerts, launch at login, and termination.
#include "AppDelegate.hpp"
#include "LoginItem.hpp"
#include "StandIn.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <atomic>

// Each test builds an AppDelegate from environment(), whose callbacks record what was asked. They
// count probes, note opened settings panes, and count terminations instead of quitting. init
// resets all of this, and cleanup destroys the delegate so no timer from one test fires into the
// next.
class TestStartup : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  // Its script is the engine binary path set in environment(); starts() lists each launch.
  StandIn standIn;
  std::unique_ptr<AppDelegate> delegate;

  // What the stubs saw.
  std::atomic<int> micProbes{0};
  int trustProbes = 0;
  QStringList settingsOpened;
  int terminations = 0;
  QString alertText, alertInformative;
  QStringList alertButtons;

  // mic fixes the microphone answer. The 5 ms poll interval lets 60 accessibility polls finish in
  // about 300 ms of test time.
  AppDelegate::Environment environment(bool mic, int trustedFromProbe) {
    AppDelegate::Environment env;
    env.microphoneGranted = [this, mic] {
      ++micProbes;
      return mic;
    };
    // Trusted from the n-th probe on (1 = at once, 0 = never).
    env.accessibilityTrusted = [this, trustedFromProbe] {
      ++trustProbes;
      // For example, with 4, probes 1 to 3 answer false and probe 4 and later answer true. With 0,
      // no probe ever does.
      return trustedFromProbe > 0 && trustProbes >= trustedFromProbe;
    };
    env.pollInterval = std::chrono::milliseconds(5);
    env.openSettings = [this](const QString& pane) { settingsOpened << pane; };
    env.terminate = [this] { ++terminations; };
    env.statusBar.engine.binaryPath = StandIn::script();
    env.statusBar.sleepBus = QDBusConnection::sessionBus();
    return env;
  }

  // Answers the next alert with the button titled `choice`, noting what it showed.
  void answerAlertWith(const QString& choice) {
    // The timer is parented to the test object and checks every 10 ms for a modal QMessageBox. It
    // is armed before the launching call, so it is already running when the alert appears.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer, choice] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      // Once a box is found, the timer is stopped and scheduled for deletion, so the same alert is
      // never answered twice. deleteLater defers the deletion until this slot has returned.
      timer->deleteLater();
      timer->stop();
      alertText = box->text();
      alertInformative = box->informativeText();
      alertButtons.clear();
      QAbstractButton* chosen = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        alertButtons << b->text();
        if (b->text() == choice) chosen = b;
      }
      // The test fails here if no button carries the wanted title. The recorded text and titles
      // remain for the caller's checks.
      QVERIFY(chosen);
      chosen->click();
    });
    timer->start(10);
  }

  // An empty manifest.json in the model's weights folder is enough for the delegate to treat that
  // model as present, as configuredModelPresentSkipsTheWindow shows.
  void makeManifest(const QString& model) {
    const QString dir = home.path() + "/.local/share/quibbit/weights/whisper-" + model;
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + "/manifest.json");
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  // Writes only the model key, replacing any previous config.
  void setModel(const QString& model) {
    QVERIFY(QDir().mkpath(home.path() + "/.config/quibbit"));
    QFile f(home.path() + "/.config/quibbit/config.toml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[model]\nwhisper_model = \"" + model.toUtf8() + "\"\n");
  }
  QPushButton* button(QWidget* window, const QString& text) {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    qputenv("HOME", home.path().toUtf8());
    // Unlike in the settings tests, XDG_CONFIG_HOME is set explicitly to HOME/.config.
    // launchAtLoginWritesTheAutostartEntry checks this through entryPath.
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QCoreApplication::setOrganizationName("Orvane");
    QCoreApplication::setApplicationName("Orvane");
    standIn.plan({QJsonArray{}});
  }
  void init() {
    micProbes = 0;
    trustProbes = 0;
    settingsOpened.clear();
    terminations = 0;
    alertText.clear();
    // Removing .local deletes every model manifest, so a test without makeManifest starts as a
    // first run.
    QDir(home.path() + "/.local").removeRecursively();
    QFile::remove(home.path() + "/.config/quibbit/config.toml");
    QSettings().clear();
    QFile::remove(LoginItem::entryPath());
  }
  void cleanup() { delegate.reset(); }

  // No model exists here, so launching shows the setup window and asks for nothing. The microphone
  // is probed only after the window is answered.
  void firstStartShowsTheSetupWindowBeforeAsking() {
    delegate = std::make_unique<AppDelegate>(environment(true, 1));
    delegate->applicationDidFinishLaunching();
    QWidget* window = delegate->downloadWindow();
    QVERIFY(window && window->isVisible());
    QCOMPARE(window->windowTitle(), QString("Orvane Setup"));
    QCOMPARE(window->size(), QSize(420, 340));
    QTest::qWait(50);
    QCOMPARE(micProbes.load(), 0);
    QVERIFY(!delegate->statusBar());

    QPushButton* skip = button(window, "Skip (won't work without model)");
    skip->click();
    skip->click();  // the window answering twice must not start a second engine
    // QTRY waits because the status bar and engine appear only after the window is dismissed.
    QTRY_VERIFY(delegate->statusBar());
    QVERIFY(!delegate->downloadWindow());
    QTRY_COMPARE(standIn.starts().size(), 1);  // the engine is started, once
    // The 300 ms wait gives a second engine start time to appear, had the double click caused one.
    QTest::qWait(300);
    QCOMPARE(micProbes.load(), 1);
    QCOMPARE(standIn.starts().size(), 1);
  }

  void configuredModelPresentSkipsTheWindow() {
    setModel("base");
    makeManifest("base");
    delegate = std::make_unique<AppDelegate>(environment(true, 1));
    delegate->applicationDidFinishLaunching();
    QVERIFY(!delegate->downloadWindow());
    QTRY_VERIFY(delegate->statusBar());
  }

  void microphoneRefused() {
    // With no config file the model checked is large-v3, so this manifest skips the setup window.
    makeManifest("large-v3");
    delegate = std::make_unique<AppDelegate>(environment(false, 1));
    // Choosing "Open Settings" opens the microphone pane and then terminates; no status bar is
    // built.
    answerAlertWith("Open Settings");
    delegate->applicationDidFinishLaunching();
    QTRY_COMPARE(terminations, 1);
    QCOMPARE(alertText, QString("Microphone Permission Required"));
    QVERIFY(alertInformative.startsWith("Orvane needs microphone access to capture audio for speech-to-text."));
    QVERIFY(alertInformative.contains("Sound settings"));
    QCOMPARE(alertButtons, (QStringList{"Open Settings", "Quit"}));
    QCOMPARE(settingsOpened, QStringList{"microphone"});
    QVERIFY(!delegate->statusBar());
  }

  void accessibilityArrivesWhilePolling() {
    makeManifest("large-v3");
    delegate = std::make_unique<AppDelegate>(environment(true, 4));  // the 3rd poll sees trust
    delegate->applicationDidFinishLaunching();
    QTRY_VERIFY(delegate->statusBar());
    // Trust arrives on the fourth probe, the first being the initial question, and the poll
    // counter then reads 2.
    QCOMPARE(delegate->accessibilityPollCount(), 2);
    QVERIFY(!delegate->isWaitingForAccessibility());
    QCOMPARE(terminations, 0);
  }

  void accessibilityNeverArrives() {
    makeManifest("large-v3");
    delegate = std::make_unique<AppDelegate>(environment(true, 0));
    answerAlertWith("Quit");
    delegate->applicationDidFinishLaunching();
    QTRY_COMPARE(terminations, 1);
    // When trust never arrives, polling stops after 60 polls and the alert follows. Answering Quit
    // terminates.
    QCOMPARE(delegate->accessibilityPollCount(), 60);
    QCOMPARE(trustProbes, 61);  // the first question, then 60 polls
    QCOMPARE(alertText, QString("Accessibility Permission Required"));
    // No settings pane can give a display XTEST: the alert says what to do instead.
    QCOMPARE(alertButtons, QStringList{"Quit"});
    QVERIFY2(alertInformative.contains("X11 session") && alertInformative.contains("XTEST") &&
                 alertInformative.endsWith("then relaunch the app."),
             qPrintable(alertInformative));
    QVERIFY(settingsOpened.isEmpty());
    QVERIFY(!delegate->statusBar());
  }

  void terminatingWhileWaitingStopsThePolling() {
    makeManifest("large-v3");
    delegate = std::make_unique<AppDelegate>(environment(true, 0));
    delegate->applicationDidFinishLaunching();
    QTRY_VERIFY(delegate->isWaitingForAccessibility());
    // applicationWillTerminate stops the polling. The 100 ms wait spans twenty poll intervals, any
    // of which would have raised trustProbes.
    delegate->applicationWillTerminate();
    QVERIFY(!delegate->isWaitingForAccessibility());
    const int probes = trustProbes;
    QTest::qWait(100);
    QCOMPARE(trustProbes, probes);
  }

  void launchAtLoginWritesTheAutostartEntry() {
    makeManifest("large-v3");
    QCOMPARE(LoginItem::entryPath(), home.path() + "/.config/autostart/orvane.desktop");
    delegate = std::make_unique<AppDelegate>(environment(true, 1));
    delegate->applicationDidFinishLaunching();
    // With the stored flag unset, launching leaves no entry.
    QVERIFY(!LoginItem::isEnabled());  // the default is off
    delegate.reset();

    // With launchAtLogin stored as true, the next launch writes the entry.
    QSettings().setValue("launchAtLogin", true);
    delegate = std::make_unique<AppDelegate>(environment(true, 1));
    delegate->applicationDidFinishLaunching();
    QVERIFY(LoginItem::isEnabled());
    QFile entry(LoginItem::entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // Exec holds the running binary's path, which here needs no quoting.
    QVERIFY(text.contains("\nExec=" + QCoreApplication::applicationFilePath() + "\n"));
    QVERIFY(text.contains("\nType=Application\n"));
    QVERIFY(LoginItem::unregisterItem().has_value());
    QVERIFY(!LoginItem::isEnabled());
  }

  void autostartExecQuoting_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("exec");
    // Plain paths are used as they are, while a space makes the whole path double-quoted.
    QTest::newRow("plain") << "/usr/local/bin/Orvane" << "/usr/local/bin/Orvane";
    QTest::newRow("space") << "/home/a/My Apps/Orvane" << "\"/home/a/My Apps/Orvane\"";
    // Inside quotes, a double quote or a dollar gets a backslash, and that backslash is doubled
    // again. The file therefore holds a\\"b and b\\$c.
    QTest::newRow("quote and dollar") << "/opt/a\"b$c/Orvane" << "\"/opt/a\\\\\"b\\\\$c/Orvane\"";
    // By the same two escapings, one backslash becomes four.
    QTest::newRow("backslash") << "/opt/a\\b/Orvane" << "\"/opt/a\\\\\\\\b/Orvane\"";
    // A percent sign is doubled and needs no quotes.
    QTest::newRow("percent") << "/opt/100%/Orvane" << "/opt/100%%/Orvane";
  }
  void autostartExecQuoting() {
    QFETCH(QString, path);
    QFETCH(QString, exec);
    QCOMPARE(LoginItem::execArgument(path), exec);
  }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
