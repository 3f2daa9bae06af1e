/*
 * Turns a recording into text by running the encoder on the compute device and then the first
 * decoder that works, trying the GPU decoder, then the CPU decoder, then the external
 * `whisper-cpp` program. `init_engine` loads the manifest, uploads the encoder weights while
 * another thread reads the decoder weights and vocabulary, and builds whichever decoders those
 * inputs allow. `transcribe` picks the GPU or CPU path for one window of samples.
 * `transcribe_recording` cuts a recording of any length into windows and sums their timings, and
 * `join_window_texts` merges the windows' texts.
 */
#include "engine/engine.hpp"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "audio/levels.hpp"
#include "config/config.hpp"
#include "decode/whisper_tokenizer.hpp"
#include "inference/debug_dumps.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/manifest.hpp"

namespace qbt::engine {
namespace {

using Clock = std::chrono::steady_clock;

// What both decoders answer for audio without words.
constexpr std::string_view kNoSpeech = "(no speech detected)";

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Field order follows `Transcription`: text, encoder, conv stem and mel times from the encode
// step, the measured decode time, then `t_enc`.
Transcription with_timing(std::string text, const inference::EncodeTiming& timing, double decode_ms) {
  return Transcription{std::move(text), timing.encoder_ms, timing.conv_stem_ms, timing.mel_ms, decode_ms,
                       timing.t_enc};
}

// The encoder output as the CPU decoder reads it: 1500 frames of d_model f16.
std::span<const uint16_t> encoder_output(const inference::WhisperPipeline& pipeline,
                                         const weights::EncoderWeights& weights) {
  // The clamp to what the buffer holds keeps the span inside `encoder_out` should that buffer be
  // shorter than `d_model` × `ENCODER_FRAMES` values.
  const size_t values = static_cast<size_t>(pipeline.d_model) * inference::ENCODER_FRAMES;
  const size_t available = weights.encoder_out.length() / sizeof(uint16_t);
  return {static_cast<const uint16_t*>(weights.encoder_out.contents()), std::min(values, available)};
}

// What the decoders are built from: the decoder weights, one copy in a
// device buffer (the GPU decoder binds it as its packed weights, the CPU
// decoder reads it in place), and two tokenizers, as both decoders keep one
// of their own, each read from the file.
struct DecoderInputs {
  std::expected<std::optional<weights::SharedDecoderWeights>, std::string> weights;
  // The "not read" defaults stand for a tokenizer that was never loaded, so every field holds a
  // result even when loading stopped early.
  Result<decode::WhisperTokenizer> tokenizer = fail(EngineError::io("not read"));
  Result<decode::WhisperTokenizer> gpu_tokenizer = fail(EngineError::io("not read"));
};

DecoderInputs read_decoder_inputs(const weights::WhisperManifest& manifest, const gpu::Device& device,
                                  const std::filesystem::path& dir) {
  // Only `weights` is set here; the tokenizers keep their "not read" failures unless the steps
  // below replace them.
  DecoderInputs in{weights::load_decoder_weights(manifest, device)};
  // The vocabulary is read only when the manifest names decoder weights, and the second copy only
  // after the first one loads.
  if (in.weights && in.weights->has_value()) {
    in.tokenizer = decode::load_vocab(dir / "vocab.json");
    if (in.tokenizer) in.gpu_tokenizer = decode::load_vocab(dir / "vocab.json");
  }
  return in;
}

// Runs `whisper-cpp` on the encoder file the legacy switch writes; the
// failure text when it cannot give a transcription. The file lives in the
// shared /tmp: unless this pass wrote it, it holds an earlier recording (or
// someone else's), and its text must not pass for this one's.
std::expected<std::string, std::string> run_external_decoder(bool encoder_file_written) {
  const std::filesystem::path ggml = config::model_dir(config::load_config()) / "ggml.bin";
  std::error_code ec;
  (void)std::filesystem::status(ggml, ec);
  // The check goes only by the error code from reading the model file's status.
  if (ec) return std::unexpected(std::string("ggml.bin not found"));
  // This is checked after the model file, so a missing `ggml.bin` is the reported reason even when
  // the switch is also unset.
  if (!encoder_file_written)
    return std::unexpected(std::string("encoder output for whisper-cpp not written: QBT_LEGACY_IPC is not set"));
  const std::string& path_text = ggml.native();
  // A model path that is not valid UTF-8 is passed as an empty argument.
  const std::string model_arg = platform::is_valid_utf8(path_text) ? path_text : std::string();
  const std::string encoder_file(inference::ENCODER_FILE);
  auto run = platform::run_and_capture("whisper-cpp", {"--model", model_arg, "--encoder-file", encoder_file,
                                                       "--language", "en", "--no-timestamps", "--output-format",
                                                       "text"});
  if (!run) return std::unexpected(fmt::format("whisper-cpp: {}", run.error()));
  // A run counts only when the program exited normally with status 0; a signal or any other status
  // becomes the failure text.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
    return std::unexpected(fmt::format("whisper-cpp exited with {}", platform::describe_exit(run->status)));
  const std::string text = platform::utf16_to_utf8(platform::utf8_to_utf16(run->out));
  return std::string(platform::trim_unicode_space(text));
}

}  // namespace

// Every failure returns `std::nullopt` after writing its reason to standard error. Missing or
// broken decoder inputs only narrow the fallback chain and never fail the engine.
std::optional<EngineState> init_engine() {
  auto device = gpu::Device::system_default();
  if (!device) {
    platform::err_line("[quibbit] No compute device found");
    return std::nullopt;
  }
  gpu::CommandQueue queue = device->new_command_queue();

  const config::Config config = config::load_config();
  const std::filesystem::path dir = config::model_dir(config);

  auto manifest = weights::load_manifest(dir);
  if (!manifest) {
    platform::err("[quibbit] Failed to load Whisper weights: {}", manifest.error());
    platform::err_line("[quibbit] Run 'quibbit setup' to download model weights.");
    return std::nullopt;
  }
  const uint64_t n_mels = weights::effective_n_mels(*manifest);

  // The decoder's side is read while the encoder's weights are uploaded: it
  // only reads files and fills its own buffer. Its outcomes are taken below,
  // in the order of the steps, so the lines stay as they are.
  auto decoder_inputs = std::async(std::launch::async, [&] { return read_decoder_inputs(*manifest, *device, dir); });

  auto encoder_weights = weights::upload_encoder_weights(*manifest, *device);
  if (!encoder_weights) {
    platform::err("[quibbit] Failed to upload weights to GPU: {}", encoder_weights.error());
    return std::nullopt;
  }

  std::optional<decode::NativeDecoder> native;
  std::optional<decode::GpuDecoder> gpu;
  // Waits here for the decoder reader, after the encoder upload has finished on this thread.
  DecoderInputs inputs = decoder_inputs.get();
  // Both loads passed the tensors through transient arrays; the heaps would
  // otherwise keep the freed pages for the life of the process.
  malloc_trim(0);
  auto& decoder_weights = inputs.weights;
  if (!decoder_weights) {
    platform::err("[quibbit] Warning: failed to load decoder weights ({}), using subprocess decoder",
                  decoder_weights.error());
  } else if (!decoder_weights->has_value()) {
    platform::err_line("[quibbit] No decoder weights in manifest, using subprocess decoder");
  } else {
    auto& tokenizer = inputs.tokenizer;
    if (!tokenizer) {
      platform::err("[quibbit] vocab.json {} ({}), no decoder", decode::vocab_failure_kind(tokenizer.error()),
                    tokenizer.error().display());
      // With no tokenizer neither decoder is built, so the decoder weights are dropped at once.
      decoder_weights = std::optional<weights::SharedDecoderWeights>{};
    } else {
      auto& gpu_tokenizer = inputs.gpu_tokenizer;
      if (!gpu_tokenizer) {
        // Only the GPU decoder is skipped here; the CPU decoder below is still built.
        platform::err("[quibbit] GPU decoder tokenizer load failed: {}", gpu_tokenizer.error().display());
      } else {
        // The GPU decoder is built while the shared weights are still held here; the next step
        // moves them into the CPU decoder. So a GPU decoder exists only alongside a CPU decoder.
        auto built = decode::create_gpu_decoder(*device, queue, **decoder_weights, std::move(*gpu_tokenizer));
        if (!built) {
          platform::err("[quibbit] GPU decoder init failed: {}, using CPU decoder", built.error().display());
        } else {
          platform::out_line("[quibbit] GPU decoder initialized");
          gpu = std::move(*built);
          decode::set_gpu_decoder_language(*gpu, config.model.language, config.model.translate);
        }
      }
      native = decode::create_native_decoder(std::move(**decoder_weights), std::move(*tokenizer));
      decode::set_native_decoder_language(*native, config.model.language, config.model.translate);
    }
  }

  // The pipeline is built last. If it fails, the decoders already built are dropped with the rest.
  auto pipeline = inference::create_whisper_pipeline(*device, queue, manifest->d_model, manifest->n_heads,
                                                     manifest->n_layers, manifest->d_ff, n_mels);
  if (!pipeline) {
    platform::err("[quibbit] Failed to create Whisper pipeline: {}", pipeline.error().display());
    return std::nullopt;
  }
  return EngineState{std::move(*encoder_weights), std::move(native), std::move(gpu), std::move(device),
                     std::move(queue), std::move(*pipeline)};
}

Result<Transcription> transcribe_cpu(const inference::WhisperPipeline& pipeline,
                                     const weights::EncoderWeights& weights, std::span<const float> samples,
                                     bool bench, decode::NativeDecoder* native) {
  // Encoding runs before any decoder is chosen, so an encode failure ends the call whichever
  // decoders exist.
  auto timing = inference::encode_audio(pipeline, weights, samples, bench);
  if (!timing) return fail(timing.error());

  // A null `native` means there is no CPU decoder, and the call goes straight to the external
  // program.
  if (native) {
    const auto start = Clock::now();
    auto text = decode::native_decode(*native, encoder_output(pipeline, weights));
    if (text) return with_timing(std::move(*text), *timing, elapsed_ms(start));
    platform::err("[whisper] Native decoder failed: {}, falling back to subprocess", text.error().display());
  }

  auto external = run_external_decoder(timing->encoder_file_written);
  // The external run's time comes from the encode step's `decode_ms`, not from a clock started
  // here.
  if (external) return with_timing(std::move(*external), *timing, timing->decode_ms);
  // The failure is logged with the inference kind's text but returned with the decoder kind.
  platform::err("[whisper] Decoder unavailable: {}", EngineError::inference(external.error()).display());
  return fail(EngineError::decoder(fmt::format("no decoder available ({})", external.error())));
}

Result<Transcription> transcribe_gpu(const inference::WhisperPipeline& pipeline,
                                     const weights::EncoderWeights& weights, std::span<const float> samples,
                                     bool bench, decode::GpuDecoder& gpu, decode::NativeDecoder& native) {
  auto timing = inference::encode_audio(pipeline, weights, samples, bench);
  if (!timing) return fail(timing.error());

  const auto start = Clock::now();
  // Clears the GPU decoder's self-attention cache so each decode starts from zeros and not from
  // the previous window's values.
  std::memset(gpu.self_kv_cache.contents(), 0, gpu.self_kv_cache.length());
  auto decoded = decode::gpu_decode(gpu, weights.encoder_out);
  if (decoded) {
    const double decode_ms = elapsed_ms(start);
    platform::err("[whisper] GPU decode: {:.2f}ms", decode_ms);
    return with_timing(std::move(decoded->text), *timing, decode_ms);
  }
  platform::err("[whisper] GPU decoder failed: {}, falling back to CPU", decoded.error().display());
  // `start` is not reset, so on this path `decode_ms` covers the failed GPU attempt plus the CPU
  // decode. The external program is not tried here.
  auto text = decode::native_decode(native, encoder_output(pipeline, weights));
  if (!text) return fail(text.error());
  return with_timing(std::move(*text), *timing, elapsed_ms(start));
}

bool takes_gpu_path(const EngineState& engine, bool honour_cpu_switch) {
  return platform::use_gpu_path(engine.gpu_decoder.has_value(), engine.native_decoder.has_value(),
                                honour_cpu_switch);
}

Result<Transcription> transcribe(EngineState& engine, std::span<const float> samples, bool honour_cpu_switch,
                                 bool bench) {
  // Dereferencing both decoders follows `init_engine`, which builds a GPU decoder only alongside a
  // CPU decoder.
  if (takes_gpu_path(engine, honour_cpu_switch))
    return transcribe_gpu(engine.pipeline, engine.encoder_weights, samples, bench, *engine.gpu_decoder,
                          *engine.native_decoder);
  decode::NativeDecoder* native = engine.native_decoder ? &*engine.native_decoder : nullptr;
  return transcribe_cpu(engine.pipeline, engine.encoder_weights, samples, bench, native);
}

std::string join_window_texts(const std::vector<std::string>& texts) {
  // One window is the recording itself: its text stays as the decoder gave it.
  if (texts.size() == 1) return texts.front();
  // For example, texts " hi ", "(no speech detected)" and "there" become "hi there".
  std::string joined;
  for (const std::string& text : texts) {
    const std::string_view words = platform::trim_unicode_space(text);
    if (words.empty() || words == kNoSpeech) continue;
    if (!joined.empty()) joined += ' ';
    joined += words;
  }
  // When every window is empty or silent, the first window's untrimmed text is returned, and no
  // texts at all give an empty string.
  if (joined.empty() && !texts.empty()) return texts.front();
  return joined;
}

Result<Transcription> transcribe_recording(EngineState& engine, const SampleSource& source, bool honour_cpu_switch) {
  // One window, and one sample more: that sample tells whether the recording
  // goes on past the window (a recording of exactly 30 s is one window).
  std::vector<float> buffer(inference::PASS_SAMPLES + 1);
  // `held` counts the samples at the front of `buffer` not yet handed to a window, carried-over
  // ones included.
  std::size_t held = 0;
  bool source_ended = false;
  // Once set, this stays true, so silent windows are skipped for the rest of the recording, the
  // last window included.
  bool several_windows = false;
  std::vector<std::string> texts;
  Transcription total;
  for (;;) {
    if (!source_ended) {
      const std::span<float> free_part = std::span<float>(buffer).subspan(held);
      const std::size_t got = source(free_part);
      held += got;
      // A short read marks the end, and the source is not called again. An exact fill with nothing
      // left is seen on the next call, which returns 0.
      source_ended = got < free_part.size();
    }
    // With N = `PASS_SAMPLES`, a buffer holding N+1 samples means the recording runs past the
    // window. The cut is then sought only within the first N, so a window never exceeds N.
    const bool last = held <= inference::PASS_SAMPLES;
    // This is set before the sound check, so the first window of a long recording is already
    // subject to the silence filter.
    if (!last) several_windows = true;
    const std::size_t end = last ? held : audio::quiet_cut(std::span<const float>(buffer).first(inference::PASS_SAMPLES));
    const std::span<const float> window = std::span<const float>(buffer).first(end);
    // Silence in a long recording only makes the decoder invent words.
    if (!several_windows || audio::holds_sound(window)) {
      auto part = transcribe(engine, window, honour_cpu_switch);
      if (!part) return fail(std::move(part.error()));
      total.encoder_ms += part->encoder_ms;
      total.conv_stem_ms += part->conv_stem_ms;
      total.mel_ms += part->mel_ms;
      total.decode_ms += part->decode_ms;
      // `t_enc` is not summed: the last transcribed window's value stands.
      total.t_enc = part->t_enc;
      texts.push_back(std::move(part->text));
    }
    if (last) break;
    // Keeps the samples after the cut. For example, with `held` = N+1 and a cut at `end` = e,
    // N+1−e samples move to the front and the next read fills the remaining e places.
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin() + static_cast<std::ptrdiff_t>(held),
              buffer.begin());
    held -= end;
  }
  // A long recording with every window silent gives `kNoSpeech`, the same text the decoders give
  // for audio without words.
  total.text = texts.empty() ? std::string(kNoSpeech) : join_window_texts(texts);
  return total;
}

}  // namespace qbt::engine
