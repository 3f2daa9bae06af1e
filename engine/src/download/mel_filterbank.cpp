/*
 * Builds Whisper's mel filterbank: n_mels triangular filters whose edges are evenly spaced on the
 * Slaney mel scale from 0 to 8 kHz. Each filter is area-normalised, and the result is stored row
 * by row, n_mels by kWhisperFftBins. write_mel_filterbank saves it as little-endian f32 bytes.
 */
#include "download/mel_filterbank.hpp"

#include "download/file_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qbt::download {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::size_t kNfft = 400;

// Slaney's scale: 3 mels per 200 Hz up to 1 kHz, then 27 mels per factor 6.4.
constexpr double kLinearHzPerMel = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
constexpr double kLogStartMel = kLogStartHz / kLinearHzPerMel;
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  if (hz < kLogStartHz) return hz / kLinearHzPerMel;
  // 1000 Hz is 15 mels; above that, every factor of 6.4 in frequency adds 27 mels.
  return kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
}

double mel_to_hz(double mel) {
  if (mel < kLogStartMel) return mel * kLinearHzPerMel;
  return kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
}

}  // namespace

std::vector<float> whisper_mel_filterbank(std::size_t n_mels) {
  // 8000 Hz is about 15 + 27·ln 8 / ln 6.4 ≈ 45.25 mels.
  const double max_mel = hz_to_mel(kSampleRate / 2.0);
  // n_mels + 2 edges, because filter m spans edges m, m+1 and m+2.
  std::vector<double> edges(n_mels + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = mel_to_hz(max_mel * static_cast<double>(i) / static_cast<double>(n_mels + 1));
  }
  std::vector<float> weights(n_mels * kWhisperFftBins);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const double lo = edges[m];
    const double centre = edges[m + 1];
    const double hi = edges[m + 2];
    // Scales each triangle to unit area, so the wider high-frequency filters get smaller weights.
    const double area_norm = 2.0 / (hi - lo);
    for (std::size_t k = 0; k < kWhisperFftBins; ++k) {
      // Bin k sits at k·40 Hz, since 16000 / 400 = 40.
      const double f = static_cast<double>(k) * kSampleRate / static_cast<double>(kNfft);
      const double rising = (f - lo) / (centre - lo);
      const double falling = (hi - f) / (hi - centre);
      // The smaller of the two slopes, clamped at 0, gives the triangle, which is zero outside
      // lo..hi.
      weights[m * kWhisperFftBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)) * area_norm);
    }
  }
  return weights;
}

std::expected<void, std::string> write_mel_filterbank(const std::filesystem::path& path, std::size_t n_mels) {
  const std::vector<float> weights = whisper_mel_filterbank(n_mels);
  std::vector<std::uint8_t> bytes(weights.size() * 4);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(weights[i]);
    // Byte order is fixed to little-endian whatever the host's order.
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return write_whole_file(path, bytes);
}

}  // namespace qbt::download
