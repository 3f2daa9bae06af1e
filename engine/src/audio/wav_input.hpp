#pragma once
// A WAV file as the engine's input: the first channel as single-precision
// samples, integer PCM scaled by 2^(bits-1), at the file's own rate. The
// file and serve commands refuse rates other than 16 and 48 kHz themselves.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qbt::audio {

struct WavSamples {
  std::vector<float> samples;  // first channel only
  uint32_t sample_rate = 0;
};

// The error is the reader's text.
std::expected<WavSamples, std::string> read_wav_first_channel(const std::filesystem::path& path);

// 16 kHz samples: 16000 as they are, 48000 resampled; none for other rates.
std::optional<std::vector<float>> to_engine_rate(WavSamples wav);

}  // namespace qbt::audio
