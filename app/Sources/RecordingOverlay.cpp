/*
 * Draws the recording overlay: a small pill-shaped window near the bottom of the primary screen,
 * with bars that follow the microphone's spectrum and ignore input. RecordingOverlay::show builds
 * the window and its FFTBarView, then starts an OverlayAudioTap and a repaint timer. hide undoes
 * these steps in reverse. The tap's mainloop thread hands each full block to processAudio, which
 * windows and transforms it, then averages bins into log-spaced bands, scales the loudest to 1 and
 * stores the result under the view's lock. Each repaint eases the bars towards that result.
 */
#include "RecordingOverlay.hpp"

#include "Logging.hpp"

#include <QBitmap>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <kissfft/kiss_fftr.h>
#include <pulse/pulseaudio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <climits>
#include <functional>
#include <numbers>
#include <vector>

// ---------------------------------------------------------------------------
// The overlay's own microphone tap: a PulseAudio record stream on the default
// source in the source's own rate and channel count, read on the client
// library's mainloop thread and cut into buffers of 512 frames of the first
// channel.

class OverlayAudioTap {
 public:
  using Sink = std::function<void(const float*, qsizetype, double)>;

  // On any failure in open, this returns null and fills *error; the half-built tap dies here, and
  // its destructor releases whatever open had created.
  static std::unique_ptr<OverlayAudioTap> start(Sink sink, QString* error) {
    std::unique_ptr<OverlayAudioTap> tap(new OverlayAudioTap(std::move(sink)));
    if (QString e = tap->open(); !e.isEmpty()) {
      *error = e;
      return nullptr;
    }
    return tap;
  }

  // Callbacks are cleared and the stream and context released while the mainloop lock is held, so
  // no callback is running meanwhile. The lock is dropped before pa_threaded_mainloop_stop, which
  // joins the mainloop thread.
  ~OverlayAudioTap() {
    if (!mainloop_) return;
    pa_threaded_mainloop_lock(mainloop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }

 private:
  explicit OverlayAudioTap(Sink sink) : sink_(std::move(sink)) { block_.reserve(FFTBarView::fftSize); }

  // The context connects before the mainloop thread starts, and its callback only signals, so
  // openLocked can wait for READY. NOAUTOSPAWN reports a missing sound server as an error instead
  // of starting one.
  QString open() {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) return QStringLiteral("cannot create the audio mainloop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Orvane overlay");
    if (!context_) return QStringLiteral("cannot create the audio context");
    pa_context_set_state_callback(context_, &OverlayAudioTap::signal, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return QString::fromUtf8(pa_strerror(pa_context_errno(context_)));
    if (pa_threaded_mainloop_start(mainloop_) < 0) return QStringLiteral("cannot start the audio mainloop");

    pa_threaded_mainloop_lock(mainloop_);
    const QString error = openLocked();
    pa_threaded_mainloop_unlock(mainloop_);
    return error;
  }

  // Runs with the mainloop lock held. pa_threaded_mainloop_wait releases the lock while it sleeps,
  // and each state callback's signal wakes it to look again, so each loop ends on READY or on the
  // first bad state.
  QString openLocked() {
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return QString::fromUtf8(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(mainloop_);
    }
    // The rate and channels are placeholders: the stream takes the source's own.
    const pa_sample_spec wanted{PA_SAMPLE_FLOAT32LE, 48000, 1};
    stream_ = pa_stream_new(context_, "Orvane recording overlay", &wanted, nullptr);
    if (!stream_) return QString::fromUtf8(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &OverlayAudioTap::signal, this);
    pa_stream_set_read_callback(stream_, &OverlayAudioTap::readable, this);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // Only the fragment size is chosen, one block of floats; the -1 fields keep the server's
    // defaults.
    attr.fragsize = FFTBarView::fftSize * sizeof(float);
    // FIX_RATE and FIX_CHANNELS make the stream adopt the source's format, read back below into
    // rate_ and channels_.
    const auto flags = pa_stream_flags_t(PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, nullptr, &attr, flags) < 0)
      return QString::fromUtf8(pa_strerror(pa_context_errno(context_)));
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return QString::fromUtf8(pa_strerror(pa_context_errno(context_)));
      pa_threaded_mainloop_wait(mainloop_);
    }
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    rate_ = spec->rate;
    channels_ = std::max<int>(1, spec->channels);
    return {};
  }

  static void signal(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<OverlayAudioTap*>(self)->mainloop_, 0);
  }
  static void signal(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<OverlayAudioTap*>(self)->mainloop_, 0);
  }

  // The mainloop thread: the overlay's audio thread.
  static void readable(pa_stream* stream, size_t, void* opaque) {
    auto* self = static_cast<OverlayAudioTap*>(opaque);
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains all data available now. A peek with null data is a hole, which is dropped unread.
    // Bytes become frames of all channels: 4096 bytes of stereo float are 512 frames.
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->take(static_cast<const float*>(data), bytes / (sizeof(float) * self->channels_));
      pa_stream_drop(stream);
    }
  }

  // Keeps only the first channel and carries a partial block over to the next call. At each
  // fftSize samples, the sink gets them on this thread, with the mainloop lock held.
  void take(const float* interleaved, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
      block_.push_back(interleaved[i * channels_]);
      if (block_.size() == FFTBarView::fftSize) {
        sink_(block_.data(), qsizetype(block_.size()), rate_);
        block_.clear();
      }
    }
  }

  Sink sink_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  double rate_ = 48000;
  int channels_ = 1;
  std::vector<float> block_;
};

// ---------------------------------------------------------------------------
// FFTBarView

namespace {

// Upper end of the band scale, as a bin index.
constexpr float hiLog = 2.4065402f;  // log10 of 255

QColor calibrated(double r, double g, double b, double a = 1.0) { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

}  // namespace

FFTBarView::FFTBarView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // The normalised periodic Hann window.
  const float norm = std::sqrt(2.0f / 3.0f);
  for (int n = 0; n < fftSize; ++n)
    hannWindow[n] = norm * 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(n) / float(fftSize)));
  fftSetup = kiss_fftr_alloc(fftSize, 0, nullptr, nullptr);
}

FFTBarView::~FFTBarView() { kiss_fftr_free(fftSetup); }

// Splits the bins from the first shown one up to 255 into barCount log-spaced [a, b) ranges, each
// at least one bin wide and cut at fftSize / 2. At 48000 Hz, floor is 40960 / 48000 = 0.85, m is 0
// and loLog is 0; at 16000 Hz, floor is 2.56, m is 2 and loLog is 0.30.
std::optional<std::array<std::optional<std::pair<int, int>>, FFTBarView::barCount>> FFTBarView::bandEdges(
    double sampleRate) {
  // The first bin of the spectrum worth showing (80 Hz); all in single precision.
  const float floor = 20480.0f / (float(sampleRate) * 0.5f);
  // A rate of 0 makes floor infinite. That case, and any value beyond int range, gives no edges,
  // and processAudio then keeps the previous bands.
  if (!std::isfinite(floor) || floor >= float(INT_MAX) || floor <= float(INT_MIN)) return std::nullopt;
  const int m = int(floor);
  const float loLog = std::log10(float(std::max(m, 1)));
  std::array<std::optional<std::pair<int, int>>, barCount> edges{};
  for (int i = 0; i < barCount; ++i) {
    const int a = int(std::pow(10.0f, loLog + (hiLog - loLog) * float(i) / float(barCount)));
    int b = std::max(a + 1, int(std::pow(10.0f, loLog + (hiLog - loLog) * float(i + 1) / float(barCount))));
    if (b > fftSize / 2) {
      if (a >= fftSize / 2) continue;
      b = fftSize / 2;
    }
    edges[i] = std::pair{a, b};
  }
  return edges;
}

void FFTBarView::processAudio(const float* samples, qsizetype frames, double sampleRate) {
  if (!samples || frames <= 0) return;
  const auto edges = bandEdges(sampleRate);
  if (!edges) return;

  std::array<float, fftSize> block{};
  // Shorter input is zero-padded to fftSize; longer input is cut to its first fftSize samples.
  const qsizetype n = std::min<qsizetype>(frames, fftSize);
  for (qsizetype i = 0; i < n; ++i) block[i] = samples[i] * hannWindow[i];

  // Magnitudes of the packed real spectrum: bin 0 carries DC and Nyquist
  // together; the factor 2 keeps the scale of a split-complex real FFT.
  std::array<float, fftSize / 2> magnitude{};
  if (fftSetup) {
    std::array<kiss_fft_cpx, fftSize / 2 + 1> spectrum{};
    kiss_fftr(fftSetup, block.data(), spectrum.data());
    // The real DC and Nyquist bins share bin 0, the same packed layout the fallback below reads.
    magnitude[0] = 2.0f * std::hypot(spectrum[0].r, spectrum[fftSize / 2].r);
    for (int k = 1; k < fftSize / 2; ++k) magnitude[k] = 2.0f * std::hypot(spectrum[k].r, spectrum[k].i);
  } else {
    // No transform: the packed block stands as it is, as the in-place FFT would leave it.
    for (int k = 0; k < fftSize / 2; ++k) magnitude[k] = std::hypot(block[2 * k], block[2 * k + 1]);
  }

  Bands levels{};
  for (int i = 0; i < barCount; ++i) {
    if (!(*edges)[i]) continue;
    const auto [a, b] = *(*edges)[i];
    float sum = 0;
    for (int k = a; k < b; ++k) sum += magnitude[k];
    // The average, not the sum, so wide high bands do not outweigh narrow low ones; an empty band
    // stays at 0.
    levels[i] = sum / float(b - a);
  }
  const float loudest = *std::max_element(levels.begin(), levels.end());
  // Bars show the spectrum's shape, not its loudness. Near silence, every level at most 1e-6, is
  // left unscaled.
  if (loudest > 1e-6f) {
    const float scale = 1.0f / loudest;
    for (float& l : levels) l *= scale;
  }
  // processAudio runs on the audio thread and bandEnergy on the GUI thread, so the array is
  // swapped whole under the lock.
  const std::lock_guard guard(lock);
  bandEnergy_ = levels;
}

FFTBarView::Bands FFTBarView::bandEnergy() const {
  const std::lock_guard guard(lock);
  return bandEnergy_;
}

// Bars rise fast and fall slowly: a bar moving from 0 towards 1 reaches 0.55, then 0.80; from 1
// towards 0 it reaches 0.85, then 0.72. Runs once per repaint, so the speed follows the repaint
// timer.
void FFTBarView::advanceSmoothing() {
  const Bands energy = bandEnergy();
  for (int i = 0; i < barCount; ++i) {
    const float d = energy[i] - smoothed_[i];
    smoothed_[i] += d * (d > 0 ? 0.55f : 0.15f);
    smoothed_[i] = std::clamp(smoothed_[i], 0.0f, 1.0f);
  }
}

void FFTBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  const double W = bounds.width(), H = bounds.height();

  QPainterPath pill;
  pill.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), H / 2, H / 2);
  p.fillPath(pill, calibrated(0.1, 0.1, 0.2, 0.92));
  p.setPen(QPen(calibrated(0.18, 0.18, 0.31), 1.0));
  p.drawPath(pill);
  p.setPen(Qt::NoPen);

  advanceSmoothing();

  // Bars and barCount + 1 equal gaps share the width left after 16 points of margin: 5 on the
  // left, and the rest on the right, where the red dot sits.
  const double gap = (W - 16 - barCount * barWidth) / (barCount + 1);
  const double mid = bounds.center().y();
  for (int i = 0; i < barCount; ++i) {
    const double h = std::max((H - 6) * double(smoothed_[i]), 1.5);
    const QRectF bar(5 + gap + i * (gap + barWidth), mid - h / 2, barWidth, h);
    // Colour runs from (0, 0.83, 0.67) on the first bar to (0.48, 0.29, 1.0) on the last.
    const double t = double(i) / (barCount - 1);
    p.setBrush(calibrated(0.48 * t, 0.83 - 0.54 * t, 0.67 + 0.33 * t));
    p.drawRoundedRect(bar, 1.0, 1.0);
  }
  p.setBrush(calibrated(0.91, 0.27, 0.38));
  p.drawEllipse(QRectF(W - 8 - 2.5, mid - 2.5, 5, 5));
}

// ---------------------------------------------------------------------------
// RecordingOverlay

namespace {

// On X11, ask the window manager to keep the window on every workspace.
void showOnAllWorkspaces(QWidget* window) {
  // Only an X11 session offers this interface; elsewhere nothing is set.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return;
  Display* display = x11->display();
  const Window id = Window(window->winId());
  const unsigned long allDesktops = 0xFFFFFFFFul;
  XChangeProperty(display, id, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&allDesktops), 1);
  XFlush(display);
}

}  // namespace

// One overlay per process, made on first use; its destructor at exit stops any audio still
// running.
RecordingOverlay& RecordingOverlay::shared() {
  static RecordingOverlay overlay;
  return overlay;
}

RecordingOverlay::~RecordingOverlay() { stopAudio(); }

void RecordingOverlay::show() {
  if (isShowing_) return;
  isShowing_ = true;

  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return;

  const QRect frame = screen->geometry();
  // On a 1920 x 1080 screen at the origin, the window lands at x = 960 - 45 = 915 and y = 1080 -
  // 90 - 21 = 969.
  constexpr int width = 90, height = 21;
  auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                          Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  window->setObjectName(QStringLiteral("RecordingOverlay"));
  window->setAttribute(Qt::WA_TranslucentBackground);
  window->setAttribute(Qt::WA_ShowWithoutActivating);
  window->setAttribute(Qt::WA_TransparentForMouseEvents);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  // Centred, 90 points above the bottom edge of the whole screen.
  window->setGeometry(frame.x() + frame.width() / 2 - width / 2, frame.y() + frame.height() - 90 - height, width, height);
  // Without a compositor, translucency shows black corners; a mask keeps the pill's shape.
  QBitmap mask(width, height);
  // color0 pixels are cut away and color1 pixels kept. Antialiasing is off because a bitmap has no
  // partial pixels.
  mask.fill(Qt::color0);
  {
    QPainter m(&mask);
    m.setRenderHint(QPainter::Antialiasing, false);
    m.setBrush(Qt::color1);
    m.setPen(Qt::NoPen);
    m.drawRoundedRect(QRectF(0, 0, width, height), height / 2.0, height / 2.0);
  }
  window->setMask(mask);

  auto* view = new FFTBarView(QRect(0, 0, width, height), window);
  // Creates the native window now, so showOnAllWorkspaces can set its property before the window
  // is mapped.
  window->winId();
  showOnAllWorkspaces(window);
  window->show();
  window->raise();

  window_ = window;
  barView_ = view;
  startAudio();
  startRefreshTimer();
}

void RecordingOverlay::startAudio() {
  QPointer<FFTBarView> view = barView_;
  FFTBarView* target = view.data();
  QString error;
  // The tap ends before the view goes (hide stops it first), so the capture
  // thread may use the view for as long as the tap lives.
  audioEngine_ = OverlayAudioTap::start(
      [target](const float* samples, qsizetype frames, double rate) { target->processAudio(samples, frames, rate); },
      &error);
  if (!audioEngine_) qCCritical(lcAudio, "Audio engine failed: %s", qUtf8Printable(error));
}

void RecordingOverlay::stopAudio() { audioEngine_.reset(); }

void RecordingOverlay::startRefreshTimer() {
  auto* timer = new QTimer(window_);
  // Integer division gives 16 ms, about 62 repaints a second, and each repaint also advances the
  // smoothing.
  timer->setInterval(1000 / 60);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, window_, [this] {
    if (barView_) barView_->update();
  });
  timer->start();
  refreshTimer_ = timer;
}

// The tap's thread calls processAudio on the view, a child of the window, until stopAudio returns,
// so the window is deleted only after that.
void RecordingOverlay::hide() {
  if (!isShowing_) return;
  isShowing_ = false;
  if (refreshTimer_) {
    refreshTimer_->stop();
    delete refreshTimer_;
  }
  stopAudio();
  if (window_) {
    window_->hide();
    delete window_;
  }
  window_ = nullptr;
  barView_ = nullptr;
}
