// `quibbit file` end to end on synthetic stores: the lines it prints, the
// rates it takes and refuses, the decoder fallback lines of engine start-up,
// and the clipboard afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

#include "engine/engine.hpp"
#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"
#include "fixtures/process.hpp"

namespace {

using qbt::fixtures::run_program;
using qbt::fixtures::StoreSpec;
using qbt::fixtures::TempDir;

const std::string kData = QBT_SHARED_DATA;

// A home directory whose configuration names a store written from `spec`.
struct Home {
  TempDir dir{"qbt-file"};
  explicit Home(const StoreSpec& spec, bool write_store = true) {
    std::filesystem::create_directories(dir / ".config/quibbit");
    qbt::fixtures::write_text_file(dir / ".config/quibbit/config.toml",
                              "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
    if (write_store) {
      auto written = qbt::fixtures::write_model_store(dir / "w/whisper-test", spec);
      EXPECT_TRUE(written) << written.error();
    }
  }
  qbt::fixtures::RunResult file(const std::string& wav, std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = dir.path().string();
    if (!env.count("DISPLAY")) env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    return run_program({QBT_QUIBBIT_EXE, "file", wav}, {.env = env}, qbt::fixtures::kLongRun);
  }
};

std::string write_sine_wav(const TempDir& dir, const std::string& name, int rate) {
  const std::string path = (dir / name).string();
  auto r = qbt::fixtures::run_program({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "synth",
                                  "0.5", "sine", "440"});
  EXPECT_EQ(r.status, 0);
  return path;
}

TEST(FileCommand, TranscribesA16kHzRecordingWithItsLines) {
  Home home(StoreSpec::small());
  auto r = home.file(kData + "/jfk_16k_mono_s16.wav");
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_NE(r.out.find("[quibbit] Audio: 176000 samples (11.0s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[quibbit] Running Whisper GPU encoder...\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[quibbit\] GPU encode: \d+\.\d\dms \(t_enc=1500/1500\)\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[quibbit\] GPU decode: \d+\.\d\dms\n)"))) << r.out;
  EXPECT_NE(r.out.find("[quibbit] Transcription: "), std::string::npos);

  // QBT_CPU_DECODER, even empty, sends the file command to the CPU decoder.
  auto cpu = home.file(kData + "/jfk_16k_mono_s16.wav", {{"QBT_CPU_DECODER", std::optional<std::string>("")}});
  EXPECT_TRUE(std::regex_search(cpu.out, std::regex(R"(\[quibbit\] CPU decode: \d+\.\d\dms\n)"))) << cpu.out;
}

TEST(FileCommand, A48kHzStereoFileIsTheLeftChannelDecimated) {
  Home home(StoreSpec::small());
  auto r = home.file(kData + "/jfk_48k_stereo_s16.wav");
  // 528,000 frames at 48 kHz decimate to 175,979 samples.
  EXPECT_NE(r.out.find("[quibbit] Audio: 175979 samples (11.0s)\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("[quibbit] Transcription: "), std::string::npos);
}

TEST(FileCommand, RefusalsComeBeforeTheEngineStarts) {
  Home home(StoreSpec::small(), /*write_store=*/false);
  TempDir tmp;
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {write_sine_wav(tmp, "a.wav", 44100), "[quibbit] Unsupported sample rate: 44100. Only 16kHz and 48kHz supported.\n"},
      {(tmp / "missing.wav").string(), "[quibbit] File not found: " + (tmp / "missing.wav").string() + "\n"},
      {tmp.path().string(), "[quibbit] Failed to open WAV: " + tmp.path().string() + ": not a regular file\n"},
  };
  qbt::fixtures::write_text_file(tmp / "text.wav", "this is not a wav file");
  for (const auto& c : cases) {
    auto r = home.file(c.path);
    EXPECT_EQ(r.exit_code(), 0) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.path << ": " << r.err;
    EXPECT_EQ(r.err.find("Failed to load Whisper weights"), std::string::npos) << "engine started for " << c.path;
  }
  auto r = home.file((tmp / "text.wav").string());
  EXPECT_EQ(r.err.rfind("[quibbit] Failed to open WAV: " + (tmp / "text.wav").string() + ": ", 0), 0u) << r.err;
}

// Opening a FIFO for reading waits for a writer that never comes; a device
// never ends. Neither is a recording.
TEST(FileCommand, AFifoOrADeviceIsRefusedAtOnce) {
  Home home(StoreSpec::small(), /*write_store=*/false);
  TempDir tmp;
  const std::filesystem::path fifo = tmp / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp / "zero.wav");
  for (const auto& path : {fifo, tmp / "zero.wav"}) {
    auto child = qbt::fixtures::ChildProcess::spawn(
        {QBT_QUIBBIT_EXE, "file", path.string()},
        {.env = {{"HOME", home.dir.path().string()}}, .stderr_path = path.string() + ".err"});
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status) << path << " still open after 20 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::ifstream in(path.string() + ".err");
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "[quibbit] Failed to open WAV: " + path.string() + ": not a regular file\n");
  }
}

// Without a decoder that can run, nothing was transcribed: the command says
// so, and prints and copies no text.
TEST(FileCommand, EngineStartUpLinesForEachFallback) {
  auto x = qbt::fixtures::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  TempDir tmp;
  const std::string wav = write_sine_wav(tmp, "s.wav", 16000);
  const std::string no_decoder = "[quibbit] Inference failed: Decoder error: no decoder available (ggml.bin not found)\n";
  struct Case {
    const char* what;
    std::function<void(StoreSpec&)> change;
    bool write_store;
    std::vector<std::string> err_lines;
  };
  const Case cases[] = {
      {"no store", {}, false,
       {"[quibbit] Failed to load Whisper weights: ", "[quibbit] Run 'quibbit setup' to download model weights.\n"}},
      {"encoder only", [](StoreSpec& s) { s.decoder = false; }, true,
       {"[quibbit] No decoder weights in manifest, using subprocess decoder\n",
        "[whisper] Decoder unavailable: Inference error: ggml.bin not found\n", no_decoder}},
      {"no vocabulary", [](StoreSpec& s) { s.vocab = qbt::fixtures::Vocab::none; }, true,
       {"[quibbit] vocab.json not found (", "[whisper] Decoder unavailable: ", no_decoder}},
      {"broken decoder weights", [](StoreSpec& s) { s.damage["decoder.ln.bias"] = qbt::fixtures::Damage::short_file; },
       true, {"[quibbit] Warning: failed to load decoder weights (", no_decoder}},
  };
  for (const auto& c : cases) {
    StoreSpec spec = StoreSpec::small();
    if (c.change) c.change(spec);
    Home home(spec, c.write_store);
    auto r = home.file(wav, {{"PATH", std::optional<std::string>("/usr/bin:/bin")},
                             {"DISPLAY", std::optional<std::string>(x->display())}});
    EXPECT_EQ(r.exit_code(), 0) << c.what;
    for (const auto& line : c.err_lines) EXPECT_NE(r.err.find(line), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.find("Transcription"), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find("decode:"), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find("Running Whisper") != std::string::npos, c.write_store) << c.what;
  }
  const bool copied = qbt::fixtures::wait_until(
      [&] {
        return qbt::fixtures::run_program({"xclip", "-selection", "clipboard", "-o"},
                                          qbt::fixtures::SpawnOptions{.env = {{"DISPLAY", x->display()}}})
                   .status == 0;
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(copied) << "something was copied although nothing was transcribed";
}

// The external decoder reads its encoder output from a file in the shared
// /tmp. Only a pass that wrote it (QBT_LEGACY_IPC) may start the program:
// otherwise the file holds an earlier recording, or nothing.
TEST(FileCommand, TheExternalDecoderRunsOnlyOnTheOutputOfThisPass) {
  StoreSpec spec = StoreSpec::small();
  spec.decoder = false;
  Home home(spec);
  qbt::fixtures::write_text_file(home.dir / "w/whisper-test/ggml.bin", "model");
  TempDir tmp;
  const std::string wav = write_sine_wav(tmp, "s.wav", 16000);
  std::filesystem::create_directories(tmp / "bin");
  const std::filesystem::path program = tmp / "bin/whisper-cpp", args = tmp / "args";
  qbt::fixtures::write_text_file(program, "#!/bin/sh\necho \"$@\" > '" + args.string() +
                                              "'\necho \"  yesterday's dictation\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string path = (tmp / "bin").string() + ":/usr/bin:/bin";

  struct Case {
    std::optional<std::string> legacy_ipc;
    bool started;
    std::string line;  // on standard output when started, else on standard error
  };
  const Case cases[] = {
      {std::nullopt, false,
       "[quibbit] Inference failed: Decoder error: no decoder available (encoder output for whisper-cpp not "
       "written: QBT_LEGACY_IPC is not set)\n"},
      {"", true, "[quibbit] Transcription: yesterday's dictation\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started ? "switch set" : "switch unset");
    std::filesystem::remove(args);
    auto r = home.file(wav, {{"PATH", path}, {"QBT_LEGACY_IPC", c.legacy_ipc}});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(std::filesystem::exists(args), c.started);
    if (c.started) {
      std::ifstream in(args);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                "--model " + (home.dir / "w/whisper-test/ggml.bin").string() +
                    " --encoder-file /tmp/whisper_enc.bin --language en --no-timestamps --output-format text\n");
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
    } else {
      EXPECT_NE(r.err.find("[whisper] Decoder unavailable: Inference error: encoder output for whisper-cpp not "
                           "written: QBT_LEGACY_IPC is not set\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Transcription"), std::string::npos) << r.out;
    }
  }
}

// sox INPUTS... OUTPUT EFFECTS...; returns OUTPUT.
std::string sox(const std::vector<std::string>& inputs, const std::filesystem::path& output,
                const std::vector<std::string>& effects = {}) {
  std::vector<std::string> argv = {"sox"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  argv.push_back(output.string());
  argv.insert(argv.end(), effects.begin(), effects.end());
  auto r = qbt::fixtures::run_program(argv, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << output;
  return output.string();
}

// Overwrites sample `index` of a mono 32-bit float WAV with a NaN, as a
// faulty recorder might write one.
void poke_nan(const std::string& path, size_t index) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << path;
  std::streamoff at = 12;  // after "RIFF", its size and "WAVE"
  for (;;) {
    char head[8];
    f.seekg(at);
    ASSERT_TRUE(f.read(head, 8)) << "no data chunk in " << path;
    uint32_t size;
    std::memcpy(&size, head + 4, 4);
    if (std::string_view(head, 4) == "data") {
      ASSERT_LT(index * 4, size);
      const uint32_t nan = 0x7fc00000;
      f.seekp(at + 8 + static_cast<std::streamoff>(index * 4));
      f.write(reinterpret_cast<const char*>(&nan), 4);
      ASSERT_TRUE(f.flush());
      return;
    }
    at += 8 + size + (size & 1);
  }
}

std::string transcription_of(const qbt::fixtures::RunResult& r) {
  const std::string tag = "[quibbit] Transcription: ";
  const auto at = r.out.find(tag);
  if (at == std::string::npos) return "(none)";
  const auto start = at + tag.size();
  return r.out.substr(start, r.out.find('\n', start) - start);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WindowTexts, JoinedByOneSpaceLeavingOutWindowsWithoutWords) {
  using qbt::engine::join_window_texts;
  struct Case {
    std::vector<std::string> texts;
    const char* joined;
  };
  const Case cases[] = {
      {{" as the decoder gave it "}, " as the decoder gave it "},
      {{"(no speech detected)"}, "(no speech detected)"},
      {{"one ", " two", "three"}, "one two three"},
      {{"one", "", "  ", "(no speech detected)", "two"}, "one two"},
      {{"(no speech detected)", "two"}, "two"},
      {{"", "(no speech detected)"}, ""},
      {{"(no speech detected)", ""}, "(no speech detected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_window_texts(c.texts), c.joined) << ::testing::PrintToString(c.texts);
}

// A recording past 30 s is transcribed whole, window after window, each cut
// where the recording pauses: one encode and one decode each.
TEST(FileCommand, ALongRecordingIsCutIntoWindowsWhereItPauses) {
  Home home(StoreSpec::small());
  TempDir tmp;
  const std::vector<std::string> sine = {"-r", "16000", "-c", "1", "-n", "-b", "16"};
  auto tone = [&](const std::string& name, const std::string& samples) {
    return sox(sine, tmp / name, {"synth", samples, "sine", "440"});
  };
  auto silence = [&](const std::string& name, const std::string& samples) {
    return sox(sine, tmp / name, {"trim", "0", samples});
  };
  // A tone with a pause of 100 ms at 22 s and another at 44 s, 60 s in all.
  // The first window ends in the middle of the first pause (352,800), the
  // second, 30 s long from there, in the middle of the other (704,800).
  const std::string gap = silence("gap.wav", "1600s");
  const std::string paused = sox({tone("a.wav", "352000s"), gap, tone("b.wav", "350400s"), gap,
                                  tone("c.wav", "254400s")},
                                 tmp / "paused.wav");
  auto r = home.file(paused);
  ASSERT_NE(r.out.find("[quibbit] Audio: 960000 samples (60.0s)\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "[whisper] GPU decode: "), 3u) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[quibbit\] GPU encode: \d+\.\d\dms \(t_enc=1500/1500\)\n)")))
      << r.out;
  EXPECT_EQ(count_of(r.out, "[quibbit] Transcription: "), 1u) << r.out;
  const std::string whole = transcription_of(r);

  // The whole text is each window's text in order, joined by one space: the
  // windows cut apart with sox give the same texts one by one.
  std::vector<std::string> parts;
  for (const auto& trim : std::vector<std::vector<std::string>>{
           {"trim", "0s", "352800s"}, {"trim", "352800s", "352000s"}, {"trim", "704800s"}}) {
    auto piece = home.file(sox({paused}, tmp / "piece.wav", trim));
    ASSERT_EQ(count_of(piece.err, "[whisper] GPU decode: "), 1u) << piece.err;
    std::string text = transcription_of(piece);
    while (text.ends_with(' ')) text.pop_back();
    while (text.starts_with(' ')) text.erase(0, 1);
    if (!text.empty() && text != "(no speech detected)") parts.push_back(text);
  }
  ASSERT_FALSE(parts.empty());
  std::string joined = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) joined += " " + parts[i];
  EXPECT_EQ(whole, joined);
  EXPECT_EQ(whole.find("  "), std::string::npos);
}

// Windows of near silence in a long recording are left out (decoding them
// makes up words); a recording of one window is decoded, silent or not.
TEST(FileCommand, SilentWindowsOfALongRecordingAreLeftOut) {
  Home home(StoreSpec::small());
  TempDir tmp;
  const std::vector<std::string> sine = {"-r", "16000", "-c", "1", "-n", "-b", "16"};
  const std::string jfk48 = kData + "/jfk_48k_stereo_s16.wav";
  const std::string jfk16 = kData + "/jfk_16k_mono_s16.wav";
  const std::string nan_wav =
      sox({jfk16, jfk16, jfk16, jfk16, "-e", "floating-point", "-b", "32"}, tmp / "nan.wav");
  poke_nan(nan_wav, 200'000);
  struct Case {
    std::string wav;
    const char* audio_line;
    size_t decodes;
  };
  const Case cases[] = {
      {sox(sine, tmp / "exact.wav", {"synth", "480000s", "sine", "440"}), "480000 samples (30.0s)", 1},
      {sox(sine, tmp / "over.wav", {"synth", "480001s", "sine", "440"}), "480001 samples (30.0s)", 2},
      // The first window ends in the silence; the rest of it is left out.
      {sox(sine, tmp / "tail.wav", {"synth", "20", "sine", "440", "pad", "0", "20"}), "640000 samples (40.0s)", 1},
      {sox(sine, tmp / "lead.wav", {"synth", "10", "sine", "440", "pad", "35", "0"}), "720000 samples (45.0s)", 1},
      {sox(sine, tmp / "silent.wav", {"trim", "0", "40"}), "640000 samples (40.0s)", 0},
      // A quiet sentence (RMS 0.0014) amid silence: far below the threshold
      // averaged over its window, above it over its own 100 ms stretches.
      {sox(sine, tmp / "quiet.wav", {"synth", "3", "sine", "440", "vol", "0.002", "pad", "20", "20"}),
       "688000 samples (43.0s)", 1},
      // One NaN sample does not make its window (and its speech) silent.
      {nan_wav, "704000 samples (44.0s)", 2},
      {sox(sine, tmp / "short_silent.wav", {"trim", "0", "10"}), "160000 samples (10.0s)", 1},
      // Resampled as it is read: the count of the whole-file conversion.
      {sox({jfk48, jfk48, jfk48}, tmp / "three48.wav"), "527979 samples (33.0s)", 2},
  };
  for (const auto& c : cases) {
    auto r = home.file(c.wav);
    EXPECT_NE(r.out.find(std::string("[quibbit] Audio: ") + c.audio_line + "\n"), std::string::npos)
        << c.wav << "\n" << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "[whisper] GPU decode: "), c.decodes) << c.wav << "\n" << r.err;
    EXPECT_EQ(count_of(r.out, "[quibbit] Transcription: "), 1u) << c.wav << "\n" << r.out;
    if (c.decodes == 0) {
      EXPECT_NE(r.out.find("[quibbit] Transcription: (no speech detected)\n"), std::string::npos) << r.out;
    }
  }
}

TEST(FileCommand, TheTranscriptionIsOnTheClipboard) {
  auto x = qbt::fixtures::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  Home home(StoreSpec::small());
  auto r = home.file(kData + "/jfk_16k_mono_s16.wav", {{"DISPLAY", std::optional<std::string>(x->display())}});
  const auto at = r.out.find("[quibbit] Transcription: ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const auto start = at + std::string("[quibbit] Transcription: ").size();
  const std::string text = r.out.substr(start, r.out.find('\n', start) - start);
  std::string clip;
  qbt::fixtures::wait_until([&] {
    clip = qbt::fixtures::run_program({"xclip", "-selection", "clipboard", "-o"},
                                 qbt::fixtures::SpawnOptions{.env = {{"DISPLAY", x->display()}}})
               .out;
    return clip == text;
  });
  EXPECT_EQ(clip, text);
}

}  // namespace
