#pragma once
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QTimer;
struct kiss_fftr_state;
class OverlayAudioTap;

// The overlay's content: 14 bars that follow the microphone's spectrum, and
// the red recording dot. Audio arrives on the capture thread (processAudio),
// drawing happens on the main thread; bandEnergy is the only thing they share.
class FFTBarView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int barCount = 14;
  static constexpr double barWidth = 2.0;
  static constexpr int fftSize = 512;
  using Bands = std::array<float, barCount>;

  explicit FFTBarView(const QRect& frame, QWidget* parent = nullptr);
  ~FFTBarView() override;

  // One buffer of the first channel's samples at `sampleRate`; capture thread.
  void processAudio(const float* samples, qsizetype frames, double sampleRate);

  // Bins [a, b) of each band at a sample rate; none for a band that lies
  // beyond the spectrum. Empty when the rate gives no usable floor.
  static std::optional<std::array<std::optional<std::pair<int, int>>, barCount>> bandEdges(double sampleRate);

  Bands bandEnergy() const;
  const Bands& smoothed() const { return smoothed_; }
  // One frame of the bars' attack and release towards the newest levels.
  void advanceSmoothing();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  mutable std::mutex lock;
  Bands bandEnergy_{};  // guarded by lock
  Bands smoothed_{};    // drawing side only
  kiss_fftr_state* fftSetup = nullptr;
  std::array<float, fftSize> hannWindow{};
};

// The small floating window shown while the engine records: borderless,
// above other windows, on every workspace, letting clicks through. It taps the
// microphone itself and shares no audio with the engine. show and hide are
// idempotent and main-thread only; nothing survives a hide.
class RecordingOverlay {
 public:
  static RecordingOverlay& shared();
  ~RecordingOverlay();

  void show();
  void hide();
  bool isShowing() const { return isShowing_; }

  QWidget* window() const { return window_; }
  FFTBarView* barView() const { return barView_; }
  // Whether the microphone tap is running (it may fail and leave flat bars).
  bool isCapturing() const { return audioEngine_ != nullptr; }

 private:
  RecordingOverlay() = default;
  void startAudio();
  void stopAudio();
  void startRefreshTimer();

  QPointer<QWidget> window_;
  QPointer<FFTBarView> barView_;
  std::unique_ptr<OverlayAudioTap> audioEngine_;
  QPointer<QTimer> refreshTimer_;
  bool isShowing_ = false;
};
