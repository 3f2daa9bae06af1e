/*
 * Fetches one URL into a new file with libcurl, keeping each transfer's state in a Transfer that
 * libcurl's callbacks reach through their user pointer. on_header keeps the reason phrase of each
 * status line. on_body hands every body chunk to Transfer::body, and the first chunk runs
 * answer(): it checks the status and creates the file. on_progress polls the caller's interruption
 * check. download_file sets the options and runs the transfer. If no body ever arrived, it runs
 * answer() itself afterwards, then flushes the writer. Failures from the callbacks are checked
 * before libcurl's own error.
 */
#include "download/download_file.hpp"

#include "download/file_writer.hpp"
#include "platform/console.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>

namespace qbt::download {

namespace {

// Passed as CURLOPT_BUFFERSIZE. A full chunk of 65536 bytes is at least kWriteBufferBytes, so
// BufferedFileWriter::write sends it straight to the file instead of copying it into its buffer.
constexpr std::size_t kChunkBytes = 65536;
constexpr std::size_t kWriteBufferBytes = 8192;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;

// Decimal megabytes: 1,500,000 bytes prints as 1.5.
double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'000'000.0; }

// An empty view for codes not listed here makes answer() fall back to the phrase the server sent.
std::string_view canonical_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// Lets the unique_ptr in download_file free the easy handle on every return path.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::string url;
  std::filesystem::path dest;
  // The reason phrase of the last status line, for codes we have no name for.
  std::string reason;
  bool answered = false;  // the final response's status was checked, the file created
  std::optional<BufferedFileWriter> writer;
  std::optional<DownloadProgress> progress;
  // Set by a callback before it aborts. download_file reports it ahead of libcurl's result, whose
  // generic abort text would otherwise hide it.
  std::optional<std::string> failure;  // our own failure, which aborts the transfer
  // Set, and read by on_progress, only when options.interrupted is non-empty.
  const std::function<bool()>* interrupted = nullptr;

  // Runs once the final response's body begins (or ends, when it is empty):
  // the status decides, and only a success creates the destination.
  bool answer() {
    answered = true;
    // Stays 0 if no code can be read, and 0 fails the 2xx check below.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      std::string_view phrase = canonical_reason(code);
      if (phrase.empty()) phrase = reason;
      const std::string status = phrase.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, phrase);
      failure = fmt::format("HTTP {}: {}", status, url);
      return false;
    }
    // Stays -1 without a Content-Length. The progress then has no total and never emits a line.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    progress.emplace(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                 : std::nullopt);
    // The file is created only once the status is accepted, so an error response leaves no file
    // behind.
    auto created = BufferedFileWriter::create(dest, kWriteBufferBytes);
    if (!created) {
      failure = fmt::format("Failed to create {}: {}", dest.string(), created.error());
      return false;
    }
    writer.emplace(std::move(*created));
    return true;
  }

  bool body(const char* data, std::size_t size) {
    // From here on, writer and progress exist, because answer() returned true on the first chunk.
    if (!answered && !answer()) return false;
    if (auto w = writer->write(std::span(reinterpret_cast<const std::uint8_t*>(data), size)); !w) {
      failure = fmt::format("Write error: {}: {}", dest.string(), w.error());
      return false;
    }
    if (auto line = progress->advance(size)) platform::err_line(*line);
    return true;
  }
};

// libcurl documents the element size as always 1, so the element count alone is the byte count.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->body(data, size) ? size : 0;  // a short count makes libcurl abort
}

// Called for each header line, including the status line of every redirect hop. The reason is
// reset at each status line, so the last response's phrase is the one that stays.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": keep what follows the code, printable only.
    t->reason.clear();
    // For "HTTP/1.1 404 Not Found\r\n", code_start is 8 and phrase_start is 12. The loop keeps
    // "Not Found" and drops the \r and \n as control characters.
    const auto code_start = line.find(' ');
    const auto phrase_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (phrase_start != std::string_view::npos) {
      for (char c : line.substr(phrase_start + 1)) {
        if (c >= 0x20 && c != 0x7f) t->reason.push_back(c);
      }
    }
  }
  // Returning the full size tells libcurl the header was consumed.
  return size;
}

// libcurl calls this often while data moves, and about once a second while
// it waits (for a connection, or for data that does not come).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!(*t->interrupted)()) return 0;
  t->failure = std::string(kInterrupted);
  return 1;  // aborts the transfer
}

// curl_global_init must run once before any handle is created; call_once also covers concurrent
// first calls.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the file name goes into the log line: ".../resolve/main/model.safetensors" gives
// "model.safetensors".
std::string last_segment(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

std::string hub_base_url() {
  const char* endpoint = std::getenv("HF_ENDPOINT");
  // An empty HF_ENDPOINT counts as unset. Trailing slashes are stripped so that hub_file_url never
  // produces "//".
  std::string base = (endpoint != nullptr && *endpoint != '\0') ? endpoint : "https://huggingface.co";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string hub_file_url(std::string_view repo, std::string_view file) {
  return fmt::format("{}/{}/resolve/main/{}", hub_base_url(), repo, file);
}

std::optional<std::string> DownloadProgress::advance(std::uint64_t chunk_bytes) {
  downloaded_ += chunk_bytes;
  if (!total_ || *total_ == 0) return std::nullopt;
  // With a total of 2,000,000 and 1,234,567 bytes downloaded, permille is 617, giving "1.2 MB /
  // 2.0 MB (61.7%)". last_permille_ starts at 0, so no line appears before 1 per mille.
  const std::uint64_t permille = downloaded_ * 1000 / *total_;
  if (permille == last_permille_) return std::nullopt;
  last_permille_ = permille;
  return fmt::format("[quibbit] {:.1f} MB / {:.1f} MB ({:.1f}%)", megabytes(downloaded_), megabytes(*total_),
                     static_cast<double>(permille) / 10.0);
}

std::expected<void, std::string> download_file(const std::string& url, const std::filesystem::path& dest,
                                               const DownloadOptions& options) {
  platform::err("[quibbit] Downloading {}...", last_segment(url));
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("HTTP client error: the HTTP client could not be created"));

  Transfer t;
  t.curl = curl.get();
  t.url = url;
  t.dest = dest;
  // libcurl writes a detailed message here during setup and perform, so the buffer must live until
  // perform returns.
  char curl_error[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // Only the first failing setopt is recorded and later ones are skipped, so the single check
  // after setup covers every option.
  auto opt = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, value);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_ERRORBUFFER, curl_error);
  // Limits the first request and every redirect target to HTTP and HTTPS.
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // 0 means no overall time limit; stalls are caught by the low-speed pair below instead.
  opt(CURLOPT_TIMEOUT, 0L);
  opt(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  opt(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  opt(CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  // The progress callback runs only when CURLOPT_NOPROGRESS is 0, so it is switched on only when
  // there is a check to poll.
  if (options.interrupted) {
    t.interrupted = &options.interrupted;
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    opt(CURLOPT_NOPROGRESS, 0L);
  }
  // libcurl, unlike the curl program, does not read CURL_CA_BUNDLE itself; a
  // mirror behind a private certificate authority needs it.
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0') opt(CURLOPT_CAINFO, ca);
  if (set != CURLE_OK) return std::unexpected(fmt::format("HTTP client error: {}", curl_easy_strerror(set)));

  const CURLcode rc = curl_easy_perform(c);
  if (t.failure) return std::unexpected(*t.failure);
  if (rc != CURLE_OK) {
    // Prefers the detailed message in the error buffer over the generic text for the code.
    const std::string text = curl_error[0] != '\0' ? std::string(curl_error) : curl_easy_strerror(rc);
    // Once the body has begun, a failure is one of reading it.
    if (t.answered) return std::unexpected(fmt::format("Read error: {}", text));
    return std::unexpected(fmt::format("Download failed: {}", text));
  }
  // An empty body never calls on_body, so the status is checked and the empty file created here.
  if (!t.answered && !t.answer()) return std::unexpected(*t.failure);
  // Needed because the writer's destructor drops any bytes still buffered.
  if (auto flushed = t.writer->flush(); !flushed) {
    return std::unexpected(fmt::format("Flush error: {}: {}", dest.string(), flushed.error()));
  }
  platform::err("[quibbit] Downloaded {:.1f} MB", megabytes(t.progress->downloaded()));
  return {};
}

}  // namespace qbt::download
