#pragma once
// A WAV file as the engine's input: the first channel as single-precision
// samples, integer PCM scaled by 2^(bits-1), at 16 kHz (48 kHz is resampled
// as it is read). The file is read a block at a time, so a recording of any
// length costs only what the caller asks for at once. The file and serve
// commands refuse rates other than 16 and 48 kHz themselves.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/resample.hpp"

namespace qbt::audio {

class WavReader {
 public:
  // Only a regular file is opened (a FIFO or a device would block or never
  // end); the error is the reader's text after the path, "<path>: <why>".
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  uint32_t sample_rate() const { return sample_rate_; }
  // 16000 and 48000: the rates the engine takes.
  bool rate_supported() const { return sample_rate_ == 16000 || sample_rate_ == 48000; }
  // How many 16 kHz samples the whole recording gives, from its header.
  std::size_t engine_sample_count() const;

  // Fills `out` with the next 16 kHz samples, in order, and returns how many;
  // fewer than out.size() only at the end of the recording. Only for a
  // supported rate.
  std::size_t read(std::span<float> out);

 private:
  struct File;
  WavReader(std::unique_ptr<File> file, uint32_t rate, std::size_t channels, std::size_t frames);
  // Refills `ready_` from the next block of the file; false at its end.
  bool refill();

  std::unique_ptr<File> file_;
  uint32_t sample_rate_ = 0;
  std::size_t channels_ = 0;
  std::size_t frames_ = 0;
  bool ended_ = false;
  std::vector<double> block_;
  std::vector<float> first_channel_;
  std::vector<float> ready_;  // 16 kHz samples not yet handed out
  std::size_t ready_at_ = 0;
  StreamingResampler resampler_;
};

}  // namespace qbt::audio
