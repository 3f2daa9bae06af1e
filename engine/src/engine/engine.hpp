#pragma once
// The engine as the commands see it: built once per command by
// `init_engine`, then one `Transcription` per recording through the decoder
// fallback chain (GPU decoder, CPU decoder, external program).
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode/gpu_decoder.hpp"
#include "decode/native_decoder.hpp"
#include "error/engine_error.hpp"
#include "gpu/device.hpp"
#include "inference/whisper_pipeline.hpp"
#include "weights/encoder_upload.hpp"

namespace qbt::engine {

using error::EngineError;
using error::ErrorKind;
using error::Result;
using error::fail;

struct EngineState {
  weights::EncoderWeights encoder_weights;
  std::optional<decode::NativeDecoder> native_decoder;
  std::optional<decode::GpuDecoder> gpu_decoder;
  std::optional<gpu::Device> device;
  std::optional<gpu::CommandQueue> queue;
  inference::WhisperPipeline pipeline;

  bool has_gpu_decoder() const { return gpu_decoder.has_value(); }
};

struct Transcription {
  std::string text;
  double encoder_ms = 0.0;
  double conv_stem_ms = 0.0;
  double mel_ms = 0.0;
  double decode_ms = 0.0;
  uint64_t t_enc = 0;
};

// The engine of the configured model, or none after the reason has been
// written to standard error.
std::optional<EngineState> init_engine();

// GPU decoder over the encoder output, falling back to the CPU decoder.
Result<Transcription> transcribe_gpu(const inference::WhisperPipeline& pipeline,
                                     const weights::EncoderWeights& weights, std::span<const float> samples,
                                     bool bench, decode::GpuDecoder& gpu, decode::NativeDecoder& native);

// CPU decoder over the encoder output, else the external decoder program.
// When none of them gives a text, the result is an error: a transcription
// that did not happen must never be typed, copied or answered as text.
Result<Transcription> transcribe_cpu(const inference::WhisperPipeline& pipeline,
                                     const weights::EncoderWeights& weights, std::span<const float> samples,
                                     bool bench, decode::NativeDecoder* native);

// The path the daemon loop and the file command take (they honour
// QBT_CPU_DECODER; serve and bench pass honour_cpu_switch false).
Result<Transcription> transcribe(EngineState& engine, std::span<const float> samples, bool honour_cpu_switch,
                                 bool bench = false);
// Whether `transcribe` would take the GPU path.
bool takes_gpu_path(const EngineState& engine, bool honour_cpu_switch);

// Fills its argument with the next samples of a recording (16 kHz mono) and
// returns how many; fewer than asked for only at the recording's end.
using SampleSource = std::function<std::size_t(std::span<float>)>;

// A recording of any length, as the file and serve commands take it, one
// `transcribe` per window of at most 30 s. A recording that fits in one
// window is that window, silent or not (no samples: one window of silence).
// A longer one is cut where it pauses: each window but the last ends at the
// quietest stretch of its last seconds and the next starts there; windows of
// near silence are left out (every one silent: "(no speech detected)"). The
// texts are joined, the times summed; the first window that fails fails the
// whole recording. Holds one window of samples at a time.
Result<Transcription> transcribe_recording(EngineState& engine, const SampleSource& source, bool honour_cpu_switch);

// The windows' texts as one: those with words, each trimmed, joined by one
// space. A window without words adds nothing; when no window has any, the
// first window's text stands for the whole.
std::string join_window_texts(const std::vector<std::string>& texts);

}  // namespace qbt::engine
