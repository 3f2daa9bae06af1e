// The WAV reader as the file and serve commands use it: the first channel at
// 16 kHz, handed out in pieces of any size, never more of the file in memory
// than a block; and only regular files.
#include "audio/wav_input.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "audio/resample.hpp"
#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

using qbt::audio::WavReader;
const std::string kData = QBT_SHARED_DATA;

// The first channel of `wav` as 32-bit floats, converted by sox.
std::vector<float> left_channel(const std::string& wav, const std::filesystem::path& raw) {
  auto r = qbt::fixtures::run_program(
      {"sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", raw.string(), "remix", "1"});
  EXPECT_EQ(r.status, 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> read_all(WavReader& wav, std::size_t piece) {
  std::vector<float> all, window(piece);
  for (;;) {
    const std::size_t n = wav.read(window);
    all.insert(all.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < piece) return all;
  }
}

TEST(WavInput, PiecesOfAnySizeGiveTheWholeConversion) {
  qbt::fixtures::TempDir tmp;
  const auto left16 = left_channel(kData + "/jfk_16k_mono_s16.wav", tmp / "16.raw");
  const auto left48 = qbt::audio::resample_48k_to_16k(left_channel(kData + "/jfk_48k_stereo_s16.wav", tmp / "48.raw"));
  ASSERT_EQ(left16.size(), 176'000u);
  ASSERT_EQ(left48.size(), 175'979u);
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{480'000}, std::size_t{977}}) {
    for (const auto& [file, expected] : {std::pair{"/jfk_16k_mono_s16.wav", &left16}, {"/jfk_48k_stereo_s16.wav", &left48}}) {
      auto wav = WavReader::open(kData + file);
      ASSERT_TRUE(wav) << wav.error();
      EXPECT_TRUE(wav->rate_supported());
      EXPECT_EQ(wav->engine_sample_count(), expected->size()) << file;
      const auto got = read_all(*wav, piece);
      ASSERT_EQ(got.size(), expected->size()) << file << " in pieces of " << piece;
      EXPECT_EQ(std::memcmp(got.data(), expected->data(), got.size() * sizeof(float)), 0)
          << file << " in pieces of " << piece;
      std::vector<float> more(10);
      EXPECT_EQ(wav->read(more), 0u) << "nothing after the end";
    }
  }
}

// The count the file command announces before the engine starts is what the
// windows then hold, also when the header promises more than the file has.
TEST(WavInput, ACutOffFileCountsWhatItHolds) {
  qbt::fixtures::TempDir tmp;
  for (const char* name : {"/jfk_16k_mono_s16.wav", "/jfk_48k_stereo_s16.wav"}) {
    const auto path = tmp / "cut.wav";
    std::filesystem::copy_file(kData + name, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100'001);
    auto wav = WavReader::open(path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(read_all(*wav, 480'000).size(), wav->engine_sample_count()) << name;
  }
}

TEST(WavInput, OnlyARegularFileIsOpened) {
  qbt::fixtures::TempDir tmp;
  std::filesystem::create_symlink("/dev/zero", tmp / "zero.wav");
  qbt::fixtures::write_text_file(tmp / "text.wav", "this is not a wav file");
  struct Case {
    std::filesystem::path path;
    const char* why;  // null: any text of the reader's
  };
  const Case cases[] = {
      {tmp / "zero.wav", "not a regular file"},
      {tmp.path(), "not a regular file"},
      {tmp / "missing.wav", "No such file or directory"},
      {tmp / "text.wav", nullptr},
  };
  // Every refusal names its file.
  for (const auto& c : cases) {
    auto wav = WavReader::open(c.path);
    ASSERT_FALSE(wav) << c.path;
    const std::string prefix = c.path.string() + ": ";
    if (c.why) EXPECT_EQ(wav.error(), prefix + c.why);
    else EXPECT_TRUE(wav.error().starts_with(prefix) && wav.error().size() > prefix.size()) << wav.error();
  }
}

}  // namespace
