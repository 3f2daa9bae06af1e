// `quibbit file PATH`: one WAV file to text, printed and copied.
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
  auto wav = audio::read_wav_first_channel(path);
  if (!wav) {
    platform::err("[quibbit] Failed to open WAV: {}", wav.error());
    return 0;
  }
  const uint32_t rate = wav->sample_rate;
  auto samples = audio::to_engine_rate(std::move(*wav));
  if (!samples) {
    platform::err("[quibbit] Unsupported sample rate: {}. Only 16kHz and 48kHz supported.", rate);
    return 0;
  }
  platform::out("[quibbit] Audio: {} samples ({:.1f}s)", samples->size(),
                static_cast<float>(samples->size()) / 16000.0f);

  auto engine = engine::init_engine();
  if (!engine) return 0;
  platform::out_line("[quibbit] Running Whisper GPU encoder...");

  const bool gpu_path = engine::takes_gpu_path(*engine, true);
  auto result = engine::transcribe(*engine, *samples, true);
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
