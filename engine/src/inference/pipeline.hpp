#pragma once
// The mel filterbank that turns 201 power-spectrum bins into mel bands when
// the model directory does not carry Whisper's own bank: a file of 80 filters
// under the user's weights folder, or an HTK-scale bank computed here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qbt::inference {

// Bands of every Whisper model but large-v3, and of the optional file.
inline constexpr size_t DEFAULT_MEL_FILTERS = 80;

// Every four bytes, little-endian, one float; a trailing partial group is
// ignored.
std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes);

// Triangular filters on the HTK mel scale between 0 Hz and 8 kHz, without
// area normalisation (each peaks at 1 where a bin meets its centre), row-major
// n_filters x (n_fft / 2 + 1). Never prints.
std::vector<float> compute_htk_filterbank(size_t n_fft, size_t n_filters);

// "mel_fb_{n_fft}.bin" from ~/.local/share/quibbit/weights when it holds
// exactly 80 filters, else the computed bank, announced on standard error.
// The result has max(80, n_mels) rows: a model with more bands than the file
// holds gets that many computed filters, so the mel kernel never reads past
// the bank.
std::vector<float> load_mel_filterbank(size_t n_fft, size_t n_mels = DEFAULT_MEL_FILTERS);

}  // namespace qbt::inference
