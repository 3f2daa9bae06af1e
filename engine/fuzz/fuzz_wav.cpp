// dictionary: engine/fuzz/dict/wav.dict
// A WAV file as the file command reads it: the first channel at the engine's
// 16 kHz, a window at a time.
#include "audio/wav_input.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = qbt::fuzz::write_scratch_file("input.wav", data, size);
  auto wav = qbt::audio::WavReader::open(path);
  if (!wav || !wav->rate_supported()) return 0;
  // Odd window sizes, so that blocks and windows meet everywhere.
  std::vector<float> window(977);
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = wav->read(window);
    total += n;
    if (n < window.size()) break;
  }
  // The count the file command announces is the count it transcribes.
  if (total != wav->engine_sample_count()) std::abort();
  return 0;
}
