// `quibbit file PATH`: one WAV file to text, printed and copied. A recording
// longer than 30 s is transcribed window by window, the texts joined.
#include <filesystem>

#include "audio/wav_input.hpp"
#include "engine/engine.hpp"
#include "main/handlers.hpp"
#include "output/clipboard.hpp"
#include "platform/console.hpp"

namespace qbt::cli {

int file_command(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    platform::err("[quibbit] File not found: {}", path.string());
    return 0;
  }
  auto wav = audio::WavReader::open(path);
  if (!wav) {
    platform::err("[quibbit] Failed to open WAV: {}", wav.error());
    return 0;
  }
  if (!wav->rate_supported()) {
    platform::err("[quibbit] Unsupported sample rate: {}. Only 16kHz and 48kHz supported.", wav->sample_rate());
    return 0;
  }
  const std::size_t count = wav->engine_sample_count();
  platform::out("[quibbit] Audio: {} samples ({:.1f}s)", count, static_cast<float>(count) / 16000.0f);

  auto engine = engine::init_engine();
  if (!engine) return 0;
  platform::out_line("[quibbit] Running Whisper GPU encoder...");

  const bool gpu_path = engine::takes_gpu_path(*engine, true);
  // The file is read a window at a time as the engine goes through it.
  auto result = engine::transcribe_recording(
      *engine, [&](std::span<float> window) { return wav->read(window); }, true);
  if (!result) {
    platform::err("[quibbit] Inference failed: {}", result.error().display());
    return 0;
  }
  platform::out("[quibbit] GPU encode: {:.2f}ms (t_enc={}/1500)", result->encoder_ms, result->t_enc);
  if (result->decode_ms > 0)
    platform::out("[quibbit] {}: {:.2f}ms", gpu_path ? "GPU decode" : "CPU decode", result->decode_ms);
  platform::out("[quibbit] Transcription: {}", result->text);
  (void)output::copy_to_clipboard(result->text);
  return 0;
}

}  // namespace qbt::cli
