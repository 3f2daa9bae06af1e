#pragma once
// The one error type of the encoder pipeline, the transcription paths, both
// decoders, capture and the hotkey listener. The message is built where the
// failure happens and carried up unchanged; display() gives the kind's text.
#include <expected>
#include <string>

namespace qbt::error {

enum class ErrorKind {
  GpuTimeout,           // carries the time-out in milliseconds
  MissingWeights,       // carries the path
  MicrophoneDenied,     // carries nothing
  AccessibilityDenied,  // carries nothing
  WeightLoad,
  Inference,
  Audio,
  Decoder,
  Tokenizer,
  Io,
};

struct EngineError {
  ErrorKind kind;
  std::string message;

  static EngineError gpu_timeout(unsigned long long ms);
  static EngineError missing_weights(std::string path);
  static EngineError microphone_denied();
  static EngineError accessibility_denied();
  static EngineError weight_load(std::string msg) { return {ErrorKind::WeightLoad, std::move(msg)}; }
  static EngineError inference(std::string msg) { return {ErrorKind::Inference, std::move(msg)}; }
  static EngineError audio(std::string msg) { return {ErrorKind::Audio, std::move(msg)}; }
  static EngineError decoder(std::string msg) { return {ErrorKind::Decoder, std::move(msg)}; }
  static EngineError tokenizer(std::string msg) { return {ErrorKind::Tokenizer, std::move(msg)}; }
  static EngineError io(std::string msg) { return {ErrorKind::Io, std::move(msg)}; }

  // "GPU timeout after {}ms", "Missing weights at {}", "Inference error: {}", ...
  std::string display() const;
};

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

}  // namespace qbt::error
