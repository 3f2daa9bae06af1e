/*
 * Tests audio capture in two layers. The first is the tap block, which takes interleaved float
 * frames and hands only each frame's first channel to the sample callback. The second is live
 * capture from a virtual PulseAudio microphone set up by the desktop fixtures. In the live tests a
 * tone is written as a WAV file and capture is started before the file plays into the microphone.
 * Each block of samples reaches a ring buffer through the callback, and the ring is drained after
 * the stop. The results are checked for level, channel choice and the 48 kHz timing.
 */
#include "audio/capture.hpp"
#include "audio/ring_buffer.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

using namespace qbt::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A 16-bit PCM WAV of `seconds` of a 440 Hz sine at half scale, in the given
// channels only (the others silent).
void write_sine_wav(const fs::path& path, int rate, int channels, std::vector<bool> loud, double seconds) {
  // `loud` must hold at least `channels` entries. A frame is one 16-bit sample per channel, so
  // with 2 channels and 0.4 s at 44100 Hz this gives 17640 frames and 70560 data bytes.
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data_bytes = frames * static_cast<std::uint32_t>(channels) * 2;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Header fields in order: the RIFF size (36 header bytes after it plus the data), the 16-byte
  // fmt chunk, format 1 (PCM), the channel count and rate, the byte rate, the bytes per frame, 16
  // bits per sample, then the data chunk's size.
  out.write("RIFF", 4), u32(36 + data_bytes), out.write("WAVEfmt ", 8), u32(16), u16(1),
      u16(static_cast<std::uint16_t>(channels)), u32(static_cast<std::uint32_t>(rate)),
      u32(static_cast<std::uint32_t>(rate * channels * 2)), u16(static_cast<std::uint16_t>(channels * 2)),
      u16(16), out.write("data", 4), u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // A peak of 16384 is half of the 16-bit range, so the RMS of a loud channel read back as
    // floats is about 0.5/√2 ≈ 0.354.
    const auto v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440 * i / rate));
    for (int c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(loud[c] ? v : 0));
  }
}

float rms(const std::vector<float>& s) {
  double sum = 0;
  for (const float v : s) sum += double(v) * v;
  // Summed in double so long recordings keep their precision; an empty vector gives 0 rather than
  // dividing by zero.
  return s.empty() ? 0.f : static_cast<float>(std::sqrt(sum / s.size()));
}

// The lambda holds its own shared_ptr to the ring, so the ring lives as long as the capture keeps
// the callback.
SampleCallback into(const std::shared_ptr<RingBuffer>& ring) {
  return std::make_shared<std::function<void(std::span<const float>)>>(
      [ring](std::span<const float> samples) { write_ring_buffer(*ring, samples); });
}

// Records while `wav` plays into the virtual microphone; returns the samples.
std::vector<float> record_while_playing(const qbt::fixtures::VirtualMicrophone& mic, AudioCapture& capture,
                                        const fs::path& wav) {
  // 1,440,000 samples is 30 s at the 48 kHz capture rate, far more than any clip played here, so
  // nothing is overwritten before the drain.
  auto ring = RingBuffer::create(1'440'000);
  reset(*ring);
  // Capture starts before playback so the tone's onset is recorded. A failed start is reported,
  // but the helper still plays, stops and drains so the test can continue.
  auto started = start_capture(capture, into(ring));
  EXPECT_TRUE(started) << (started ? "" : started.error().display());
  auto player = mic.play(wav);
  EXPECT_TRUE(player);
  const auto status = player->wait_for(10s);
  // The player must exit normally with status 0 within 10 s. Otherwise the recording may lack the
  // tone.
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::this_thread::sleep_for(300ms);  // the last fragment is still on its way
  EXPECT_TRUE(stop_capture(capture));
  return drain_ring_buffer(*ring);
}

}  // namespace

TEST(AudioTapBlock, FirstChannelOnlyAndNothingForEmptyBuffers) {
  std::vector<float> got;
  TapState tap;
  tap.callback = std::make_shared<std::function<void(std::span<const float>)>>(
      [&](std::span<const float> s) { got.insert(got.end(), s.begin(), s.end()); });
  tap.channels = 3;
  std::vector<float> frames;
  for (int i = 0; i < 5000; ++i) frames.insert(frames.end(), {float(i), -1.f, -2.f});
  // The extra 5 bytes are less than one 3-channel frame, so they are ignored: exactly 5000 values
  // arrive, each the first channel's value.
  audio_tap_block(tap, frames.data(), frames.size() * sizeof(float) + 5);  // a partial frame at the end
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], float(i));
  got.clear();
  // Zero bytes, fewer bytes than one frame and a null buffer must all leave the callback uncalled.
  audio_tap_block(tap, frames.data(), 0);
  audio_tap_block(tap, frames.data(), 2 * sizeof(float));  // less than one frame
  audio_tap_block(tap, nullptr, 64);
  EXPECT_TRUE(got.empty());
}

TEST(AudioCapture, WithoutASoundServerStartFails) {
  auto dir = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(dir);
  // Points the client at a socket path in an empty temporary directory, so the connection is
  // refused instead of reaching a real server.
  setenv("PULSE_SERVER", ("unix:" + (dir->path() / "none").string()).c_str(), 1);
  AudioCapture capture;
  auto ring = RingBuffer::create(16);
  const auto result = start_capture(capture, into(ring));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Audio error: PulseAudio start failed: Connection refused");
  // A failed start must leave the capture marked as not running. Stopping it then still succeeds.
  EXPECT_FALSE(capture.running.load());
  EXPECT_TRUE(stop_capture(capture));  // stop while idle: nothing
}

TEST(AudioCapture, RecordsTheVirtualMicrophone) {
  auto mic = qbt::fixtures::VirtualMicrophone::start(48000, 1);
  ASSERT_TRUE(mic) << mic.error();
  mic->export_env();
  auto dir = qbt::fixtures::TempDir::create();
  const fs::path wav = dir->path() / "sine.wav";
  write_sine_wav(wav, 48000, 1, {true}, 0.5);

  AudioCapture capture;
  const auto samples = record_while_playing(*mic, capture, wav);
  EXPECT_EQ(capture.sample_rate(), 48000u);
  EXPECT_EQ(capture.channels(), 1u);
  // 0.5 s at 48 kHz is 24000 samples. The recording also holds silence before and after the tone.
  EXPECT_GT(samples.size(), 24000u);  // the half second played, and more
  // The tone's energy spreads over the whole recording. With 48000 samples captured, for example,
  // the expected RMS is 0.354·√(24000/48000) ≈ 0.25.
  EXPECT_NEAR(rms(samples), 0.354f * std::sqrt(24000.f / samples.size()), 0.05f);

  // The same capture object records again; a second start is refused while
  // the first keeps running.
  auto ring = RingBuffer::create(1'440'000);
  ASSERT_TRUE(start_capture(capture, into(ring)));
  const auto again = start_capture(capture, into(ring));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Audio error: Tap already installed");
  EXPECT_TRUE(capture.running.load());
  // Samples keep arriving with nothing playing, which shows the second capture is live.
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return ring->write_index.load() > 0; }));
  EXPECT_TRUE(stop_capture(capture));
  EXPECT_FALSE(capture.running.load());
  const std::size_t after_stop = ring->write_index.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ring->write_index.load(), after_stop);  // nothing arrives after the stop
}

TEST(AudioCapture, StereoSourceGivesItsFirstChannel) {
  auto mic = qbt::fixtures::VirtualMicrophone::start(44100, 2);
  ASSERT_TRUE(mic) << mic.error();
  mic->export_env();
  auto dir = qbt::fixtures::TempDir::create();
  const fs::path left = dir->path() / "left.wav", right = dir->path() / "right.wav";
  write_sine_wav(left, 44100, 2, {true, false}, 0.4);
  write_sine_wav(right, 44100, 2, {false, true}, 0.4);

  AudioCapture capture;
  const auto from_left = record_while_playing(*mic, capture, left);
  // The capture reports 48 kHz from a 44.1 kHz two-channel microphone, but it keeps the source's
  // channel count.
  EXPECT_EQ(capture.sample_rate(), 48000u);
  EXPECT_EQ(capture.channels(), 2u);
  EXPECT_GT(rms(from_left), 0.1f);
  const auto from_right = record_while_playing(*mic, capture, right);
  // 0.4 s at 48 kHz is 19200 samples. The right-only tone must be near silent, since only the
  // first channel is kept.
  EXPECT_GT(from_right.size(), 19200u);
  EXPECT_LT(rms(from_right), 0.01f);
}

TEST(AudioCapture, A44kMicrophoneIsRecordedAt48k) {
  // PulseAudio's stock rate: the recording must still come out at 48 kHz, or
  // the 48 -> 16 kHz step makes speech fast and short.
  auto mic = qbt::fixtures::VirtualMicrophone::start(44100, 1);
  ASSERT_TRUE(mic) << mic.error();
  mic->export_env();
  auto dir = qbt::fixtures::TempDir::create();
  const fs::path wav = dir->path() / "tone.wav";
  write_sine_wav(wav, 44100, 1, {true}, 2.0);

  AudioCapture capture;
  const auto samples = record_while_playing(*mic, capture, wav);
  EXPECT_EQ(capture.sample_rate(), 48000u);
  // The tone's extent at 48 kHz: 2.0 s, where 44.1 kHz samples read as
  // 48 kHz ones would last 1.84 s.
  const auto loud = [](float v) { return std::fabs(v) > 0.25f; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  ASSERT_NE(first, samples.end()) << "nothing was heard";
  // `last.base()` points one past the last loud sample, so the distance spans the tone from its
  // first loud sample to its last. A 0.25 threshold sits below the 0.5 peak, so the measurement
  // begins within the tone's first cycle.
  const double seconds = double(std::distance(first, last.base())) / 48000;
  EXPECT_NEAR(seconds, 2.0, 0.05);
}
