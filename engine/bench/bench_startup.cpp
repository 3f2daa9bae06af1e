// Start-up time and peak memory of `quibbit file` on synthetic stores of the
// four Whisper sizes, against the time one thread needs to read the store's
// tensor files from the page cache.
//
//   bench_startup [--runs N] [--store-root DIR] [--exe LABEL=PATH]... [SIZE]...
//
// SIZE is tiny, base, small or large-v3 (default: all four). Every --exe is a
// quibbit binary to measure (default: the one built with this bench), so an
// old and a new build can be compared side by side in one run; their runs
// are interleaved so that the machine's noise falls on both alike. Stores
// are written under --store-root and kept there (written again only when
// their manifest is missing); without it they go to a temporary directory
// that is removed at the end (large-v3 needs about 3 GB of disk).
//
// Start-up is the time from just before the child is spawned to the moment
// its "[quibbit] Running Whisper GPU encoder..." line arrives on the pipe:
// the engine prints that line right after initialisation, before it touches
// the recording. So it covers exec, the dynamic loader, reading the
// configuration and the WAV file, the manifest, all weights, both decoders
// and the encoder pipeline. The median over the runs is printed.
// Peak RSS is wait4's ru_maxrss of the child: the whole `file` run, encode
// and decode included; the largest over the runs is printed. User and system
// CPU seconds of the child are medians as well, and so are the encode and
// decode times the run itself reports (so that a faster start does not hide
// a slower pass).
// The read time is one thread read(2)-ing every tensor file listed in the
// manifest into one reused buffer, after a first pass that warms the page
// cache; the median of the runs.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/model_store.hpp"
#include "weights/manifest.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Size {
  const char* name;
  uint64_t d_model, n_heads, n_layers, d_ff, n_mels, vocab;
};

constexpr Size kSizes[] = {
    {"tiny", 384, 6, 4, 1536, 80, 51865},
    {"base", 512, 8, 6, 2048, 80, 51865},
    {"small", 768, 12, 12, 3072, 80, 51865},
    {"large-v3", 1280, 20, 32, 5120, 128, 51866},
};

constexpr const char* kReadyLine = "[quibbit] Running Whisper GPU encoder...\n";

struct Run {
  double startup_ms = -1;
  double user_s = 0, sys_s = 0;
  uint64_t max_rss = 0;  // bytes
  double encode_ms = -1, decode_ms = -1;  // as the run reports them
  bool transcribed = false;
  std::string output;
};

// The number after `label` in the output, e.g. "[quibbit] GPU encode: " -> ms.
double reported_ms(const std::string& output, std::string_view label) {
  const auto at = output.find(label);
  if (at == std::string::npos) return -1;
  return std::atof(output.c_str() + at + label.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A home directory whose configuration names the store beside it.
std::optional<fs::path> prepare_home(const fs::path& home, const Size& size) {
  const fs::path store = home / "w/whisper-test";
  fs::create_directories(home / ".config/quibbit");
  qbt::fixtures::write_text_file(home / ".config/quibbit/config.toml",
                            "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
  if (fs::exists(store / "manifest.json")) return store;
  qbt::fixtures::StoreSpec spec;
  spec.model = std::string("whisper-") + size.name;
  spec.d_model = size.d_model;
  spec.n_heads = size.n_heads;
  spec.n_layers = size.n_layers;
  spec.n_decoder_layers = size.n_layers;
  spec.d_ff = size.d_ff;
  spec.n_mels = size.n_mels;
  spec.vocab_size = size.vocab;
  fmt::print(stderr, "writing the {} store to {} ...\n", size.name, store.string());
  auto written = qbt::fixtures::write_model_store(store, spec);
  if (!written) {
    fmt::print(stderr, "cannot write the store: {}\n", written.error());
    return std::nullopt;
  }
  return store;
}

struct ReadFigures {
  uint64_t bytes = 0;
  double ms = 0;
};

// One thread, read(2) into one buffer, every tensor file of the manifest.
std::optional<ReadFigures> read_store(const fs::path& store, int runs) {
  auto manifest = qbt::weights::load_manifest(store);
  if (!manifest) {
    fmt::print(stderr, "manifest: {}\n", manifest.error());
    return std::nullopt;
  }
  std::vector<char> buf(8 << 20);
  ReadFigures fig;
  std::vector<double> times;
  for (int pass = 0; pass <= runs; ++pass) {  // pass 0 warms the page cache
    uint64_t total = 0;
    const auto start = Clock::now();
    for (const auto& t : manifest->tensors) {
      const int fd = ::open((store / t.file).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<uint64_t>(n);
      ::close(fd);
    }
    if (pass > 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    fig.bytes = total;
  }
  fig.ms = median(times);
  return fig;
}

Run run_file(const std::string& exe, const fs::path& home, const std::string& wav) {
  Run run;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = exe, a1 = "file", a2 = wav;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    run.output = fmt::format("spawn failed: {}", std::strerror(rc));
    return run;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(chunk, static_cast<size_t>(n));
    if (run.startup_ms < 0 && run.output.find(kReadyLine) != std::string::npos)
      run.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  ::close(out_pipe[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.user_s = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  run.sys_s = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
  run.max_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  run.transcribed = run.output.find("[quibbit] Transcription: ") != std::string::npos;
  run.encode_ms = reported_ms(run.output, "[quibbit] GPU encode: ");
  run.decode_ms = reported_ms(run.output, "[quibbit] GPU decode: ");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::optional<fs::path> store_root;
  std::vector<std::pair<std::string, std::string>> exes;
  std::vector<const Size*> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--store-root" && i + 1 < argc) {
      store_root = fs::path(argv[++i]);
    } else if (a == "--exe" && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto eq = v.find('=');
      if (eq == std::string::npos)
        exes.emplace_back(v, v);
      else
        exes.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      const Size* found = nullptr;
      for (const Size& s : kSizes)
        if (a == s.name) found = &s;
      if (!found) {
        fmt::print(stderr,
                   "usage: bench_startup [--runs N] [--store-root DIR] [--exe LABEL=PATH]... "
                   "[tiny|base|small|large-v3]...\n");
        return 2;
      }
      sizes.push_back(found);
    }
  }
  if (exes.empty()) exes.emplace_back("quibbit", QBT_QUIBBIT_EXE);
  if (sizes.empty())
    for (const Size& s : kSizes) sizes.push_back(&s);
  const std::string wav = std::string(QBT_SHARED_DATA) + "/jfk_16k_mono_s16.wav";

  std::optional<qbt::fixtures::TempDir> tmp;
  if (!store_root) tmp.emplace("qbt-bench-startup");
  const fs::path root = store_root ? *store_root : tmp->path();

  fmt::print("goals: start-up <= 2 x read + 60 ms; peak RSS <= 1.15 x tensor bytes + 100 MB\n");
  fmt::print("{:<9} {:<10} {:>10} {:>9} {:>7} {:>11} {:>10} {:>10} {:>7} {:>7} {:>10} {:>10}  {}\n", "size", "build",
             "start-up", "read", "ratio", "tensor MB", "peak MB", "RSS/bytes", "user s", "sys s", "encode", "decode",
             "goals");
  for (const Size* size : sizes) {
    const fs::path home = root / size->name;
    auto store = prepare_home(home, *size);
    if (!store) return 1;
    auto read = read_store(*store, runs);
    if (!read) return 1;
    std::map<std::string, std::vector<Run>> results;
    for (int r = 0; r < runs; ++r)
      for (const auto& [label, exe] : exes) results[label].push_back(run_file(exe, home, wav));
    for (const auto& [label, exe] : exes) {
      const auto& rs = results[label];
      std::vector<double> startup, user, sys, encode, decode;
      uint64_t rss = 0;
      bool ok = true;
      for (const Run& r : rs) {
        startup.push_back(r.startup_ms);
        user.push_back(r.user_s);
        sys.push_back(r.sys_s);
        encode.push_back(r.encode_ms);
        decode.push_back(r.decode_ms);
        rss = std::max(rss, r.max_rss);
        ok = ok && r.transcribed && r.startup_ms >= 0;
      }
      if (!ok) fmt::print(stderr, "{} on {}: the run did not complete:\n{}\n", label, size->name, rs.back().output);
      const double s = median(startup);
      const double mb = 1e6;
      const bool startup_ok = s <= 2 * read->ms + 60;
      const bool rss_ok = static_cast<double>(rss) <= 1.15 * static_cast<double>(read->bytes) + 100 * mb;
      fmt::print(
          "{:<9} {:<10} {:>8.1f}ms {:>7.1f}ms {:>7.1f} {:>11.1f} {:>10.1f} {:>10.2f} {:>7.2f} {:>7.2f} {:>8.1f}ms "
          "{:>8.1f}ms  {}{}\n",
          size->name, label, s, read->ms, s / std::max(read->ms, 1e-3), read->bytes / mb, rss / mb,
          static_cast<double>(rss) / static_cast<double>(read->bytes), median(user), median(sys), median(encode),
          median(decode), startup_ok ? "start-up ok" : "START-UP OVER", rss_ok ? ", rss ok" : ", RSS OVER");
      std::fflush(stdout);
    }
  }
  return 0;
}
