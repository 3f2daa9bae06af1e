// The recording overlay's spectrum (band edges, a tone, normalisation, the
// bars' attack and release) and its window's life cycle, on the offscreen
// platform (no sound server: the bars stay flat).
#include "RecordingOverlay.hpp"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

using Edges = QList<QPair<int, int>>;

namespace {

Edges edgesAt(double rate) {
  Edges out;
  const auto edges = FFTBarView::bandEdges(rate);
  if (!edges) return out;
  for (const auto& e : *edges) out << (e ? QPair<int, int>{e->first, e->second} : QPair<int, int>{-1, -1});
  return out;
}

std::vector<float> tone(double hz, double rate, int frames, float amplitude = 0.5f) {
  std::vector<float> s(frames);
  for (int i = 0; i < frames; ++i) s[i] = amplitude * float(std::sin(2 * std::numbers::pi * hz * i / rate));
  return s;
}

int loudestBand(const FFTBarView::Bands& b) { return int(std::max_element(b.begin(), b.end()) - b.begin()); }

}  // namespace

class TestRecordingOverlay : public QObject {
  Q_OBJECT

  static QList<QWidget*> overlayWindows() {
    QList<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "RecordingOverlay") out << w;
    return out;
  }

 private slots:
  void initTestCase() { qputenv("PULSE_SERVER", "unix:/nonexistent/pulse"); }

  void bandEdges_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<Edges>("expected");
    const Edges high{{1, 2},   {1, 2},   {2, 3},   {3, 4},    {4, 7},     {7, 10},    {10, 15},
                     {15, 23}, {23, 35}, {35, 52}, {52, 77}, {77, 115}, {115, 171}, {171, 254}};
    QTest::newRow("44.1 kHz") << 44100.0 << high;
    QTest::newRow("48 kHz") << 48000.0 << high;
    QTest::newRow("16 kHz") << 16000.0
                            << Edges{{2, 3},   {2, 3},   {3, 5},   {5, 7},   {7, 11},   {11, 15},   {15, 22},
                                     {22, 31}, {31, 45}, {45, 63}, {63, 90}, {90, 127}, {127, 180}, {180, 254}};
    QTest::newRow("no usable rate") << 0.0 << Edges{};
    QTest::newRow("not a number") << double(NAN) << Edges{};
    QTest::newRow("floor beyond int") << 1e-6 << Edges{};
  }
  void bandEdges() {
    QFETCH(double, rate);
    QFETCH(Edges, expected);
    QCOMPARE(edgesAt(rate), expected);
  }

  void aHighFloorSkipsBandsPastTheSpectrum() {
    // At 100 Hz the 80 Hz floor is bin 409: every band starts beyond bin 255.
    const Edges skipped = edgesAt(100.0);
    QCOMPARE(skipped.size(), 14);
    for (const auto& e : skipped) QCOMPARE(e, (QPair<int, int>{-1, -1}));
    FFTBarView view(QRect(0, 0, 90, 21));
    const auto s = tone(10, 100, 512);
    view.processAudio(s.data(), 512, 100);
    QCOMPARE(view.bandEnergy(), FFTBarView::Bands{});
  }

  void aToneLiftsItsBand() {
    FFTBarView view(QRect(0, 0, 90, 21));
    const auto s = tone(1000, 48000, 512);
    view.processAudio(s.data(), 512, 48000);
    const auto bands = view.bandEnergy();
    QCOMPARE(bands[6], 1.0f);  // 1 kHz is bin 10.7, in [10, 15)
    for (int i = 0; i < 14; ++i) {
      QVERIFY(bands[i] >= 0.0f);
      if (i != 6) QVERIFY2(bands[i] < 1.0f, qPrintable(QString::number(i)));
    }
    QVERIFY(bands[0] < 0.05f && bands[13] < 0.05f);

    // Only the first 512 frames count; a shorter buffer is zero-padded.
    std::vector<float> longer = s;
    const auto other = tone(8000, 48000, 512);
    longer.insert(longer.end(), other.begin(), other.end());
    view.processAudio(longer.data(), qsizetype(longer.size()), 48000);
    QCOMPARE(view.bandEnergy(), bands);
    view.processAudio(other.data(), 200, 48000);
    QCOMPARE(loudestBand(view.bandEnergy()), 11);  // 8 kHz is bin 85.3, in [77, 115)

    // Silence is kept as it is (no normalisation), a rate without a floor is ignored.
    const std::vector<float> silence(512, 0.0f);
    view.processAudio(silence.data(), 512, 48000);
    QCOMPARE(view.bandEnergy(), FFTBarView::Bands{});
    view.processAudio(s.data(), 512, 0);
    QCOMPARE(view.bandEnergy(), FFTBarView::Bands{});
  }

  void barsRiseAndFall() {
    FFTBarView view(QRect(0, 0, 90, 21));
    const auto s = tone(1000, 48000, 512);
    view.processAudio(s.data(), 512, 48000);
    view.advanceSmoothing();
    QCOMPARE(view.smoothed()[6], 0.55f);
    view.advanceSmoothing();
    QCOMPARE(view.smoothed()[6], 0.7975f);
    for (int i = 0; i < 40; ++i) view.advanceSmoothing();
    QCOMPARE(view.smoothed()[6], 1.0f);
    const std::vector<float> silence(512, 0.0f);
    view.processAudio(silence.data(), 512, 48000);
    view.advanceSmoothing();
    QCOMPARE(view.smoothed()[6], 0.85f);
  }

  void showAndHideAreIdempotent() {
    RecordingOverlay& overlay = RecordingOverlay::shared();
    overlay.hide();  // without show: nothing
    QVERIFY(!overlay.isShowing());
    QVERIFY(overlayWindows().isEmpty());

    overlay.show();
    QWidget* first = overlay.window();
    overlay.show();
    QCOMPARE(overlayWindows().size(), 1);
    QCOMPARE(overlay.window(), first);
    QVERIFY(first->isVisible());
    QVERIFY(!overlay.isCapturing());  // no sound server: flat bars, window stays

    // 90 x 21, centred, 90 above the bottom edge of the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(first->geometry().size(), QSize(90, 21));
    QCOMPARE(first->geometry().center().x(), screen.center().x());
    QCOMPARE(first->geometry().bottom() + 1, screen.bottom() + 1 - 90);
    const Qt::WindowFlags flags = first->windowFlags();
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowTransparentForInput));
    QCOMPARE(overlay.barView()->geometry(), QRect(0, 0, 90, 21));

    // Redrawn at 60 Hz: the flat bars are drawn, and the pixels show the dot.
    QVERIFY(QTest::qWaitForWindowExposed(first));
    const QImage shot = first->grab().toImage();
    const QColor dot = shot.pixelColor(82, 10);
    QVERIFY2(dot.red() > 200 && dot.green() < 100, qPrintable(dot.name()));

    overlay.hide();
    overlay.hide();
    QVERIFY(!overlay.isShowing());
    QTRY_VERIFY(overlayWindows().isEmpty());
    overlay.show();
    QVERIFY(overlay.window() != nullptr);
    QCOMPARE(overlay.barView()->smoothed(), FFTBarView::Bands{});  // a new view starts flat
    overlay.hide();
  }
};

QTEST_MAIN(TestRecordingOverlay)
#include "test_recording_overlay.moc"
