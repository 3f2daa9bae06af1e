/*
 * Builds the engine's error values and their display text. `gpu_timeout` keeps its milliseconds as
 * decimal text in `message`, the permission errors carry an empty message, and `display` puts each
 * kind's prefix before the message.
 */
#include "error/engine_error.hpp"

#include <fmt/format.h>

namespace qbt::error {

EngineError EngineError::gpu_timeout(unsigned long long ms) { return {ErrorKind::GpuTimeout, std::to_string(ms)}; }
EngineError EngineError::missing_weights(std::string path) { return {ErrorKind::MissingWeights, std::move(path)}; }
EngineError EngineError::microphone_denied() { return {ErrorKind::MicrophoneDenied, {}}; }
EngineError EngineError::accessibility_denied() { return {ErrorKind::AccessibilityDenied, {}}; }

std::string EngineError::display() const {
  switch (kind) {
    case ErrorKind::GpuTimeout: return fmt::format("GPU timeout after {}ms", message);
    case ErrorKind::MissingWeights: return fmt::format("Missing weights at {}", message);
    case ErrorKind::MicrophoneDenied: return "Microphone permission denied";
    case ErrorKind::AccessibilityDenied: return "Accessibility permission denied";
    case ErrorKind::WeightLoad: return fmt::format("Weight load error: {}", message);
    case ErrorKind::Inference: return fmt::format("Inference error: {}", message);
    case ErrorKind::Audio: return fmt::format("Audio error: {}", message);
    case ErrorKind::Decoder: return fmt::format("Decoder error: {}", message);
    case ErrorKind::Tokenizer: return fmt::format("Tokenizer error: {}", message);
    case ErrorKind::Io: return fmt::format("I/O error: {}", message);
  }
  // Reached only for a value outside the named kinds, which shows the bare message.
  return message;
}

}  // namespace qbt::error
