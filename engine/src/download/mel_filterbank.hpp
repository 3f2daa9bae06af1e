#pragma once
// The mel filterbank that Whisper models were trained with, written into the
// model store as "mel_fb_whisper.bin" so that the encoder never has to fall
// back to a computed approximation.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qbt::download {

// Bins of Whisper's 400-point transform at 16 kHz.
inline constexpr std::size_t kWhisperFftBins = 201;

// n_mels x 201 weights, filter-major: Slaney mel scale (linear below 1 kHz,
// logarithmic above), n_mels + 2 points from 0 to 8000 Hz, triangles over the
// FFT bin frequencies, each scaled to unit area (2 / its width in Hz).
std::vector<float> whisper_mel_filterbank(std::size_t n_mels);

// Writes the filterbank as little-endian f32 to `path`; the error is the
// system's text.
std::expected<void, std::string> write_mel_filterbank(const std::filesystem::path& path, std::size_t n_mels);

}  // namespace qbt::download
