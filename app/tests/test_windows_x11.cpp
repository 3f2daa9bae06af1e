// The three windows on a real (virtual) X desktop, with screenshots: the
// settings window, the download window mid-progress and after a failure, and
// the recording overlay while speech plays into the virtual microphone and
// while it is silent. Runs inside desktop_session.sh; the screenshots are left
// in the build tree's app/tests/screenshots.
#include "ConfigManager.hpp"
#include "ModelDownloadView.hpp"
#include "RecordingOverlay.hpp"
#include "SettingsView.hpp"
#include "StandInSetup.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>

namespace {

QImage grabScreen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The tallest bar in an image of the overlay, in pixels: bars are the bright
// pixels on the dark pill, left of the recording dot.
int tallestBar(const QImage& overlay) {
  int tallest = 0;
  for (int x = 5; x < 77; ++x) {
    int lit = 0;
    for (int y = 0; y < overlay.height(); ++y) {
      const QColor c = overlay.pixelColor(x, y);
      if (std::max({c.red(), c.green(), c.blue()}) > 120) ++lit;
    }
    tallest = std::max(tallest, lit);
  }
  return tallest;
}

int redPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 200 && c.green() < 80 && c.blue() < 80;
    }
  return n;
}

}  // namespace

class TestWindowsX11 : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  QDir shots{QStringLiteral(ORVANE_SCREENSHOT_DIR)};

  void save(const QImage& image, const QString& name) {
    QVERIFY(image.save(shots.filePath(name)));
    qInfo("screenshot %s", qPrintable(shots.filePath(name)));
  }
  // Lets the window manager-less server map and the window paint.
  static void settle(QWidget* w) {
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QTest::qWait(200);
  }

 private slots:
  void initTestCase() {
    QVERIFY(qgetenv("QT_QPA_PLATFORM") == "xcb");
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(shots.mkpath("."));
  }

  void settingsWindow() {
    QVERIFY(QDir().mkpath(home.path() + "/.config/quibbit"));
    QFile config(ConfigManager::configPath());
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("[model]\nlanguage = \"de\"\ntranslate = true\n\n[audio]\nhotkey = 'f6'\n");
    config.close();

    int saves = 0;
    SettingsView view([&] { ++saves; });
    view.setWindowTitle("Orvane Settings");
    view.resize(420, 280);
    view.move(40, 40);
    view.show();
    settle(&view);
    QCOMPARE(view.selectedHotkeyIndex(), 6);
    save(grabScreen(), "settings.png");
    const QImage window = view.grab().toImage();
    QCOMPARE(window.size(), QSize(420, 280));
  }

  void downloadWindow() {
    StandInSetup child;
    ModelDownloadView view(std::nullopt, [] {}, [] {});
    view.setBinaryPath(child.path());
    view.setWindowTitle("Orvane — Download Model");
    view.resize(420, 340);
    view.move(40, 40);
    view.show();
    settle(&view);
    QVERIFY(child.say("[quibbit] Downloading whisper-large-v3 from HuggingFace...\n"
                      "[quibbit] Downloading model.safetensors...\n"
                      "[quibbit] 775.3 MB / 3101.2 MB (25.0%)\n"));
    QTRY_COMPARE(view.downloadProgress(), 0.25);
    QTest::qWait(200);
    save(grabScreen(), "download_progress.png");
    QCOMPARE(redPixels(view.grab().toImage()), 0);

    QVERIFY(child.say("[quibbit] Read error: connection reset by peer\nexit 1\n"));
    QTRY_VERIFY(view.downloadState().kind == DownloadState::Kind::error);
    QTest::qWait(200);
    save(grabScreen(), "download_error.png");
    QVERIFY(redPixels(view.grab().toImage()) > 20);  // the red message
  }

  void overlayFollowsTheMicrophone() {
    QTemporaryDir sounds;
    const QString speech = sounds.filePath("speech.wav");
    QCOMPARE(QProcess::execute("espeak-ng", {"-w", speech,
                                             "Hello there. This sentence is spoken into the virtual microphone, "
                                             "so that the bars of the overlay have something to follow for a while."}),
             0);

    RecordingOverlay& overlay = RecordingOverlay::shared();
    overlay.show();
    QVERIFY(overlay.isCapturing());
    QWidget* window = overlay.window();
    settle(window);
    // On every workspace: the window manager is asked for all desktops.
    QVERIFY(run("xprop", {"-id", QString::number(window->winId()), "_NET_WM_DESKTOP"}).endsWith("4294967295"));
    const QRect area = window->geometry();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(area, QRect(screen.width() / 2 - 45, screen.height() - 90 - 21, 90, 21));

    QProcess player;
    player.start("paplay", {"--device=vmic_sink", speech});
    QVERIFY(player.waitForStarted());
    auto loudest = [&] {
      const auto s = overlay.barView()->smoothed();
      return *std::max_element(s.begin(), s.end());
    };
    QTRY_VERIFY_WITH_TIMEOUT(loudest() > 0.8f, 15000);
    // Speech has pauses: take the screen until it shows the bars up.
    QImage speaking;
    QTRY_VERIFY_WITH_TIMEOUT((speaking = grabScreen(), tallestBar(speaking.copy(area)) >= 8), 15000);
    save(speaking.copy(area.adjusted(-150, -60, 150, 40)), "overlay_speech.png");

    player.kill();
    player.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(loudest() < 0.01f, 15000);
    QImage silent;
    QTRY_VERIFY_WITH_TIMEOUT((silent = grabScreen(), tallestBar(silent.copy(area)) <= 3), 15000);
    save(silent.copy(area.adjusted(-150, -60, 150, 40)), "overlay_silent.png");
    overlay.hide();
  }
};

QTEST_MAIN(TestWindowsX11)
#include "test_windows_x11.moc"
