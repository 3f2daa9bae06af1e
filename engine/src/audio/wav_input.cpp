#include "audio/wav_input.hpp"

#include <sndfile.h>

#include <fmt/format.h>
#include <memory>
#include <new>

#include "audio/resample.hpp"

namespace qbt::audio {
namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

bool is_wav_container(int format) {
  const int container = format & SF_FORMAT_TYPEMASK;
  return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64;
}

bool is_plain_encoding(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<WavSamples, std::string> read_wav_first_channel(const std::filesystem::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
  if (!is_wav_container(info.format)) return std::unexpected(std::string("not a WAV file"));
  if (!is_plain_encoding(info.format))
    return std::unexpected(std::string("unsupported WAV encoding: only integer PCM and 32-bit float are read"));
  if (info.channels <= 0 || info.samplerate <= 0) return std::unexpected(std::string("invalid WAV header"));

  // libsndfile scales integer PCM into [-1, 1) by 2^(bits-1) when it reads
  // doubles, and gives float samples unchanged.
  WavSamples wav;
  wav.sample_rate = static_cast<uint32_t>(info.samplerate);
  const size_t channels = static_cast<size_t>(info.channels);
  try {
    if (info.frames > 0) wav.samples.reserve(static_cast<size_t>(info.frames));
    std::vector<double> block(4096 * channels);
    for (;;) {
      const sf_count_t frames = sf_readf_double(file.get(), block.data(), 4096);
      if (frames <= 0) break;
      for (sf_count_t i = 0; i < frames; ++i) wav.samples.push_back(static_cast<float>(block[i * channels]));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("file too large to read into memory"));
  }
  return wav;
}

std::optional<std::vector<float>> to_engine_rate(WavSamples wav) {
  if (wav.sample_rate == 16000) return std::move(wav.samples);
  if (wav.sample_rate == 48000) return resample_48k_to_16k(wav.samples);
  return std::nullopt;
}

}  // namespace qbt::audio
