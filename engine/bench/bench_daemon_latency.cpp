// Push-to-talk latency: from the hotkey's release to the last character
// arriving in the focused window, for a 5-second utterance, on tiny- and
// base-sized synthetic stores. Everything is real but the desktop: `quibbit
// run` on Xvfb with a focused test window and a PulseAudio virtual microphone.
// The release is an XTest key event; the daemon's lines are time-stamped as
// they arrive through a pipe; the window's text file is watched for its last
// change.
//
//   bench_daemon_latency [ROUNDS]      (default 3; the median is reported)
//
// Parts: "tail+capture" is release to the processing line (the fixed 150 ms
// pause, stopping capture, draining, resampling); encode and decode are the
// engine's own figures; "other" is the rest of the transcription; "typing"
// is the timing line to the last character.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qbt::fixtures::wait_until;

constexpr unsigned kRightSuper = 134;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The daemon's standard error, line by line with the time each arrived.
class LineClock {
 public:
  explicit LineClock(int fd) : fd_(fd), reader_([this] { read_loop(); }) {}
  ~LineClock() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // The first line containing `text` after line number `from`: its index,
  // text and arrival time.
  std::optional<std::tuple<std::size_t, std::string, Clock::time_point>> find(const std::string& text,
                                                                             std::size_t from) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].first.find(text) != std::string::npos) return std::tuple{i, lines_[i].first, lines_[i].second};
    return std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : lines_) text += l.first + "\n";
    return text;
  }

 private:
  void read_loop() {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const auto now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines_.emplace_back(pending.substr(0, nl), now);
        pending.erase(0, nl + 1);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::thread reader_;
};

// The time the window's text last grew, watched until stopped.
class GrowthWatch {
 public:
  explicit GrowthWatch(const qbt::fixtures::TestWindow& window) : window_(window), watcher_([this] { loop(); }) {}
  ~GrowthWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  Clock::time_point last_growth() const { return last_; }

 private:
  void loop() {
    std::size_t size = window_.text().size();
    while (!stop_) {
      if (const std::size_t now = window_.text().size(); now != size) {
        last_ = Clock::now();
        size = now;
      }
      std::this_thread::sleep_for(200us);
    }
  }
  const qbt::fixtures::TestWindow& window_;
  std::atomic<bool> stop_{false};
  Clock::time_point last_{};
  std::thread watcher_;
};

struct Round {
  double total, tail, encode, decode, other, typing;
  std::size_t characters;
};

struct Size {
  const char* name;
  qbt::fixtures::StoreSpec spec;
};

std::string file_text(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

std::size_t code_points(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::optional<std::vector<Round>> run_size(const Size& size, int rounds) {
  qbt::fixtures::TempDir home("qbt-bench-home");
  fs::create_directories(home / ".config/quibbit");
  qbt::fixtures::write_text_file(home / ".config/quibbit/config.toml",
                            "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"bench\"\nlanguage = \"en\"\n");
  if (auto w = qbt::fixtures::write_model_store(home / "w/whisper-bench", size.spec); !w) {
    fmt::print(stderr, "store: {}\n", w.error());
    return std::nullopt;
  }
  const fs::path clip = home / "speech.wav";
  if (qbt::fixtures::run_program({"sox", std::string(QBT_SHARED_DATA) + "/jfk_48k_stereo_s16.wav", clip.string(),
                                  "trim", "0", "5"})
          .status != 0)
    return std::nullopt;

  auto x = qbt::fixtures::Xvfb::start();
  if (!x) return fmt::print(stderr, "{}\n", x.error()), std::nullopt;
  auto window = qbt::fixtures::TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  if (!window) return fmt::print(stderr, "{}\n", window.error()), std::nullopt;
  auto mic = qbt::fixtures::VirtualMicrophone::start();
  if (!mic) return fmt::print(stderr, "{}\n", mic.error()), std::nullopt;

  // Standard error through a FIFO, so each line is stamped as it is written.
  const fs::path fifo = home / "stderr.fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return std::nullopt;
  const int read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  LineClock lines(read_fd);

  qbt::fixtures::SpawnOptions options;
  options.env = mic->client_env();
  options.env["DISPLAY"] = x->display();
  options.env["HOME"] = home.path().string();
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["QBT_CPU_DECODER"] = std::nullopt;
  options.stdout_path = (home / "stdout").string();
  options.stderr_path = fifo.string();
  auto daemon = qbt::fixtures::ChildProcess::spawn({QBT_QUIBBIT_EXE, "run"}, options);
  if (!daemon) return std::nullopt;
  if (!wait_until([&] { return file_text(home / "stdout").find("Ctrl+C to quit.") != std::string::npos; }, 300s)) {
    fmt::print(stderr, "daemon not ready:\n{}\n", lines.all());
    return std::nullopt;
  }

  Display* dpy = XOpenDisplay(x->display().c_str());
  if (!dpy) return std::nullopt;
  // A clipboard text no transcription gives: its replacement marks the copy.
  const std::string sentinel = "bench sentinel";
  qbt::fixtures::write_text_file(home / "sentinel", sentinel);
  const qbt::fixtures::SpawnOptions on_display{.env = {{"DISPLAY", x->display()}}};
  auto clipboard = [&]() -> std::optional<std::string> {
    auto c = qbt::fixtures::run_program({"xclip", "-selection", "clipboard", "-o"}, on_display);
    if (c.status != 0) return std::nullopt;
    return c.out;
  };
  std::vector<Round> results;
  for (int r = 0; r < rounds; ++r) {
    qbt::fixtures::run_program({"xclip", "-selection", "clipboard", (home / "sentinel").string()}, on_display);
    if (!wait_until([&] { return clipboard() == sentinel; })) break;
    const std::size_t before = lines.count();
    XTestFakeKeyEvent(dpy, kRightSuper, True, 0);
    XSync(dpy, False);
    if (!wait_until([&] { return lines.find("[quibbit] Recording...", before).has_value(); }, 30s)) break;
    auto player = mic->play(clip);
    if (!player || !player->wait_for(60s)) break;

    GrowthWatch watch(*window);
    XTestFakeKeyEvent(dpy, kRightSuper, False, 0);
    XSync(dpy, False);
    const auto released = Clock::now();

    std::optional<std::tuple<std::size_t, std::string, Clock::time_point>> timing;
    if (!wait_until([&] { return (timing = lines.find("encode=", before)).has_value(); }, 600s)) break;
    auto processing = lines.find("[quibbit] Processing", before);
    // The clipboard is written after the last character has been sent.
    std::optional<std::string> copied;
    wait_until([&] { return (copied = clipboard()) && *copied != sentinel; }, 60s);
    std::this_thread::sleep_for(300ms);  // events still in flight reach the window
    watch.stop();

    std::smatch m;
    const std::string timing_line = std::get<1>(*timing);
    if (!processing || !std::regex_search(timing_line, m, std::regex(R"(encode=(\d+)ms .* decode=(\d+)ms)")))
      break;
    Round round{};
    round.encode = std::stod(m[1]);
    round.decode = std::stod(m[2]);
    round.tail = ms_between(released, std::get<2>(*processing));
    const double transcription = ms_between(std::get<2>(*processing), std::get<2>(*timing));
    round.other = transcription - round.encode - round.decode;
    round.typing = ms_between(std::get<2>(*timing), watch.last_growth());
    round.total = ms_between(released, watch.last_growth());
    round.characters = copied ? code_points(*copied) : 0;
    results.push_back(round);
  }
  XCloseDisplay(dpy);
  if (results.size() != static_cast<std::size_t>(rounds)) {
    fmt::print(stderr, "a round failed; daemon stderr:\n{}\n", lines.all());
    return std::nullopt;
  }
  return results;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  qbt::fixtures::StoreSpec tiny;  // the defaults are whisper-tiny's dimensions
  qbt::fixtures::StoreSpec base;
  base.d_model = 512;
  base.n_heads = 8;
  base.n_layers = 6;
  base.d_ff = 2048;
  base.n_decoder_layers = 6;
  // A seed whose weights decode this speech to a mix of scripts.
  tiny.seed = base.seed = 3;

  fmt::print("release to last character typed, 5 s utterance, median of {} (ms)\n", rounds);
  fmt::print("{:<6} {:>8} {:>13} {:>8} {:>8} {:>7} {:>8} {:>6}\n", "store", "total", "tail+capture", "encode",
             "decode", "other", "typing", "chars");
  int status = 0;
  for (const Size& size : {Size{"tiny", tiny}, Size{"base", base}}) {
    auto results = run_size(size, rounds);
    if (!results) {
      fmt::print("{:<6} failed\n", size.name);
      status = 1;
      continue;
    }
    auto pick = [&](auto field) {
      std::vector<double> v;
      for (const Round& r : *results) v.push_back(field(r));
      return median(v);
    };
    fmt::print("{:<6} {:>8.0f} {:>13.0f} {:>8.0f} {:>8.0f} {:>7.0f} {:>8.0f} {:>6.0f}\n", size.name,
               pick([](const Round& r) { return r.total; }), pick([](const Round& r) { return r.tail; }),
               pick([](const Round& r) { return r.encode; }), pick([](const Round& r) { return r.decode; }),
               pick([](const Round& r) { return r.other; }), pick([](const Round& r) { return r.typing; }),
               pick([](const Round& r) { return static_cast<double>(r.characters); }));
  }
  return status;
}
