#pragma once
// Microphone capture: a PulseAudio record stream on the default source, in the
// source's channel count at 48 kHz, as 32-bit floats. The stream's read
// callback runs on libpulse's mainloop thread (the audio thread) and hands the
// first channel to the sample callback; nothing there allocates or locks.
#include "error/engine_error.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace qbt::audio {

// The rate every recording is delivered at, whatever the source's own: the
// sound server converts.
inline constexpr unsigned kCaptureRate = 48000;

// Receives each run of first-channel samples on the audio thread.
using SampleCallback = std::shared_ptr<std::function<void(std::span<const float>)>>;

// What the read callback needs, fixed before the stream starts.
struct TapState {
  SampleCallback callback;
  unsigned channels = 1;
  std::array<float, 4096> scratch{};  // first-channel copy of interleaved frames
};

class AudioCapture {
 public:
  AudioCapture() = default;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  // Stops capture, then releases the connection.
  ~AudioCapture();

  // The stream's format as the server granted it, valid once a capture has
  // started: kCaptureRate and the source's channel count.
  unsigned sample_rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  std::atomic<bool> running{false};  // set while the stream records

 private:
  friend error::Result<void> start_capture(AudioCapture&, SampleCallback);
  friend error::Result<void> stop_capture(AudioCapture&);
  error::Result<void> connect();
  void disconnect();

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<TapState> tap_;
  unsigned rate_ = 0;
  unsigned channels_ = 0;
};

// Starts recording the default source into `callback`. Fails with the Audio
// kind: "Tap already installed" while running, else "PulseAudio start failed: {}".
error::Result<void> start_capture(AudioCapture& capture, SampleCallback callback);

// Stops recording if it runs; always succeeds. After it returns the callback
// is not called again.
error::Result<void> stop_capture(AudioCapture& capture);

// One captured buffer of interleaved float frames: the first channel goes to
// the callback, in runs of at most the scratch size when it must be copied.
// Empty or partial-frame buffers do nothing. Runs on the audio thread.
void audio_tap_block(TapState& tap, const void* data, std::size_t bytes);

}  // namespace qbt::audio
