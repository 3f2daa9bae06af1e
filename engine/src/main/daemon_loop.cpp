// The push-to-talk loop of `run` and `daemon`: hold the hotkey to record,
// release to have the recording transcribed, typed and copied. The tray
// application follows the loop's state through the lines written here, so
// their texts and streams stay exactly as they are.
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/capture.hpp"
#include "audio/levels.hpp"
#include "audio/resample.hpp"
#include "audio/ring_buffer.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "main/handlers.hpp"
#include "main/overlay.hpp"
#include "output/clipboard.hpp"
#include "output/type_text.hpp"
#include "platform/accessibility.hpp"
#include "platform/channel.hpp"
#include "platform/console.hpp"
#include "platform/hotkey.hpp"
#include "platform/signals.hpp"

namespace qbt::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRingCapacity = 1'440'000;  // 30 s at 48 kHz
constexpr std::size_t kWarmupSamples = 16'000;    // 1 s at 16 kHz
// Bounds how long a stop signal waits to be seen.
constexpr auto kKeyWait = 200ms;
// Keeps the end of the last word, spoken as the key goes up.
constexpr auto kTailPause = 150ms;
constexpr std::size_t kMinSamples = 1600;  // 0.1 s at 16 kHz
constexpr float kEngineRate = 16000.0f;

struct AudioStats {
  float duration = 0;
  float rms = 0;
  float peak = 0;
};

AudioStats measure(std::span<const float> samples) {
  AudioStats stats;
  if (samples.empty()) return stats;
  double sum_squares = 0;
  for (const float s : samples) {
    sum_squares += static_cast<double>(s) * s;
    stats.peak = std::max(stats.peak, std::fabs(s));
  }
  stats.duration = static_cast<float>(samples.size()) / kEngineRate;
  stats.rms = static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples.size())));
  return stats;
}

void print_accessibility_help() {
  // One write, so the block cannot interleave with the hotkey thread's lines.
  platform::write_all(STDERR_FILENO,
                      "[quibbit] ERROR: Accessibility permission required for global hotkey.\n"
                      "\n"
                      "Enable in: an X11 session whose display offers the XTEST extension\n"
                      "Set DISPLAY to that session's display, then re-run quibbit.\n"
                      "\n"
                      "To test without the hotkey, use: quibbit file <audio.wav>\n");
}

// The ready line promises that holding the key records: give the listener a
// moment to take its grab first. A listener that fails has said why itself.
void wait_for_key_grab(const platform::HotkeyListener& listener) {
  constexpr auto kGrabWait = 2s;
  const auto deadline = std::chrono::steady_clock::now() + kGrabWait;
  while (!listener.running.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline &&
         !platform::stop_requested())
    std::this_thread::sleep_for(5ms);
}

enum class KeyMessage { None, Pressed, Released };

class PushToTalk {
 public:
  PushToTalk(engine::EngineState& engine, std::shared_ptr<audio::RingBuffer> ring,
             platform::Receiver<bool> keys, Overlay& overlay)
      : engine_(engine),
        ring_(std::move(ring)),
        sink_(std::make_shared<std::function<void(std::span<const float>)>>(
            [ring = ring_](std::span<const float> samples) { audio::write_ring_buffer(*ring, samples); })),
        keys_(std::move(keys)),
        overlay_(overlay) {}

  // Idle and recording until the stop flag is seen; then the shutdown lines.
  void run() {
    while (!platform::stop_requested()) {
      if (next_key() != KeyMessage::Pressed) continue;  // a release while idle means nothing
      if (!start_recording()) continue;
      if (!wait_for_release()) break;
      process_recording();
    }
    shut_down();
  }

 private:
  KeyMessage next_key() {
    auto message = keys_.recv_timeout(kKeyWait);
    if (message) return *message ? KeyMessage::Released : KeyMessage::Pressed;
    // With the listener gone the channel answers at once; keep the pace of
    // the time-out so that only the stop flag is left to end the loop.
    if (message.error() == platform::RecvError::Disconnected) std::this_thread::sleep_for(kKeyWait);
    return KeyMessage::None;
  }

  bool start_recording() {
    audio::reset(*ring_);
    if (overlay_.enabled()) {
      if (auto started = overlay_.start(); !started)
        platform::err("[quibbit] overlay spawn failed: {}", started.error());
    }
    if (auto started = audio::start_capture(capture_, sink_); !started) {
      platform::err("[quibbit] Audio capture failed: {}", started.error().display());
      overlay_.kill();
      return false;
    }
    platform::err_line("[quibbit] Recording...");
    return true;
  }

  // False when the stop flag ends the recording.
  bool wait_for_release() {
    while (!platform::stop_requested()) {
      if (next_key() == KeyMessage::Released) return true;  // repeated presses change nothing
    }
    return false;
  }

  void process_recording() {
    overlay_.kill();
    std::this_thread::sleep_for(kTailPause);
    (void)audio::stop_capture(capture_);
    const std::vector<float> captured = audio::drain_ring_buffer(*ring_);
    const std::vector<float> samples = audio::resample_48k_to_16k(captured);
    const AudioStats stats = measure(samples);

    platform::err("[quibbit] Audio: {:.1f}s, {} samples (48k: {}), rms={:.4f}, peak={:.4f}", stats.duration,
                  samples.size(), captured.size(), stats.rms, stats.peak);
    // Capture has stopped, so the count is final. The words past the ring's
    // end are gone; say so rather than type a cut-off text as if whole.
    if (ring_->dropped.load(std::memory_order_acquire) > 0)
      platform::err("[quibbit] Warning: the recording outlasted the audio buffer; only its first {:.1f}s are "
                    "transcribed",
                    stats.duration);
    if (samples.size() < kMinSamples) {
      platform::err("[quibbit] Too short ({:.1f}s), ignoring", stats.duration);
      return;
    }
    if (stats.rms < audio::kNearSilentRms)
      platform::err("[quibbit] WARNING: audio is nearly silent (rms={:.6f}) \u2014 check mic permission", stats.rms);
    platform::err("[quibbit] Processing {:.1f}s of audio...", stats.duration);

    auto result = engine::transcribe(engine_, samples, /*honour_cpu_switch=*/true);
    if (!result) {
      platform::err("[quibbit] Inference failed: {}", result.error().display());
      return;
    }
    platform::err("[quibbit] encode={:.0f}ms (t_enc={}/1500) decode={:.0f}ms total={:.0f}ms", result->encoder_ms,
                  result->t_enc, result->decode_ms, result->encoder_ms + result->decode_ms);
    output::type_text(result->text);
    (void)output::copy_to_clipboard(result->text);
  }

  void shut_down() {
    platform::write_all(STDOUT_FILENO, "\n[quibbit] Shutting down...\n");
    (void)audio::stop_capture(capture_);
    overlay_.kill();
    // Typing leaves the characters it bound on spare keycodes, for windows
    // that read their keys late; the daemon gives the keycodes back here.
    output::restore_keyboard_map();
    platform::out_line("[quibbit] Goodbye.");
  }

  engine::EngineState& engine_;
  std::shared_ptr<audio::RingBuffer> ring_;
  audio::AudioCapture capture_;
  audio::SampleCallback sink_;
  platform::Receiver<bool> keys_;
  Overlay& overlay_;
};

}  // namespace

int run_daemon() {
  const config::Config config = config::load_config();
  platform::out("[quibbit] Starting (whisper-{})...", config.model.whisper_model);
  platform::out("[quibbit] Config: hotkey_code={}, sample_rate={}, gpu_timeout={}ms", config.audio.hotkey_code,
                config.audio.sample_rate, config.performance.gpu_timeout_ms);
  platform::install_stop_handlers();

  auto engine = engine::init_engine();
  if (!engine) return 0;

  // The first use of the encoder and decoder pays for page faults and cold
  // caches; spend that here rather than on the user's first dictation.
  const std::vector<float> silence(kWarmupSamples, 0.0f);
  (void)engine::transcribe(*engine, silence, /*honour_cpu_switch=*/true);
  platform::out_line("[quibbit] GPU warmup complete (encoder + decoder)");

  auto ring = audio::RingBuffer::create(kRingCapacity);
  if (!ring) {
    platform::err_line("[quibbit] Failed to allocate the audio buffer");
    return 0;
  }
  auto [key_sender, key_receiver] = platform::make_channel<bool>();

  const platform::Hotkey hotkey = platform::choose_hotkey(config.audio.hotkey, config.audio.hotkey_code);

  if (!platform::accessibility_trusted()) {
    print_accessibility_help();
    return 0;
  }

  auto listener = std::make_shared<platform::HotkeyListener>(std::move(key_sender), hotkey.modifier_mask,
                                                             hotkey.key_code);
  auto hotkey_thread = platform::HotkeyThread::spawn(listener);
  if (!hotkey_thread) {
    platform::err("[quibbit] Failed to start the hotkey thread: {}", hotkey_thread.error());
    return 0;
  }
  wait_for_key_grab(*listener);

  Overlay overlay(find_overlay_script());
  if (!overlay.enabled()) platform::err_line("[quibbit] recording_overlay.py not found \u2014 overlay disabled");

  platform::out("[quibbit] Ready. Hold {} to record, release to transcribe.",
                config.audio.hotkey ? *config.audio.hotkey : std::string("Right Command"));
  platform::out_line("[quibbit] Ctrl+C to quit.");

  PushToTalk(*engine, std::move(ring), std::move(key_receiver), overlay).run();
  // Ends the listener's loop and joins it, so its key grab is released before
  // the engine goes.
  hotkey_thread->stop();
  return 0;
}

}  // namespace qbt::cli
