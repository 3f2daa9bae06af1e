// The model download window against a stand-in setup child that prints what
// the test sends it, and once against the real engine and the local hub.
#include "ModelDownloadView.hpp"
#include "StandInSetup.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// QTest prints a DownloadState in a failed QCOMPARE through this overload, as the kind's name and
// the message; QTest frees the returned copy. The table is indexed by the kind's integer value, so
// its order must follow the order of DownloadState::Kind.
char* toString(const DownloadState& s) {
  static const char* kinds[] = {"ready", "downloading", "success", "error"};
  return qstrdup(qPrintable(QString("%1 %2").arg(kinds[int(s.kind)], s.message)));
}

class TestModelDownloadView : public QObject {
  Q_OBJECT

  int completions = 0;
  int skips = 0;

  // Builds a window for model "base" whose completion and skip callbacks only bump the counters.
  // The binary path is set before the caller shows the window, because showing it starts the child
  // (the state turns from ready to downloading on show). The fixed size keeps the log's viewport
  // small enough for the scrolling check.
  std::unique_ptr<ModelDownloadView> makeView(const QString& binary) {
    auto view = std::make_unique<ModelDownloadView>(
        QString("base"), [this] { ++completions; }, [this] { ++skips; });
    view->setBinaryPath(binary);
    view->resize(420, 340);
    return view;
  }
  // Looks a button up by its visible text and returns nullptr when none matches. Callers
  // dereference the result directly, so a renamed button crashes the test run rather than failing
  // one check.
  static QPushButton* button(QWidget* w, const QString& text) {
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  // Both helpers look children up by object name and dereference the result without a null check,
  // so the window must keep the names "progress", "megabytes", "error" and "log".
  static QString shown(QWidget* w, const char* name) { return w->findChild<QLabel*>(name)->text(); }
  static bool visible(QWidget* w, const char* name) { return w->findChild<QWidget*>(name)->isVisible(); }

 private slots:
  // Counters start at zero for each test function, so each test can count its own completions and
  // skips.
  void init() {
    completions = skips = 0;
  }
  // A setup child can outlive its window (oneSetupChildAtATime relies on this), so each test waits
  // until none is running before the next one starts. Otherwise the next window would attach to
  // the old child.
  void cleanup() { QTRY_VERIFY(!ModelDownloadView::setupRunning()); }

  void progressLogAndSuccess() {
    StandInSetup child;
    auto view = makeView(child.path());
    // Before show, nothing has been started.
    QCOMPARE(view->downloadState(), DownloadState::ready());
    view->show();
    QCOMPARE(view->downloadState(), DownloadState::downloading());
    // On show the log holds only the opening line.
    QCOMPARE(view->logLines(), QStringList{"Connecting to HuggingFace..."});
    QVERIFY(!button(view.get(), "Skip (won't work without model)")->isEnabled());
    QVERIFY(!button(view.get(), "Retry")->isVisible());
    QVERIFY(visible(view.get(), "progress"));
    QVERIFY(!visible(view.get(), "megabytes"));

    // Worked example: "750.0 MB / 3000.0 MB (25.0%)" gives 750/3000 = 0.25. The bar shows 250,
    // i.e. its range is 0 to 1000. The progress line itself stays out of the log, and only the
    // "Downloading" line is added.
    QVERIFY(child.say("[quibbit] Downloading model.safetensors...\n[quibbit] 750.0 MB / 3000.0 MB (25.0%)\n"));
    QTRY_COMPARE(view->downloadProgress(), 0.25);
    QCOMPARE(view->downloadedMB(), QString("750.0 MB"));
    QCOMPARE(view->totalMB(), QString("3000.0 MB"));
    QCOMPARE(shown(view.get(), "megabytes"), QString("750.0 MB / 3000.0 MB"));
    QVERIFY(visible(view.get(), "megabytes"));
    QCOMPARE(view->logLines(), (QStringList{"Connecting to HuggingFace...", "[quibbit] Downloading model.safetensors..."}));
    QCOMPARE(view->findChild<QProgressBar*>("progress")->value(), 250);

    // More than all of it fills the bar, no further.
    QVERIFY(child.say("[quibbit] 3300.0 MB / 3000.0 MB (110.0%)\n"));
    // 3300/3000 = 1.1, yet the progress is clamped to 1.0 while the megabyte text still shows the
    // raw 3300.0 MB.
    QTRY_COMPARE(view->downloadedMB(), QString("3300.0 MB"));
    QCOMPARE(view->downloadProgress(), 1.0);

    // A line with "MB /" that is no progress line changes nothing and is not
    // logged; carriage returns end lines too.
    QVERIFY(child.say("speed 12 MB / s\n1.2.3 MB / 4 MB (.%)\nfirst\rsecond\n"));
    // Four lines: the two earlier ones plus "first" and "second". Neither "MB /" line parses as a
    // progress line (no "%" figure in the first, malformed numbers in the second), and both are
    // dropped.
    QTRY_COMPARE(view->logLines().size(), 4);
    QCOMPARE(view->logLines().mid(2), (QStringList{"first", "second"}));
    QCOMPARE(view->downloadedMB(), QString("3300.0 MB"));
    QCOMPARE(view->downloadProgress(), 1.0);

    // The log follows its last line.
    QByteArray many;
    // Thirty lines bring the log to 34, more than the 340-pixel-high window can show.
    for (int i = 0; i < 30; ++i) many += "  tensor " + QByteArray::number(i) + "\n";
    QVERIFY(child.say(many));
    QTRY_COMPARE(view->logLines().size(), 34);
    auto* log = view->findChild<QPlainTextEdit*>("log");
    // A positive maximum proves the log actually scrolls; with no overflow, value == maximum would
    // hold trivially.
    QVERIFY(log->verticalScrollBar()->maximum() > 0);
    QCOMPARE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());

    QElapsedTimer clock;
    QVERIFY(child.say("exit 0\n"));
    QTRY_COMPARE(view->downloadState(), DownloadState::success());
    // The clock starts once success is seen. Completion is then expected no sooner than about 900
    // ms later and within 10 s, so the callback runs after a delay rather than at once.
    clock.start();
    QCOMPARE(view->logLines().last(), QString("Done!"));
    QVERIFY(button(view.get(), "Skip (won't work without model)")->isEnabled());
    // Right after success the completion callback has not yet run.
    QCOMPARE(completions, 0);
    QTRY_COMPARE_WITH_TIMEOUT(completions, 1, 10000);
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(skips, 0);

    // Started once, in its own folder, with the three arguments.
    QCOMPARE(child.starts(), QStringList{QDir(child.dir.path()).canonicalPath() + " setup --model large-v3"});
  }

  // Each "exit N" line makes the child end with status N after printing what came before it.
  void failures() {
    // A non-zero exit: the red message, the hint, Retry; Skip works again.
    StandInSetup child;
    auto view = makeView(child.path());
    view->show();
    QVERIFY(child.say("[quibbit] Download failed: 404\nexit 3\n"));
    QTRY_COMPARE(view->downloadState(),
                 DownloadState::error("Setup failed (exit code 3). Check internet connection."));
    QCOMPARE(shown(view.get(), "error"), QString("Setup failed (exit code 3). Check internet connection."));
    QVERIFY(view->logLines().contains("[quibbit] Download failed: 404"));
    QVERIFY(button(view.get(), "Retry")->isVisible());
    // Skip calls its callback synchronously, so the count is checked without waiting.
    button(view.get(), "Skip (won't work without model)")->click();
    QCOMPARE(skips, 1);

    // A missing executable fails at once.
    view->setBinaryPath(child.dir.filePath("nowhere/quibbit"));
    // The missing file is reported synchronously, with no QTRY. Retry resets the log to the single
    // opening line before the check fails.
    button(view.get(), "Retry")->click();
    QCOMPARE(view->downloadState(), DownloadState::error("quibbit binary not found at " + child.dir.filePath("nowhere/quibbit")));
    QCOMPARE(view->logLines(), QStringList{"Connecting to HuggingFace..."});
    QVERIFY(button(view.get(), "Skip (won't work without model)")->isEnabled());

    // One that cannot be run.
    const QString plain = child.dir.filePath("plain");
    // An empty file without execute permission exists, so it passes the not-found check. The
    // launch itself then fails, and that failure arrives asynchronously, hence the QTRY below.
    QFile f(plain);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    view->setBinaryPath(plain);
    button(view.get(), "Retry")->click();
    QTRY_VERIFY(view->downloadState().kind == DownloadState::Kind::error);
    QVERIFY2(view->downloadState().message.startsWith("Failed to launch: "), qPrintable(view->downloadState().message));
    // No failure path ever reports completion.
    QCOMPARE(completions, 0);
  }

  void invalidTextIsDropped() {
    StandInSetup child;
    auto view = makeView(child.path());
    view->show();
    // The line with a byte that is not valid UTF-8 must not reach the log; the exit still yields
    // success.
    QVERIFY(child.say("caf\xff\nexit 0\n"));
    QTRY_COMPARE(view->downloadState(), DownloadState::success());
    QCOMPARE(view->logLines(), (QStringList{"Connecting to HuggingFace...", "Done!"}));
    QTRY_COMPARE(completions, 1);
  }

  void oneSetupChildAtATime() {
    StandInSetup child;
    auto first = makeView(child.path());
    first->show();
    QVERIFY(child.say("[quibbit] Downloading model.safetensors...\n[quibbit] 30.0 MB / 3000.0 MB (1.0%)\n"));
    // 30/3000 = 0.01.
    QTRY_COMPARE(first->downloadProgress(), 0.01);

    // The first window goes away (closed, then dropped by its owner); a
    // second one follows the same child from its first line.
    first->close();
    // Dropping the window does not stop the child; setupRunning stays true, so the second window
    // has to join it.
    first.reset();
    auto second = makeView(child.path());
    // The second window starts no new child. It takes over the running child's state, progress and
    // log lines as they were, from the first line on.
    second->show();
    QCOMPARE(second->downloadState(), DownloadState::downloading());
    QCOMPARE(second->downloadProgress(), 0.01);
    QCOMPARE(second->logLines(), (QStringList{"Connecting to HuggingFace...", "[quibbit] Downloading model.safetensors..."}));

    QVERIFY(child.say("exit 0\n"));
    QTRY_COMPARE(second->downloadState(), DownloadState::success());
    // Both owners hear of the success, the dropped window's too.
    QTRY_COMPARE_WITH_TIMEOUT(completions, 2, 10000);
    // Only one child was ever started for the two windows.
    QCOMPARE(child.starts().size(), 1);
  }

  // A real setup run needs the hub-writing tool, python3 and the local hub server, and can take up
  // to two minutes.
  void realSetupAgainstTheLocalHub() {
    QTemporaryDir hub, home;
    QProcess writer;
    // Writes a model repository into the hub folder, using the shared vocab file, for the server
    // to serve.
    writer.start(HUB_REPO_WRITER, {hub.path(), SHARED_DATA "/vocab.json"});
    QVERIFY(writer.waitForFinished(60000));
    QCOMPARE(writer.exitCode(), 0);

    QProcess server;
    server.start("python3", {SOURCE_DIR "/tools/hub_server.py", "--root", hub.path()});
    // The server's first output line is "PORT n"; mid(5) below cuts off "PORT " so that only the
    // number ends up in the endpoint URL.
    QVERIFY(server.waitForReadyRead(20000));
    const QByteArray first = server.readLine().trimmed();
    QVERIFY2(first.startsWith("PORT "), first.constData());

    const QByteArray oldHome = qgetenv("HOME");
    // The child inherits the environment when show() launches it, so HOME, the endpoint and the
    // width override are set just for that launch and restored right after.
    qputenv("HOME", home.path().toUtf8());
    qputenv("HF_ENDPOINT", "http://127.0.0.1:" + first.mid(5));
    // The checkpoint is 64 wide, not the published 1280; setup checks its shapes.
    qputenv("QBT_TEST_SETUP_D_MODEL", "64");
    auto view = makeView(QUIBBIT_EXE);
    view->show();
    qputenv("HOME", oldHome);
    qunsetenv("HF_ENDPOINT");
    qunsetenv("QBT_TEST_SETUP_D_MODEL");

    // Waits for any end to downloading, then demands success, so a failure is reported as a wrong
    // state rather than a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(view->downloadState() != DownloadState::downloading(), 120000);
    QCOMPARE(view->downloadState(), DownloadState::success());
    QTRY_COMPARE_WITH_TIMEOUT(completions, 1, 10000);
    // The weights land under the temporary HOME, proving the redirected home was used.
    QVERIFY(QFile::exists(home.path() + "/.local/share/quibbit/weights/whisper-large-v3/manifest.json"));
    // The engine's progress lines moved the bar and stayed out of the log.
    QCOMPARE(view->downloadProgress(), 1.0);
    QVERIFY(view->downloadedMB().endsWith(" MB"));
    QCOMPARE(view->downloadedMB(), view->totalMB());
    QVERIFY(view->logLines().contains("[quibbit] Downloading model.safetensors..."));
    // No log line may contain "MB /", since every engine progress line must have been consumed by
    // the bar.
    for (const QString& line : view->logLines()) QVERIFY2(!line.contains("MB /"), qPrintable(line));
    QCOMPARE(view->logLines().last(), QString("Done!"));
    // The server is ended explicitly; a QProcess destroyed while its process still runs only
    // warns.
    server.kill();
    server.waitForFinished();
  }
};

// QTEST_MAIN, because the window under test needs a QApplication.
QTEST_MAIN(TestModelDownloadView)
#include "test_model_download_view.moc"
