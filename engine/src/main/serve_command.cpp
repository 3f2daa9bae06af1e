// `quibbit serve`: one engine kept in memory, WAV paths in on standard input,
// one JSON answer per path on standard output, diagnostics on standard error.
#include <cstdio>
#include "main/serve_command.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <unistd.h>

#include "audio/wav_input.hpp"
#include "engine/engine.hpp"
#include "main/handlers.hpp"
#include "main/pid_file.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/sigpipe.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace qbt::cli {
namespace {

// Lines of a descriptor, read in blocks. A last line without its newline is
// still a line; "\r\n" needs no care, as requests are trimmed. A line longer
// than `max_line` is never held whole: the rest of it is read and dropped,
// and it comes out as `too_long`.
class LineReader {
 public:
  enum class Status { line, too_long, end, error };

  LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

  Status next(std::string& line) {
    for (;;) {
      if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        const bool too_long = dropping_ || nl > max_line_;
        if (!too_long) line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        dropping_ = false;
        return too_long ? Status::too_long : Status::line;
      }
      if (buffer_.size() > max_line_) {
        dropping_ = true;
        buffer_.clear();
      }
      scanned_ = buffer_.size();
      char block[65536];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::error;
      }
      if (n == 0) {
        if (dropping_) {
          dropping_ = false;
          buffer_.clear();
          scanned_ = 0;
          return Status::too_long;
        }
        if (buffer_.empty()) return Status::end;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line.size() > max_line_ ? Status::too_long : Status::line;
      }
      buffer_.append(block, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool dropping_ = false;  // inside a line that is too long
};

// Removes the PID file only while it names this process: after an interrupt
// another server may have started and written its own.
void remove_own_pid_file(const std::filesystem::path& pid_path) {
  if (read_pid_file(pid_path) == ::getpid()) remove_pid_file(pid_path);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// One request: the answer line, with the timing or error line on standard
// error for a transcription.
std::string answer(engine::EngineState& engine, std::string_view request) {
  // A NUL would cut the path short at the system call and open another file.
  std::error_code ec;
  const std::filesystem::path path{std::string(request)};
  if (request.find('\0') != std::string_view::npos || !std::filesystem::exists(path, ec) || ec)
    return error_answer(fmt::format("file not found: {}", request));

  auto wav = audio::WavReader::open(path);
  if (!wav) return error_answer(fmt::format("WAV open failed: {}", wav.error()));
  if (!wav->rate_supported()) return error_answer(fmt::format("unsupported sample rate: {}", wav->sample_rate()));

  // The file is read as the engine goes through it: the total includes the
  // reading.
  const auto start = std::chrono::steady_clock::now();
  auto result = engine::transcribe_recording(
      engine, [&](std::span<float> window) { return wav->read(window); }, /*honour_cpu_switch=*/false);
  const double total_ms = elapsed_ms(start);
  if (!result) {
    const std::string text = result.error().display();
    platform::err("[serve] error: {} total={:.1f}ms", text, total_ms);
    return error_answer(text);
  }
  platform::err("[serve] encode={:.1f}ms decode={:.1f}ms total={:.1f}ms", result->encoder_ms, result->decode_ms,
                total_ms);
  return success_answer(result->decode_ms, result->encoder_ms, result->text);
}

std::string json_object(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += json_string(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string json_string(std::string_view text) {
  const std::string valid =
      platform::is_valid_utf8(text) ? std::string(text) : platform::utf16_to_utf8(platform::utf8_to_utf16(text));
  std::string out = "\"";
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string success_answer(double decode_ms, double encoder_ms, std::string_view text) {
  return json_object({{"decode_ms", json_number(decode_ms)},
                      {"encoder_ms", json_number(encoder_ms)},
                      {"text", json_string(text)}});
}

std::string error_answer(std::string_view error) { return json_object({{"error", json_string(error)}}); }

void serve_stop_handler(std::atomic<bool>& running, const std::filesystem::path& pid_path) {
  running.store(false, std::memory_order_release);
  remove_own_pid_file(pid_path);
}

// Engine start-up writes a line or two to standard output (the GPU decoder's
// "initialized"); a client reads every line there as an answer, so they go
// to standard error for the time of the start-up.
std::optional<engine::EngineState> init_engine_quietly() {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    return engine::init_engine();
  }
  auto engine = engine::init_engine();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return engine;
}

int serve_command_with(const std::filesystem::path& pid_path) {
  // A client that goes away leaves our output (and often our error output)
  // a broken pipe; writing there must fail, not end the process by SIGPIPE
  // before the PID file is gone.
  platform::SigpipeBlock no_sigpipe;
  auto engine = init_engine_quietly();
  if (!engine) return 0;

  // The check and the write are one step: of servers reaching this point at
  // the same moment, exactly one goes on. A file naming this very process is
  // stale (its id was reused), and so is one naming a process that is not a
  // server of ours. What this user left at the path is replaced; a failure
  // to write the file is not reported.
  auto claim = PidFileClaim::claim(
      pid_path, [](pid_t pid) { return is_this_program(pid, {"serve"}); }, /*replace_odd_file=*/true);
  if (const auto other = claim.running()) {
    platform::err("[serve] error: another server is already running (PID {})", *other);
    return 1;
  }

  std::atomic<bool> running{true};
  // Failing to install leaves SIGINT's default action, which ends the server.
  auto interrupt = platform::InterruptHandler::install(
      [&running, path = pid_path] { serve_stop_handler(running, path); });
  platform::err_line("[serve] ready");

  // No path is longer than PATH_MAX - 1 bytes, so no longer request can
  // name a file.
  LineReader input(STDIN_FILENO, PATH_MAX - 1);
  std::string line;
  for (;;) {
    const auto status = input.next(line);
    if (status == LineReader::Status::end) break;
    // An interrupt takes effect at the next line, which goes unanswered.
    if (!running.load(std::memory_order_acquire)) break;
    if (status == LineReader::Status::error) break;
    std::string reply;
    if (status == LineReader::Status::too_long) {
      reply = error_answer("request too long");
    } else if (!platform::is_valid_utf8(line)) {
      reply = error_answer("request is not valid UTF-8");
    } else {
      const std::string_view request = platform::trim_unicode_space(line);
      if (request.empty()) continue;
      reply = answer(*engine, request);
    }
    // A client that has closed our output cannot be answered any more: that
    // ends the server as the end of its input would.
    reply += '\n';
    if (!platform::write_all(STDOUT_FILENO, reply)) break;
  }

  if (interrupt) interrupt->reset();  // its thread ends before the file goes
  claim.remove();
  platform::err_line("[serve] shutdown");
  return 0;
}

int serve_command() { return serve_command_with(kServePidFile); }

}  // namespace qbt::cli
