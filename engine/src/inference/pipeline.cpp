/*
 * Builds the mel filterbank as a row-major float array. load_mel_filterbank reads a little-endian
 * f32 file from the weights folder under the home directory, which it finds through HOME or the
 * password database. Otherwise it calls compute_htk_filterbank for triangular HTK-scale filters up
 * to 8 kHz. Either way the choice is reported on standard error.
 */
#include "inference/pipeline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/console.hpp"
#include "platform/text_file.hpp"
#include "weights/file_io.hpp"

namespace qbt::inference {

namespace {

constexpr double SAMPLE_RATE = 16000.0;
constexpr double MEL_TOP_HZ = 8000.0;

// HTK mel formula and its exact inverse, so the last filterbank point maps back to 8000 Hz.
double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the uid has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* b = bytes.data() + 4 * i;
    // Assembling the bytes one by one reads them as little-endian on any host.
    const uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<float> compute_htk_filterbank(size_t n_fft, size_t n_filters) {
  const size_t n_bins = n_fft / 2 + 1;
  const size_t n_points = n_filters + 2;
  const double top = hz_to_mel(MEL_TOP_HZ);
  std::vector<double> bin(n_points);
  for (size_t i = 0; i < n_points; ++i) {
    // For n_fft 400 and 80 filters there are 82 points, evenly spaced up to about 2840 mel. Each
    // maps to bin Hz × 400 / 16000, so the last lands on bin 200, the final one of 201.
    const double mel = static_cast<double>(i) * top / static_cast<double>(n_points - 1);
    bin[i] = mel_to_hz(mel) * static_cast<double>(n_fft) / SAMPLE_RATE;
  }
  std::vector<float> bank(n_filters * n_bins, 0.0f);
  for (size_t m = 0; m < n_filters; ++m) {
    const double left = bin[m], centre = bin[m + 1], right = bin[m + 2];
    for (size_t k = 0; k < n_bins; ++k) {
      const double x = static_cast<double>(k);
      double w = 0.0;
      // The width tests stop a division by zero when points share a bin, as when n_fft is 0 and
      // every point is bin 0. Filter 0 at n_fft 400 has left 0, centre ≈ 0.55 and right ≈ 1.12, so
      // bin 1 gets (1.12 − 1) / 0.57 ≈ 0.21 and bin 0 gets 0.
      if (centre > left && left <= x && x <= centre) {
        w = (x - left) / (centre - left);
      } else if (right > centre && centre < x && x <= right) {
        w = (right - x) / (right - centre);
      }
      bank[m * n_bins + k] = static_cast<float>(w);
    }
  }
  return bank;
}

std::vector<float> load_mel_filterbank(size_t n_fft, size_t n_mels) {
  const size_t n_bins = n_fft / 2 + 1;
  const size_t rows = std::max(DEFAULT_MEL_FILTERS, n_mels);
  const std::string file_name = fmt::format("mel_fb_{}.bin", n_fft);
  // The file holds 80 filters; a model with more bands cannot use it.
  if (rows == DEFAULT_MEL_FILTERS) {
    if (auto home = home_directory()) {
      const auto path = *home / ".local/share/quibbit/weights" / file_name;
      // 80 × 201 × 4 = 64320 bytes at n_fft 400.
      const uint64_t expected = rows * n_bins * 4;
      // Only a regular file of the exact size is read: a FIFO would block
      // the open, a device would never end.
      if (auto file = platform::open_regular_file(path); file && file->size == expected) {
        std::vector<uint8_t> bytes(expected);
        // A failed or short read falls through to the computed bank rather than failing.
        if (auto got = weights::read_at(file->fd.get(), bytes.data(), expected, 0); got && *got == expected) {
          platform::err("[mel] Loaded filterbank ({} bins) from {}", n_bins, weights::quote_path(path));
          return bytes_to_f32(bytes);
        }
      }
    }
  }
  // Saying "not found" of a file that is there would send the user looking
  // for the wrong fault.
  const auto home = home_directory();
  // Errors from exists are kept in ec and count as the file being absent.
  std::error_code ec;
  if (rows != DEFAULT_MEL_FILTERS && home &&
      std::filesystem::exists(*home / ".local/share/quibbit/weights" / file_name, ec))
    platform::err("[mel] {} skipped: it holds {} filters, the model needs {} — computing HTK filterbank ({} bins)",
                  file_name, DEFAULT_MEL_FILTERS, rows, n_bins);
  else
    platform::err("[mel] {} not found — computing HTK filterbank ({} bins)", file_name, n_bins);
  // An n_mels under 80 still yields 80 computed rows.
  return compute_htk_filterbank(n_fft, rows);
}

}  // namespace qbt::inference
