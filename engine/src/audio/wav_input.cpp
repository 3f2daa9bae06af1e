/*
 * Opens a WAV file on a descriptor of its own and hands out its first channel as float samples at
 * the engine's rate. open checks the file through libsndfile: it must be a WAV, WAVEX or RF64
 * container holding integer PCM or float samples, with a positive channel count and rate. refill
 * reads one block of up to kBlockFrames frames as doubles and keeps channel 0. A 48 kHz block goes
 * through the streaming resampler, and any other rate is passed on as it is. read copies from that
 * ready buffer into the caller's span and calls refill whenever the buffer is used up.
 */
#include "audio/wav_input.hpp"

#include "platform/text_file.hpp"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbt::audio {
namespace {

// Frames per library read; block_ holds this many frames times the channel count as doubles.
constexpr sf_count_t kBlockFrames = 4096;

// Only the container bits count here; the sample encoding is checked on its own by
// is_plain_encoding.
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

// The descriptor is ours, not the library's: it outlives the handle on it.
struct WavReader::File {
  // Owned descriptor; -1 until open hands one over, so the destructor skips it.
  int fd = -1;
  SNDFILE* sf = nullptr;
  // The handle is closed before the descriptor it reads from. It was opened with SF_FALSE for
  // close_desc, so sf_close leaves the descriptor for the close that follows.
  ~File() {
    if (sf) sf_close(sf);
    if (fd >= 0) ::close(fd);
  }
};

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  // Every refusal names the file: "<path>: <why>".
  const auto refuse = [&path](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", path.string(), why));
  };
  // Held by unique_ptr so that every early refusal below closes whatever has been opened so far.
  auto file = std::make_unique<File>();
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    // A directory is one more thing that is not a recording.
    if (opened.error() == std::strerror(EISDIR)) return refuse("not a regular file");
    return refuse(opened.error());
  }
  // Ownership of the descriptor passes from the opened result to File, whose destructor now closes
  // it.
  file->fd = opened->fd.release();
  // Whatever flags the descriptor came with, reads from here on block rather than failing when no
  // data is ready.
  const int flags = ::fcntl(file->fd, F_GETFL);
  if (flags < 0 || ::fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return refuse(std::strerror(errno));

  SF_INFO info{};
  file->sf = sf_open_fd(file->fd, SFM_READ, &info, SF_FALSE);
  // With no handle to ask, sf_strerror(nullptr) gives the library's text for the failed open.
  if (!file->sf) return refuse(sf_strerror(nullptr));
  if (!is_wav_container(info.format)) return refuse("not a WAV file");
  if (!is_plain_encoding(info.format))
    return refuse("unsupported WAV encoding: only integer PCM and 32-bit float are read");
  // A zero or negative channel count or rate would break the channel stride in refill and the
  // unsigned casts below.
  if (info.channels <= 0 || info.samplerate <= 0) return refuse("invalid WAV header");
  // A header with a zero or negative frame count is taken as 0 frames.
  return WavReader(std::move(file), static_cast<uint32_t>(info.samplerate), static_cast<std::size_t>(info.channels),
                   info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0);
}

WavReader::WavReader(std::unique_ptr<File> file, uint32_t rate, std::size_t channels, std::size_t frames)
    : file_(std::move(file)), sample_rate_(rate), channels_(channels), frames_(frames) {}
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

std::size_t WavReader::engine_sample_count() const {
  // A 16 kHz file gives one engine sample per frame. A 48 kHz file gives resampled_count(frames_).
  // Any other rate returns the raw frame count, which callers only use after rate_supported.
  return sample_rate_ == 48000 ? resampled_count(frames_) : frames_;
}

bool WavReader::refill() {
  ready_.clear();
  ready_at_ = 0;
  // A pass that leaves ready_ empty reads another block. The loop ends only with samples ready or
  // with the end of the file.
  while (ready_.empty() && !ended_) {
    // libsndfile scales integer PCM into [-1, 1) by 2^(bits-1) when it reads
    // doubles, and gives float samples unchanged.
    block_.resize(static_cast<std::size_t>(kBlockFrames) * channels_);
    // Frames are interleaved, so channel 0 of frame i sits at i * channels_. For stereo, frames 0,
    // 1, 2 give block_[0], [2], [4].
    const sf_count_t frames = sf_readf_double(file_->sf, block_.data(), kBlockFrames);
    first_channel_.clear();
    for (sf_count_t i = 0; i < frames; ++i)
      first_channel_.push_back(static_cast<float>(block_[static_cast<std::size_t>(i) * channels_]));
    // A count of zero or less, at the end or on a read error, ends the stream for good: ended_ is
    // never cleared.
    if (frames <= 0) ended_ = true;
    if (sample_rate_ == 48000) {
      resampler_.push(first_channel_, ready_);
      // The resampler's held-back tail is flushed once, on the pass that sees the end.
      if (ended_) resampler_.finish(ready_);
    } else {
      // Swapping hands the block over without a copy; first_channel_ gets ready_'s cleared storage
      // back.
      ready_.swap(first_channel_);
    }
  }
  return !ready_.empty();
}

std::size_t WavReader::read(std::span<float> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // An empty ready buffer is refilled. false means the file is exhausted, so this and every
    // later call return what was filled, down to 0.
    if (ready_at_ == ready_.size() && !refill()) break;
    const std::size_t n = std::min(out.size() - filled, ready_.size() - ready_at_);
    std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(ready_at_), n, out.begin() + static_cast<std::ptrdiff_t>(filled));
    ready_at_ += n;
    filled += n;
  }
  return filled;
}

}  // namespace qbt::audio
