#include "inference/pipeline.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/model_store.hpp"
#include "fixtures/scoped_env.hpp"

using qbt::inference::compute_htk_filterbank;
using qbt::inference::load_mel_filterbank;
using ::testing::HasSubstr;

namespace {

constexpr size_t BINS = 201;

// The fractional FFT-bin positions of the n + 2 HTK mel points between 0 Hz
// and 8 kHz, for a 400-point transform at 16 kHz.
std::vector<double> htk_points(size_t n_filters) {
  const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  std::vector<double> b(n_filters + 2);
  for (size_t i = 0; i < b.size(); ++i) {
    const double mel = static_cast<double>(i) * top / static_cast<double>(n_filters + 1);
    b[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0) * 400.0 / 16000.0;
  }
  return b;
}

std::string f32_file_bytes(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

class MelHome : public ::testing::Test {
 protected:
  qbt::fixtures::TempDir home_{"qbt-melhome"};
  qbt::fixtures::ScopedEnv env_{"HOME", home_.path().string()};
  std::filesystem::path weights_ = home_.path() / ".local/share/quibbit/weights";
};

}  // namespace

TEST(MelFilterbank, ComputedTrianglesPeakAtOneAndShareEveryBin) {
  for (size_t n : {80u, 128u}) {
    SCOPED_TRACE(n);
    const auto bank = compute_htk_filterbank(400, n);
    ASSERT_EQ(bank.size(), n * BINS);
    const auto pts = htk_points(n);
    for (size_t m = 0; m < n; ++m) {
      const double left = pts[m], centre = pts[m + 1], right = pts[m + 2];
      float peak = 0.0f;
      for (size_t k = 0; k < BINS; ++k) {
        const float w = bank[m * BINS + k];
        ASSERT_GE(w, 0.0f);
        ASSERT_LE(w, 1.0f);
        if (k < left || k > right) {
          ASSERT_EQ(w, 0.0f) << "filter " << m << " bin " << k;
        }
        peak = std::max(peak, w);
      }
      // The triangle reaches 1 at its centre: the bin nearest the centre
      // sits that far down one of its slopes.
      const double k = std::round(centre);
      if (k >= left && k <= right) {
        const double side = k <= centre ? centre - left : right - centre;
        EXPECT_NEAR(bank[m * BINS + static_cast<size_t>(k)], 1.0 - std::abs(k - centre) / side, 1e-6);
        EXPECT_NEAR(peak, 1.0 - std::abs(k - centre) / side, 1e-6);
      }
    }
    // Neighbouring triangles meet at each other's centres, so between the
    // first and last centre every bin's weights add up to exactly one.
    for (size_t k = static_cast<size_t>(std::ceil(pts[1])); k <= static_cast<size_t>(pts[n]); ++k) {
      double sum = 0.0;
      for (size_t m = 0; m < n; ++m) sum += bank[m * BINS + k];
      EXPECT_NEAR(sum, 1.0, 1e-6) << "bin " << k;
    }
    // The first filter rises from bin 0 (with 128 it is narrower than a
    // bin); the last one ends at bin 200 (8 kHz).
    EXPECT_EQ(bank[0], 0.0f);
    if (n == 80) {
      EXPECT_GT(bank[1], 0.0f);
    }
    EXPECT_NEAR(bank[(n - 1) * BINS + 200], 0.0f, 1e-6);
    EXPECT_GT(bank[(n - 1) * BINS + 199], 0.0f);
  }
}

TEST_F(MelHome, NoFileComputesEightyFiltersAndSaysSo) {
  ::testing::internal::CaptureStderr();
  const auto bank = load_mel_filterbank(400);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[mel] mel_fb_400.bin not found — computing HTK filterbank (201 bins)\n");
  EXPECT_EQ(bank, compute_htk_filterbank(400, 80));
}

TEST_F(MelHome, FileOfExactlyEightyFiltersIsUsed) {
  std::filesystem::create_directories(weights_);
  std::vector<float> values(80 * BINS);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 7.0f;
  std::string bytes = f32_file_bytes(values);
  ASSERT_TRUE(qbt::fixtures::write_text_file(weights_ / "mel_fb_400.bin", bytes));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_mel_filterbank(400), values);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mel] Loaded filterbank (201 bins) from \"" + (weights_ / "mel_fb_400.bin").string() + "\"\n");

  // One byte more or less, or a directory: the bank is computed, and nothing
  // is said about the file. A model with more bands than the file holds
  // says why the file was passed over.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    size_t n_mels;
    size_t rows;
    const char* err;
  };
  const auto path = weights_ / "mel_fb_400.bin";
  const char* not_found = "[mel] mel_fb_400.bin not found — computing HTK filterbank (201 bins)\n";
  const Case cases[] = {
      {"one byte short", [&] { qbt::fixtures::write_text_file(path, bytes.substr(1)); }, 80, 80, not_found},
      {"one byte long", [&] { qbt::fixtures::write_text_file(path, bytes + "x"); }, 80, 80, not_found},
      {"directory", [&] { std::filesystem::remove(path); std::filesystem::create_directory(path); }, 80, 80,
       not_found},
      {"128 bands", [&] { std::filesystem::remove(path); qbt::fixtures::write_text_file(path, bytes); }, 128, 128,
       "[mel] mel_fb_400.bin skipped: it holds 80 filters, the model needs 128 — computing HTK filterbank "
       "(201 bins)\n"},
      {"128 bands, no file", [&] { std::filesystem::remove(path); }, 128, 128, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    ::testing::internal::CaptureStderr();
    const auto bank = load_mel_filterbank(400, c.n_mels);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(bank, compute_htk_filterbank(400, c.rows));
  }
}

TEST(MelFilterbank, BytesToF32IgnoresATrailingPartialValue) {
  const std::vector<uint8_t> bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x12, 0x34};
  EXPECT_EQ(qbt::inference::bytes_to_f32(bytes), (std::vector<float>{1.0f, -2.0f}));
}
