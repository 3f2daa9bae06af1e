#pragma once
// Fetching one file from the model hub over HTTP(S), with the progress lines
// that the tray application turns into its progress bar.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qbt::download {

// The hub's base address: HF_ENDPOINT when set (the hub's own convention for
// mirrors), else https://huggingface.co; without a trailing "/".
std::string hub_base_url();
// "<base>/<repo>/resolve/main/<file>".
std::string hub_file_url(std::string_view repo, std::string_view file);

inline constexpr long kLowSpeedBytes = 1000;

// The failure text of a transfer (or a setup) stopped because it was asked
// to stop.
inline constexpr std::string_view kInterrupted = "Interrupted";

struct DownloadOptions {
  // A transfer that moves less than kLowSpeedBytes a second for this long
  // has stalled and fails: a hub that trickles a few bytes a second would
  // otherwise keep setup going for ever. There is no limit on the whole
  // transfer.
  std::chrono::seconds stall_limit{60};
  // Asked while the transfer runs: between chunks, and about once a second
  // while nothing arrives or a connection is being made. True stops the
  // transfer with the failure kInterrupted.
  std::function<bool()> interrupted;
};

// Counts the bytes of a body and says when a progress line is due: whenever
// the integer per-mille of a known, non-zero total changes.
class DownloadProgress {
 public:
  explicit DownloadProgress(std::optional<std::uint64_t> total) : total_(total) {}
  // Adds a chunk; returns the line to write, if one is due.
  std::optional<std::string> advance(std::uint64_t chunk_bytes);
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_permille_ = 0;
};

// Fetches `url` into `dest` (created afresh once the server has
// answered with a 2xx status), following redirects. Writes its lines to
// standard error. Returns the failure's text; a partly written destination
// stays behind, also when the transfer was interrupted.
std::expected<void, std::string> download_file(const std::string& url, const std::filesystem::path& dest,
                                               const DownloadOptions& options = {});

}  // namespace qbt::download
