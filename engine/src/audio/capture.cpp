/*
 * Records the default PulseAudio source as 32-bit floats at kCaptureRate, keeping the source's
 * channel count, through a threaded mainloop. start_capture connects on demand, queries the
 * source, opens a record stream and waits under the mainloop lock until it is ready; stop_capture
 * unhooks and releases the stream. On the mainloop thread, on_read peeks each fragment and passes
 * it to audio_tap_block, which hands the first channel to the sample callback. Context and stream
 * calls are made under MainloopLock, and each wait releases the lock while it sleeps.
 */
#include "audio/capture.hpp"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qbt::audio {
namespace {

using error::EngineError;

// The tap's buffer size in frames, as the stream's fragment size.
constexpr std::uint32_t kFragmentFrames = 4096;

// Builds the Audio error with the prefix that capture.hpp documents.
std::unexpected<EngineError> start_failed(std::string why) {
  return error::fail(EngineError::audio("PulseAudio start failed: " + why));
}

// Falls back to a fixed text when there is no context or libpulse gives an empty message.
std::string context_error(pa_context* context) {
  const char* text = context ? pa_strerror(pa_context_errno(context)) : nullptr;
  return text && *text ? text : "Unknown PulseAudio error";
}

// Used as the context and stream state callback, so every state change wakes a wait loop, which
// then checks the state again.
void signal_mainloop(void* mainloop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

// Holds the mainloop lock (libpulse objects may only be touched under it).
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }

 private:
  pa_threaded_mainloop* m_;
};

// Filled in by on_source_info on the mainloop thread while start_capture waits; start_capture
// reads it once the wait ends, under the lock.
struct SourceQuery {
  pa_threaded_mainloop* mainloop;
  bool done = false;
  bool found = false;
  std::string name;
  pa_sample_spec spec{};
};

// Keeps only the first source reported. A nonzero eol ends the list and wakes the waiting thread;
// a failed lookup leaves found false, which start_capture reports as no input device.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<SourceQuery*>(userdata);
  if (info && !query->found) {
    query->found = true;
    query->name = info->name ? info->name : "";
    query->spec = info->sample_spec;
  }
  if (eol != 0) {
    query->done = true;
    pa_threaded_mainloop_signal(query->mainloop, 0);
  }
}

// Drains everything readable now, not just the announced length. Each peek is followed by a drop
// before the next one; a failed or empty peek ends the loop and leaves the rest for a later call.
void on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* tap = static_cast<TapState*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data) audio_tap_block(*tap, data, bytes);  // no data: a hole in the stream
    pa_stream_drop(stream);
  }
}

}  // namespace

// Aligned mono data goes straight to the callback without a copy. Any other data has its first
// channel copied in runs of the 4096-float scratch: stereo with 10000 frames gives runs of 4096,
// 4096 and 1808. Bytes past the last whole frame are ignored.
void audio_tap_block(TapState& tap, const void* data, std::size_t bytes) {
  if (!data || !tap.callback || !*tap.callback || tap.channels == 0) return;
  const std::size_t frame_bytes = sizeof(float) * tap.channels;
  const std::size_t frames = bytes / frame_bytes;
  if (frames == 0) return;
  const auto* raw = static_cast<const unsigned char*>(data);
  // Unaligned data cannot be viewed as floats, so it takes the copying path even when it is mono;
  // memcpy reads each sample without needing alignment.
  const bool aligned = reinterpret_cast<std::uintptr_t>(raw) % alignof(float) == 0;
  if (tap.channels == 1 && aligned) {
    (*tap.callback)(std::span<const float>(reinterpret_cast<const float*>(raw), frames));
    return;
  }
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(tap.scratch.size(), frames - done);
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(&tap.scratch[i], raw + (done + i) * frame_bytes, sizeof(float));
    (*tap.callback)(std::span<const float>(tap.scratch.data(), n));
    done += n;
  }
}

// Reuses a ready context; otherwise it builds a new mainloop and context and blocks until the
// context is ready or has failed. On a later failure the objects are kept, and the next
// disconnect, from a retry or the destructor, frees them.
error::Result<void> AudioCapture::connect() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
  disconnect();  // a context that failed (server restarted) is replaced
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) return start_failed("Unknown PulseAudio error");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    return start_failed("Unknown PulseAudio error");
  }
  MainloopLock lock(mainloop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "quibbit");
  if (!context_) return start_failed("Unknown PulseAudio error");
  // The lambda captures nothing, so it converts to the plain function pointer libpulse takes, with
  // the mainloop passed as userdata.
  pa_context_set_state_callback(
      context_, [](pa_context*, void* m) { signal_mainloop(m); }, mainloop_);
  // Never start a sound server of our own: use the session's or fail.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return start_failed(context_error(context_));
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return {};
    if (!PA_CONTEXT_IS_GOOD(state)) return start_failed(context_error(context_));
    pa_threaded_mainloop_wait(mainloop_);
  }
}

// The context is torn down under the lock, but the mainloop is stopped only after the lock is
// released, because pa_threaded_mainloop_stop must not be called with it held.
void AudioCapture::disconnect() {
  if (!mainloop_) return;
  {
    MainloopLock lock(mainloop_);
    if (context_) {
      // Unhooked first so that the state changes from disconnecting no longer signal this
      // mainloop.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
}

// The stream goes first, since it belongs to the context that disconnect then releases.
AudioCapture::~AudioCapture() {
  stop_capture(*this);
  disconnect();
}

error::Result<void> start_capture(AudioCapture& capture, SampleCallback callback) {
  if (capture.running.load(std::memory_order_acquire))
    return error::fail(EngineError::audio("Tap already installed"));
  if (auto connected = capture.connect(); !connected) return connected;

  MainloopLock lock(capture.mainloop_);
  SourceQuery query{capture.mainloop_};
  // "@DEFAULT_SOURCE@" is the name libpulse resolves to the server's current default source.
  pa_operation* op = pa_context_get_source_info_by_name(capture.context_, "@DEFAULT_SOURCE@",
                                                        on_source_info, &query);
  if (!op) return start_failed(context_error(capture.context_));
  // Stops waiting once the callback reports the end of the list, or once the operation is no
  // longer running, for example after it fails.
  while (!query.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
    pa_threaded_mainloop_wait(capture.mainloop_);
  pa_operation_unref(op);
  if (!query.found || query.spec.channels == 0 || query.spec.rate == 0)
    return start_failed("no input device");

  // The rate the resampler expects, whatever the source runs at (44.1 kHz is
  // PulseAudio's stock default): the server converts, so a recording always
  // reaches the 48 -> 16 kHz step at 48 kHz. The source's own channels, so
  // the first is a microphone's own and not a mix.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kCaptureRate, query.spec.channels};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(capture.context_, "quibbit capture", &spec, &map);
  if (!stream) return start_failed(context_error(capture.context_));

  // Kept on the heap so that its address, registered below as the read callback's userdata, stays
  // fixed when it is moved into capture.tap_.
  auto tap = std::make_unique<TapState>();
  tap->callback = std::move(callback);
  tap->channels = spec.channels;
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* m) { signal_mainloop(m); }, capture.mainloop_);
  pa_stream_set_read_callback(stream, on_read, tap.get());

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // The fragment is 4096 frames in bytes; stereo float gives 4096 * 8 = 32768. With
  // PA_STREAM_ADJUST_LATENCY the server sizes its buffering to match, and -1 leaves the other
  // fields to the server.
  attr.fragsize = kFragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Unhooks both callbacks before releasing the stream, so on_read cannot reach the local tap,
  // which is freed when start_capture returns.
  const auto fail_stream = [&](std::string why) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    return start_failed(std::move(why));
  };
  if (pa_stream_connect_record(stream, query.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return fail_stream(context_error(capture.context_));
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return fail_stream(context_error(capture.context_));
    pa_threaded_mainloop_wait(capture.mainloop_);
  }
  // The stream and tap are stored only once the stream is ready. running is stored last, with
  // release, so a thread that reads it as true with acquire also sees them.
  capture.stream_ = stream;
  capture.tap_ = std::move(tap);
  const pa_sample_spec* granted = pa_stream_get_sample_spec(stream);
  capture.rate_ = granted ? granted->rate : spec.rate;
  capture.channels_ = spec.channels;
  capture.running.store(true, std::memory_order_release);
  return {};
}

error::Result<void> stop_capture(AudioCapture& capture) {
  if (!capture.running.load(std::memory_order_acquire)) return {};
  {
    // Under the lock the read callback cannot be running, and once it is
    // unset it is never called again.
    MainloopLock lock(capture.mainloop_);
    pa_stream_set_read_callback(capture.stream_, nullptr, nullptr);
    pa_stream_set_state_callback(capture.stream_, nullptr, nullptr);
    pa_stream_disconnect(capture.stream_);
    pa_stream_unref(capture.stream_);
    capture.stream_ = nullptr;
  }
  // The tap is freed only here, after the read callback that used it was unset under the lock.
  capture.tap_.reset();
  capture.running.store(false, std::memory_order_release);
  return {};
}

}  // namespace qbt::audio
