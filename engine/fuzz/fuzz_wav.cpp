// dictionary: engine/fuzz/dict/wav.dict
// A WAV file as the file command reads it: the first channel through the WAV
// reader, then the conversion to the engine's 16 kHz.
#include "audio/wav_input.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = qbt::fuzz::write_scratch_file("input.wav", data, size);
  auto wav = qbt::audio::read_wav_first_channel(path);
  if (!wav) return 0;
  const std::size_t frames = wav->samples.size();
  const std::uint32_t rate = wav->sample_rate;
  const auto samples = qbt::audio::to_engine_rate(std::move(*wav));
  if (!samples) return 0;
  // Resampling by three keeps about a third of the samples, never more.
  if (rate == 48000 && samples->size() > frames / 3 + 1) std::abort();
  return 0;
}
