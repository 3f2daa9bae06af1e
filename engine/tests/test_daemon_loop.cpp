// `quibbit run` and `quibbit daemon` end to end on a virtual desktop: Xvfb
// with a focused test window, a PulseAudio server whose default source is a
// virtual microphone, a synthetic model store. The hotkey is held with XTest
// as a person would hold it, speech is played into the microphone, and the
// lines, the typed text and the clipboard are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"
#include "main/overlay.hpp"
#include "main/pid_file.hpp"
#include "open_gate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qbt::fixtures::ChildProcess;
using qbt::fixtures::TestWindow;
using qbt::fixtures::VirtualMicrophone;
using qbt::fixtures::wait_until;
using qbt::fixtures::Xvfb;

// The shared test data directory, where speech_clip finds the reference recording.
const std::string kData = QBT_SHARED_DATA;
// Engine start-up and warm-up, and a transcription, take seconds on a small
// store; under a loaded CI machine much longer.
constexpr auto kEngineTimeout = 120s;

// Reads the whole file. A missing file gives an empty string, so the polling helpers just see no
// output yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The home directory of every daemon here: a configuration naming a small
// synthetic store, written once for the whole suite.
class DaemonLoop : public testing::Test {
 protected:
  // Runs once for the suite. weights_dir "~/w" points at the store written inside this same home,
  // which start_engine uses as HOME unless a test passes its own.
  static void SetUpTestSuite() {
    home_ = new qbt::fixtures::TempDir("qbt-daemon-home");
    fs::create_directories(*home_ / ".config/quibbit");
    qbt::fixtures::write_text_file(*home_ / ".config/quibbit/config.toml",
                              "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
    // With this seed the weights decode speech to a mix of scripts (CJK and
    // Cyrillic among Latin), which typing must carry intact.
    qbt::fixtures::StoreSpec spec = qbt::fixtures::StoreSpec::small();
    spec.seed = 3;
    // The path w/whisper-test pairs weights_dir with whisper_model = "test" from the config above.
    auto written = qbt::fixtures::write_model_store(*home_ / "w/whisper-test", spec);
    ASSERT_TRUE(written) << written.error();
  }
  // Frees the shared home after the last test and clears the pointer.
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  // A running engine command whose output streams go to files.
  class Engine {
   public:
    // logs_ is declared before child_, so child_ is destroyed first while the log files still
    // exist.
    Engine(ChildProcess child, qbt::fixtures::TempDir logs)
        : logs_(std::move(logs)), child_(std::move(child)) {}
    // out and err reread their files on every call, so they show whatever the child has written so
    // far.
    std::string out() const { return read_file(logs_.path() / "out"); }
    std::string err() const { return read_file(logs_.path() / "err"); }
    // Polls stdout until text appears or the timeout passes, returning false on timeout. err_has
    // does the same for stderr.
    bool out_has(const std::string& text, std::chrono::milliseconds timeout = kEngineTimeout) const {
      return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
    }
    bool err_has(const std::string& text, std::chrono::milliseconds timeout = kEngineTimeout) const {
      return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
    }
    ChildProcess& process() { return child_; }
    // Both streams in one string, for failure messages.
    std::string dump() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

   private:
    qbt::fixtures::TempDir logs_;
    ChildProcess child_;
  };

  // A home of its own whose configuration holds `audio` and names the
  // suite's store.
  static qbt::fixtures::TempDir home_with_audio_config(const std::string& audio) {
    // Here weights_dir is the absolute path of the shared store, because "~" in this config would
    // refer to the new home, which holds no store.
    qbt::fixtures::TempDir home("qbt-daemon-home");
    fs::create_directories(home / ".config/quibbit");
    qbt::fixtures::write_text_file(home / ".config/quibbit/config.toml",
                              "[audio]\n" + audio + "\n[model]\nweights_dir = \"" + (*home_ / "w").string() +
                                  "\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
    return home;
  }

  // `quibbit stop` ends `daemon`, which says goodbye and takes its PID file away.
  static void stop_the_daemon(Engine& daemon) {
    // `stop` runs with the shared home and no extra environment. It must end within 20 s and name
    // the daemon's PID.
    auto stop = start_engine({"stop"}, {});
    ASSERT_TRUE(stop);
    ASSERT_TRUE(stop->process().wait_for(20s));
    EXPECT_EQ(stop->out(), fmt::format("[quibbit] Stopping daemon (PID {})\n", daemon.process().pid()));
    // After stop reports, the daemon itself must exit with status 0 within 10 s, with the shutdown
    // lines last on its stdout.
    const auto status = daemon.process().wait_for(10s);
    ASSERT_TRUE(status) << daemon.dump();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(daemon.out().ends_with("\n[quibbit] Shutting down...\n[quibbit] Goodbye.\n")) << daemon.dump();
    // A clean stop removes the PID file. The SIGKILL test below checks the opposite case.
    EXPECT_FALSE(fs::exists(qbt::cli::kDaemonPidFile));
  }

  static std::optional<Engine> start_engine(const std::vector<std::string>& args,
                                            qbt::fixtures::EnvChanges env,
                                            const fs::path& home = {}) {
    // Every engine gets a fresh log directory, so out() and err() hold only this run's output.
    auto logs = qbt::fixtures::TempDir::create("qbt-daemon-logs");
    if (!logs) return std::nullopt;
    qbt::fixtures::SpawnOptions options;
    options.env = std::move(env);
    // HOME defaults to the shared home. WAYLAND_DISPLAY and QBT_CPU_DECODER are given no value, so
    // settings from the host's environment cannot reach the engine.
    options.env["HOME"] = (home.empty() ? home_->path() : home).string();
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["QBT_CPU_DECODER"] = std::nullopt;
    options.stdout_path = (logs->path() / "out").string();
    options.stderr_path = (logs->path() / "err").string();
    // argv[0] is the built binary, followed by the subcommand and its arguments.
    std::vector<std::string> argv = {QBT_QUIBBIT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(argv, options);
    if (!child) return std::nullopt;
    // Returns nullopt when either the log directory or the spawn fails. Callers assert on that.
    return Engine(std::move(*child), std::move(*logs));
  }

  // Owned raw pointer, set in SetUpTestSuite and deleted in TearDownTestSuite, so all tests of the
  // suite share one store.
  static qbt::fixtures::TempDir* home_;
};
qbt::fixtures::TempDir* DaemonLoop::home_ = nullptr;

// The desktop a dictation needs: X server, focused window, microphone.
struct Desktop {
  // Starts the X server, then the window on it, then the microphone. The first failure returns its
  // message and drops whatever was already started.
  static std::expected<Desktop, std::string> start(int mic_rate = 48000) {
    auto x = Xvfb::start();
    if (!x) return std::unexpected(x.error());
    auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
    if (!window) return std::unexpected(window.error());
    auto mic = VirtualMicrophone::start(mic_rate);
    if (!mic) return std::unexpected(mic.error());
    return Desktop{std::move(*x), std::move(*window), std::move(*mic)};
  }
  // The microphone's PulseAudio client environment plus DISPLAY, handed to the engine so that both
  // capture and the hotkey go to this desktop.
  qbt::fixtures::EnvChanges env() const {
    auto e = mic.client_env();
    e["DISPLAY"] = x.display();
    return e;
  }
  // A nonzero xdotool status fails the test through ASSERT, which only returns from this helper,
  // so callers continue.
  void xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(qbt::fixtures::run_program(args, {.env = {{"DISPLAY", x.display()}}}).status, 0);
  }
  // What the clipboard holds; nothing while no one owns it.
  std::optional<std::string> clipboard() const {
    auto r = qbt::fixtures::run_program({"xclip", "-selection", "clipboard", "-o"},
                                        {.env = {{"DISPLAY", x.display()}}});
    // Any failure of xclip reads as nullopt, while an owned but empty clipboard gives "".
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // x is declared first, so it is built first and destroyed last, after the window and microphone
  // that depend on it.
  Xvfb x;
  TestWindow window;
  VirtualMicrophone mic;
};

// The first two seconds of the reference recording, as the microphone's
// stereo 48 kHz stream would carry them.
fs::path speech_clip(const fs::path& dir) {
  const fs::path clip = dir / "speech.wav";
  // Keeps seconds 0 to 2 in the source's 48 kHz stereo s16 format. A failed sox is only an EXPECT,
  // so the test goes on with whatever file is there.
  auto r = qbt::fixtures::run_program({"sox", kData + "/jfk_48k_stereo_s16.wav", clip.string(), "trim", "0", "2"});
  EXPECT_EQ(r.status, 0);
  return clip;
}

// The daemon's own "[quibbit]" lines from the first one containing `from`
// on, in order; the decoders' diagnostics in between are left out.
std::vector<std::string> lines_from(const std::string& text, const std::string& from) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    // started latches: once a line contains from, every later "[quibbit]" line is kept.
    started = started || line.find(from) != std::string::npos;
    if (started && line.starts_with("[quibbit]")) lines.push_back(line);
  }
  return lines;
}

TEST_F(DaemonLoop, DictationIsTypedIntoTheFocusedWindowAndCopied) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  // A snapshot of the keyboard mapping taken before the engine runs, compared at the end with the
  // mapping after typing.
  const auto keyboard_map = desktop->x.keyboard_map();
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  // The test waits for the last start-up line, then compares the whole stdout exactly, so no extra
  // line may appear in between.
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();
  EXPECT_EQ(engine->out(),
            "[quibbit] Starting (whisper-test)...\n"
            "[quibbit] Config: hotkey_code=54, sample_rate=48000, gpu_timeout=500ms\n"
            "[quibbit] GPU decoder initialized\n"
            "[quibbit] GPU warmup complete (encoder + decoder)\n"
            "[quibbit] Ready. Hold Right Command to record, release to transcribe.\n"
            "[quibbit] Ctrl+C to quit.\n");
  // A missing overlay script is only a warning on stderr, and start-up goes on.
  EXPECT_NE(engine->err().find("[quibbit] recording_overlay.py not found \u2014 overlay disabled\n"),
            std::string::npos)
      << engine->dump();

  auto tmp = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path clip = speech_clip(tmp->path());
  // The key is held rather than clicked: recording spans keydown to keyup, and the clip is played
  // in between.
  desktop->xdotool({"keydown", "134"});  // Right Super, the default hotkey
  ASSERT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();
  auto player = desktop->mic.play(clip);
  ASSERT_TRUE(player) << player.error();
  // The player must finish within 30 s before the key is released, so the whole 2 s clip lies
  // inside the recording.
  ASSERT_TRUE(player->wait_for(30s));
  desktop->xdotool({"keyup", "134"});
  // A stop that arrives while the recording is processed waits for it: the
  // text is still typed and copied.
  ASSERT_TRUE(engine->err_has("[quibbit] Processing ")) << engine->dump();
  // SIGTERM is sent only after "Processing" appears, so it arrives during transcription.
  ASSERT_EQ(kill(engine->process().pid(), SIGTERM), 0);
  const auto status = engine->process().wait_for(kEngineTimeout);
  ASSERT_TRUE(status) << engine->dump();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(engine->out().ends_with("\n[quibbit] Shutting down...\n[quibbit] Goodbye.\n")) << engine->dump();

  // From Recording on, stderr holds Audio, Processing and the timing line, in that order. Decoder
  // diagnostics are filtered out.
  const auto lines = lines_from(engine->err(), "[quibbit] Recording...");
  ASSERT_GE(lines.size(), 4u) << engine->dump();
  EXPECT_EQ(lines[0], "[quibbit] Recording...");
  std::smatch audio;
  ASSERT_TRUE(std::regex_match(
      lines[1], audio,
      std::regex(R"(\[quibbit\] Audio: (\d+\.\d)s, (\d+) samples \(48k: (\d+)\), rms=(\d\.\d{4}), peak=(\d\.\d{4}))")))
      << lines[1];
  const double seconds = std::stod(audio[1]);
  const long samples_16k = std::stol(audio[2]);
  const long samples_48k = std::stol(audio[3]);
  EXPECT_GE(seconds, 2.0) << "the whole clip and the pause after the release";
  // The 16 kHz count comes from the 48 kHz count as (n - 64)/3 + 1. For example, 96064 samples at
  // 48 kHz give 32000 + 1 = 32001.
  EXPECT_EQ(samples_16k, (samples_48k - 64) / 3 + 1);
  EXPECT_GT(std::stod(audio[4]), 0.01) << "speech, not silence";
  // The Processing line repeats the Audio line's seconds text verbatim, for example "2.3s".
  EXPECT_EQ(lines[2], fmt::format("[quibbit] Processing {} of audio...", audio[1].str() + "s"));
  // Only the shape of the timing line is checked, since the millisecond values vary from run to
  // run.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[quibbit\] encode=\d+ms \(t_enc=1500/1500\) decode=\d+ms total=\d+ms)")))
      << lines[3];

  // The copy follows the typing: once the clipboard holds the text, the
  // window has had every character it will get.
  std::optional<std::string> copied;
  // copied is assigned inside the predicate, so it keeps the first value that has one.
  ASSERT_TRUE(wait_until([&] { return (copied = desktop->clipboard()).has_value(); }, 30s)) << engine->dump();
  EXPECT_NE(*copied, "") << "the synthetic weights decode this speech to text";
  // The window must end up with exactly the clipboard text, mixed scripts included.
  EXPECT_TRUE(wait_until([&] { return desktop->window.text() == *copied; }, 10s))
      << "typed: " << desktop->window.text() << "\ncopied: " << *copied;
  const std::string events = desktop->window.events();
  // The window logs key codes with spaces around them. No " 134 " means the hotkey press never
  // reached the window.
  EXPECT_EQ(events.find(" 134 "), std::string::npos) << "the hotkey reached the window:\n" << events;
  // The characters bound for the text (CJK, Cyrillic) were given back at the end.
  EXPECT_EQ(desktop->x.keyboard_map(), keyboard_map);
}

TEST_F(DaemonLoop, AnImmediateReleaseIsTooShortAndTypesNothing) {
  // The tail pause after the release alone is longer than the 0.1 s minimum:
  // with the microphone suspended no sample arrives at all, so this cannot
  // depend on timing.
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  // The source is suspended before the engine starts, so every recording in this test is empty.
  ASSERT_EQ(qbt::fixtures::run_program({"pactl", "suspend-source", "vmic", "1"}, {.env = desktop->mic.client_env()}).status, 0);
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  // Press and release in one xdotool call, back to back.
  desktop->xdotool({"keydown", "134", "keyup", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Too short (")) << engine->dump();
  const auto lines = lines_from(engine->err(), "[quibbit] Recording...");
  // Exactly three lines: Recording, Audio and Too short, with no Processing.
  ASSERT_EQ(lines.size(), 3u) << engine->dump();
  EXPECT_TRUE(lines[1].starts_with("[quibbit] Audio: ")) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[quibbit\] Too short \(0\.\ds\), ignoring)"))) << lines[2];

  // Still ready: a second press records again.
  desktop->xdotool({"keydown", "134", "keyup", "134"});
  // The second press adds another three lines after the first Recording, so a total of 6 means the
  // second cycle also ended as too short.
  EXPECT_TRUE(wait_until([&] { return lines_from(engine->err(), "[quibbit] Recording...").size() == 6; }, 30s))
      << engine->dump();
  // Neither cycle reached processing, so the window stays empty and the clipboard unowned.
  EXPECT_EQ(engine->err().find("Processing"), std::string::npos);
  EXPECT_EQ(desktop->window.text(), "");
  EXPECT_FALSE(desktop->clipboard());
}

TEST_F(DaemonLoop, SilenceIsWarnedAboutAndStillTranscribed) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  desktop->xdotool({"keydown", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();
  // Half a second keeps the recording past the minimum length, so it is processed even though it
  // is silent.
  std::this_thread::sleep_for(500ms);  // holding the key, saying nothing
  desktop->xdotool({"keyup", "134"});
  ASSERT_TRUE(engine->err_has("encode=")) << engine->dump();
  const auto lines = lines_from(engine->err(), "[quibbit] Recording...");
  // Five lines: Recording, Audio, the silence warning, Processing and timing.
  ASSERT_EQ(lines.size(), 5u) << engine->dump();
  // rms and peak print as 0.0000 because nothing is played into the microphone.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[quibbit\] Audio: \d\.\ds, \d+ samples \(48k: \d+\), rms=0\.0000, peak=0\.0000)")))
      << lines[1];
  EXPECT_EQ(lines[2], "[quibbit] WARNING: audio is nearly silent (rms=0.000000) \u2014 check mic permission");
  EXPECT_TRUE(lines[3].starts_with("[quibbit] Processing ")) << lines[3];
  // Whatever the decoder made of silence is typed and copied.
  std::optional<std::string> copied;
  ASSERT_TRUE(wait_until([&] { return (copied = desktop->clipboard()).has_value(); }, 30s)) << engine->dump();
  EXPECT_TRUE(wait_until([&] { return desktop->window.text() == *copied; }, 10s))
      << "typed: " << desktop->window.text() << "\ncopied: " << *copied;
}

// With no decoder that can run, a dictation transcribes nothing: the daemon
// says so and types and copies nothing.
TEST_F(DaemonLoop, WithoutADecoderNothingIsTypedOrCopied) {
  // A home of its own, with a store written with Vocab::none, so the shared store stays unchanged
  // for the other tests.
  qbt::fixtures::TempDir home("qbt-daemon-home");
  fs::create_directories(home / ".config/quibbit");
  qbt::fixtures::write_text_file(home / ".config/quibbit/config.toml",
                            "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
  qbt::fixtures::StoreSpec spec = qbt::fixtures::StoreSpec::small();
  spec.vocab = qbt::fixtures::Vocab::none;
  ASSERT_TRUE(qbt::fixtures::write_model_store(home / "w/whisper-test", spec));

  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto env = desktop->env();
  env["PATH"] = "/usr/bin:/bin";  // no external decoder either
  // The narrowed PATH applies to this engine only. The engine still starts and reaches Ready.
  auto engine = start_engine({"run"}, env, home.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  auto tmp = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  desktop->xdotool({"keydown", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();
  auto player = desktop->mic.play(speech_clip(tmp->path()));
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(player->wait_for(30s));
  desktop->xdotool({"keyup", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Inference failed: ")) << engine->dump();
  const auto lines = lines_from(engine->err(), "[quibbit] Recording...");
  ASSERT_EQ(lines.size(), 4u) << engine->dump();
  // The fourth line is the failure, and it ends the dictation.
  EXPECT_EQ(lines[3], "[quibbit] Inference failed: Decoder error: no decoder available (ggml.bin not found)");
  // The clipboard must stay without an owner for the whole 2 s wait.
  EXPECT_FALSE(wait_until([&] { return desktop->clipboard().has_value(); }, 2s)) << *desktop->clipboard();
  EXPECT_EQ(desktop->window.text(), "");
}

// The ring holds 1,439,999 samples: at 192 kHz a hold of 7.5 s fills it. The
// rest of the recording is lost, and the daemon says so before transcribing
// what it kept.
TEST_F(DaemonLoop, ARecordingThatOutlastsTheRingIsWarnedAbout) {
  // Capture always runs at 48 kHz, so only a hold past the ring's 30 s
  // overruns it.
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  desktop->xdotool({"keydown", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();
  // A 32 s hold goes past the 30 s the ring holds at 48 kHz.
  std::this_thread::sleep_for(32s);
  desktop->xdotool({"keyup", "134"});
  ASSERT_TRUE(engine->err_has("encode=")) << engine->dump();
  const auto lines = lines_from(engine->err(), "[quibbit] Recording...");
  ASSERT_GE(lines.size(), 4u) << engine->dump();
  // 1439999 samples / 48000 is 29.99998 s, printed as 30.0s. At 16 kHz that gives (1439999 - 64)/3
  // + 1 = 479978 + 1 = 479979.
  EXPECT_TRUE(lines[1].starts_with("[quibbit] Audio: 30.0s, 479979 samples (48k: 1439999), ")) << lines[1];
  // The overrun warning comes right after the Audio line, before processing.
  EXPECT_EQ(lines[2],
            "[quibbit] Warning: the recording outlasted the audio buffer; only its first 30.0s are transcribed");
  EXPECT_TRUE(lines.back().starts_with("[quibbit] encode=")) << lines.back();
}

TEST_F(DaemonLoop, AnInvalidHotkeyFallsBackToTheKeyCode) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  // 62 is Right Control.
  auto home = home_with_audio_config("hotkey_code = 62\nhotkey = \"cmd+x\"");
  // The config gives an invalid combo and a key code. The engine uses hotkey_code but still prints
  // the combo text as written in its Ready line.
  auto engine = start_engine({"run"}, desktop->env(), home.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();
  EXPECT_TRUE(engine->out().ends_with("[quibbit] Ready. Hold cmd+x to record, release to transcribe.\n"
                                      "[quibbit] Ctrl+C to quit.\n"))
      << engine->dump();
  EXPECT_NE(engine->out().find("[quibbit] Config: hotkey_code=62, "), std::string::npos);
  EXPECT_NE(engine->err().find("[quibbit] Invalid hotkey combo: cmd+x, using default (Right Command)\n"),
            std::string::npos)
      << engine->dump();

  desktop->xdotool({"keydown", "105", "keyup", "105"});  // Control_R
  // Pressing the fallback key starts a recording, and the Audio line shows the release ended it.
  EXPECT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();
  EXPECT_TRUE(engine->err_has("[quibbit] Audio: ", 20s)) << engine->dump();
}

TEST_F(DaemonLoop, AValidHotkeyIsAnnouncedAndUsed) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto home = home_with_audio_config("hotkey = \"Shift + F5\"");
  auto engine = start_engine({"run"}, desktop->env(), home.path());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();
  // The Hotkey line comes right before Ready, and both echo the combo as written, spaces included.
  EXPECT_NE(engine->out().find("[quibbit] Hotkey: Shift + F5\n[quibbit] Ready. Hold Shift + F5 to record"),
            std::string::npos)
      << engine->dump();

  desktop->xdotool({"key", "71"});  // F5 without Shift: the window's
  // The window receives the bare F5 press and release: without Shift, the engine leaves the key
  // alone.
  EXPECT_TRUE(wait_until([&] { return desktop->window.events().find("release 71 ") != std::string::npos; }))
      << desktop->window.events();
  desktop->xdotool({"keydown", "50", "keydown", "71", "keyup", "71", "keyup", "50"});  // Shift_L + F5
  // The full combination starts and ends a recording.
  EXPECT_TRUE(engine->err_has("[quibbit] Audio: ", 20s)) << engine->dump();
  EXPECT_EQ(lines_from(engine->err(), "[quibbit] Recording...").front(), "[quibbit] Recording...");
}

TEST_F(DaemonLoop, SigtermWhileIdleEndsWithTheShutdownLines) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  ASSERT_EQ(kill(engine->process().pid(), SIGTERM), 0);
  const auto status = engine->process().wait_for(10s);
  ASSERT_TRUE(status) << "still running after SIGTERM\n" << engine->dump();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // A blank line directly after the Ctrl+C line shows that nothing else was printed while idle.
  EXPECT_TRUE(engine->out().ends_with("[quibbit] Ctrl+C to quit.\n\n[quibbit] Shutting down...\n[quibbit] Goodbye.\n"))
      << engine->dump();
}

TEST_F(DaemonLoop, SigintWhileRecordingEndsWithoutTranscribing) {
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto engine = start_engine({"run"}, desktop->env());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();
  desktop->xdotool({"keydown", "134"});
  ASSERT_TRUE(engine->err_has("[quibbit] Recording...\n", 20s)) << engine->dump();

  // SIGINT arrives while the key is still held. The engine exits 0 with no Audio line, dropping
  // the unfinished recording.
  ASSERT_EQ(kill(engine->process().pid(), SIGINT), 0);
  const auto status = engine->process().wait_for(10s);
  ASSERT_TRUE(status) << engine->dump();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(engine->out().ends_with("\n[quibbit] Shutting down...\n[quibbit] Goodbye.\n")) << engine->dump();
  EXPECT_EQ(engine->err().find("[quibbit] Audio:"), std::string::npos) << engine->dump();
  // The key is released only after the engine is gone.
  desktop->xdotool({"keyup", "134"});
}

TEST_F(DaemonLoop, WithoutADisplayItExplainsAndEnds) {
  // DISPLAY is unset and no desktop is started. The engine still warms up, then exits 0 with the
  // explanation last on stderr.
  auto engine = start_engine({"run"}, {{"DISPLAY", std::nullopt}});
  ASSERT_TRUE(engine);
  const auto status = engine->process().wait_for(kEngineTimeout);
  ASSERT_TRUE(status) << engine->dump();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(engine->err().ends_with(
      "[quibbit] ERROR: Accessibility permission required for global hotkey.\n"
      "\n"
      "Enable in: an X11 session whose display offers the XTEST extension\n"
      "Set DISPLAY to that session's display, then re-run quibbit.\n"
      "\n"
      "To test without the hotkey, use: quibbit file <audio.wav>\n"))
      << engine->dump();
  EXPECT_TRUE(engine->out().ends_with("[quibbit] GPU warmup complete (encoder + decoder)\n")) << engine->dump();
}

TEST(OverlayScript, FoundInTheFirstOfSixDirectoriesThatHasOne) {
  auto tmp = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  const fs::path root = tmp->path();
  // exe_dir sits seven levels below root. The six searched directories are bin and its parents up
  // to a/b.
  const fs::path exe_dir = root / "a/b/c/d/e/f/bin";
  fs::create_directories(exe_dir);
  auto place = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    qbt::fixtures::write_text_file(path, "");
  };
  using qbt::cli::find_overlay_script_from;
  // No script exists anywhere yet.
  EXPECT_EQ(find_overlay_script_from(exe_dir), std::nullopt);
  // Six directories: bin and five parents, the last of them a/b.
  place(root / "a/scripts/recording_overlay.py");
  // a is the parent of a/b, one level above the search, so a script there is not found.
  EXPECT_EQ(find_overlay_script_from(exe_dir), std::nullopt);
  place(root / "a/b/quibbit/scripts/recording_overlay.py");
  // Within a searched directory, the form quibbit/scripts/recording_overlay.py is found.
  EXPECT_EQ(find_overlay_script_from(exe_dir), root / "a/b/quibbit/scripts/recording_overlay.py");
  place(root / "a/b/scripts/recording_overlay.py");
  // In the same directory, scripts/ is preferred over quibbit/scripts/.
  EXPECT_EQ(find_overlay_script_from(exe_dir), root / "a/b/scripts/recording_overlay.py");
  place(exe_dir / "quibbit/scripts/recording_overlay.py");
  // A nearer directory wins over a farther one, whichever form each holds.
  EXPECT_EQ(find_overlay_script_from(exe_dir), exe_dir / "quibbit/scripts/recording_overlay.py");
  // Starting from the root, with no script there, nothing is found.
  EXPECT_EQ(find_overlay_script_from("/"), std::nullopt);
}

// 'Z' for a zombie, '\0' once the process is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto paren = stat.rfind(") ");
  return paren == std::string::npos ? '\0' : stat[paren + 2];
}

TEST(OverlayScript, StartedWithPythonAtEachPressAndKilledAtRelease) {
  auto tmp = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  // The script records its arguments, then waits to be killed.
  const fs::path script = tmp->path() / "recording_overlay.py";
  const fs::path marker = tmp->path() / "started";
  // The script appends one line per start, then sleeps 60 s, so only a kill ends it.
  qbt::fixtures::write_text_file(script, "import sys, time\nopen('" + marker.string() +
                                        "', 'a').write(repr(sys.argv) + '\\n')\ntime.sleep(60)\n");
  pid_t second = -1;
  {
    qbt::cli::Overlay overlay(script);
    ASSERT_TRUE(overlay.start());
    const pid_t first = overlay.pid();
    ASSERT_GT(first, 0);
    // sys.argv holds only the script path, so Overlay passes no arguments.
    EXPECT_TRUE(wait_until([&] { return read_file(marker) == "['" + script.string() + "']\n"; }, 20s))
        << read_file(marker);
    std::error_code ec;
    // The overlay's stdout and stderr go to /dev/null. A failed read_symlink gives an empty path
    // and fails the check.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", first), ec), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", first), ec), "/dev/null");
    overlay.kill();
    EXPECT_EQ(overlay.pid(), -1);
    // After kill, the first process is a zombie or already gone.
    EXPECT_TRUE(wait_until([&] { return process_state(first) == 'Z' || process_state(first) == '\0'; }));
    ASSERT_TRUE(overlay.start());
    second = overlay.pid();
    EXPECT_NE(second, first);
    // By the time the second start returns, the first process has been reaped, not left as a
    // zombie.
    EXPECT_EQ(process_state(first), '\0') << "the killed overlay was not reaped";
  }
  // Leaving the scope destroys overlay, which must also end and reap the second process.
  EXPECT_EQ(process_state(second), '\0') << "the overlay outlived its owner";
}

TEST(OverlayScript, WithoutPythonTheStartFailsWithTheSystemsText) {
  auto tmp = qbt::fixtures::TempDir::create();
  ASSERT_TRUE(tmp);
  // PATH is set to an empty directory only around start and restored before any assertion, so an
  // ASSERT failure cannot leave it changed for later tests.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", tmp->path().c_str(), 1);
  qbt::cli::Overlay overlay(tmp->path() / "recording_overlay.py");
  auto started = overlay.start();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(started);
  // The error is the system's text for a missing file, not a message of Overlay's own.
  EXPECT_EQ(started.error(), "No such file or directory");
  EXPECT_EQ(overlay.pid(), -1);
}

// `daemon` and `stop` share the one PID file path of this machine, so runs of
// this test in parallel test processes take turns.
class MachinePidFile {
 public:
  // Creates the lock file if needed, then blocks in flock until no other test process holds it.
  MachinePidFile() : fd_(::open("/tmp/quibbit-daemon-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MachinePidFile() {
    // Closing the descriptor releases the flock, letting the next waiting process take its turn.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// A daemon of this machine that runs: the tests would take its PID file.
std::optional<pid_t> machine_daemon() {
  // A PID file naming a running process means a real daemon is active, and the tests skip rather
  // than take its file.
  const auto pid = qbt::cli::read_pid_file(qbt::cli::kDaemonPidFile);
  if (pid && qbt::cli::process_running(*pid)) return pid;
  return std::nullopt;
}

TEST_F(DaemonLoop, DaemonThenStop) {
  // The turn is taken before the skip check and held until the test ends, so no other test process
  // can start a daemon between the check and the start.
  MachinePidFile turn;
  const fs::path pid_file = qbt::cli::kDaemonPidFile;
  if (const auto pid = machine_daemon()) GTEST_SKIP() << "a daemon of this machine runs (PID " << *pid << ")";
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto engine = start_engine({"daemon"}, desktop->env());
  ASSERT_TRUE(engine);
  const pid_t pid = engine->process().pid();
  // The started line must name the spawned child's own PID, and the file must hold the same PID.
  ASSERT_TRUE(engine->out_has(fmt::format("[quibbit] Daemon started (PID {})\n", pid))) << engine->dump();
  EXPECT_EQ(qbt::cli::read_pid_file(pid_file), pid);
  ASSERT_TRUE(engine->out_has("[quibbit] Ctrl+C to quit.\n")) << engine->dump();

  stop_the_daemon(*engine);
}

// Daemons started at the same moment, held at the PID file until all of them
// are there: exactly one runs and holds the file, each other one names it and
// ends, and `stop` ends the one.
TEST_F(DaemonLoop, OfDaemonsStartedAtOnceExactlyOneRuns) {
  MachinePidFile turn;
  const fs::path pid_file = qbt::cli::kDaemonPidFile;
  if (const auto pid = machine_daemon()) GTEST_SKIP() << "a daemon of this machine runs (PID " << *pid << ")";
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  constexpr int kDaemons = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    qbt::fixtures::TempDir dir("qbt-daemon-gate");
    qbt::test::OpenGate gate(dir / "gate");
    ASSERT_TRUE(gate.ok());
    auto env = desktop->env();
    // The gate's variables are merged into the desktop environment, so every daemon of the round
    // waits at the PID file until release.
    for (const auto& [name, value] : gate.env(pid_file)) env[name] = value;
    std::vector<std::unique_ptr<Engine>> daemons;
    for (int i = 0; i < kDaemons; ++i) {
      auto daemon = start_engine({"daemon"}, env);
      ASSERT_TRUE(daemon);
      daemons.push_back(std::make_unique<Engine>(std::move(*daemon)));
    }
    // wait_for(0ms) polls without blocking: a value means the process has exited.
    const auto ended = [](Engine& e) { return e.process().wait_for(0ms).has_value(); };
    // A daemon counts when the gate sees it waiting or it has already exited. release comes before
    // the assert, so daemons are not left held when the wait times out.
    const bool all_at_gate = wait_until(
        [&] {
          return std::all_of(daemons.begin(), daemons.end(),
                             [&](auto& d) { return gate.waiting(d->process().pid()) || ended(*d); });
        },
        kEngineTimeout);
    gate.release();
    ASSERT_TRUE(all_at_gate);

    // A daemon is decided once it has printed "Daemon started" or has exited.
    const auto started = [](Engine& e) { return e.out().find("[quibbit] Daemon started") != std::string::npos; };
    ASSERT_TRUE(wait_until(
        [&] { return std::all_of(daemons.begin(), daemons.end(), [&](auto& d) { return started(*d) || ended(*d); }); },
        kEngineTimeout));
    std::vector<Engine*> winners;
    for (auto& d : daemons)
      if (started(*d)) winners.push_back(d.get());
    ASSERT_EQ(winners.size(), 1u) << "daemons running side by side";
    Engine& winner = *winners.front();
    const pid_t pid = winner.process().pid();
    EXPECT_EQ(qbt::cli::read_pid_file(pid_file), pid);
    for (auto& d : daemons) {
      if (d.get() == &winner) continue;
      const auto status = d->process().wait_for(0ms);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
      // Each loser prints exactly one stderr line naming the winner's PID, nothing on stdout, and
      // exits 0.
      EXPECT_EQ(d->err(), fmt::format("[quibbit] Daemon already running (PID {})\n", pid));
      EXPECT_EQ(d->out(), "");
    }
    ASSERT_TRUE(winner.out_has("[quibbit] Ctrl+C to quit.\n")) << winner.dump();

    // Stopping the winner every round removes the PID file before the next round's daemons start.
    stop_the_daemon(winner);
  }
}

// A daemon killed outright leaves its file behind, and its lock with it: the
// next daemon starts over the file without a word.
TEST_F(DaemonLoop, ADaemonKilledOutrightIsFollowedWithoutAWord) {
  MachinePidFile turn;
  const fs::path pid_file = qbt::cli::kDaemonPidFile;
  if (const auto pid = machine_daemon()) GTEST_SKIP() << "a daemon of this machine runs (PID " << *pid << ")";
  auto desktop = Desktop::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto killed = start_engine({"daemon"}, desktop->env());
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->out_has("[quibbit] Ctrl+C to quit.\n")) << killed->dump();
  ASSERT_EQ(::kill(killed->process().pid(), SIGKILL), 0);
  ASSERT_TRUE(killed->process().wait_for(10s));
  // After SIGKILL, the PID file is still there and still names the dead process.
  EXPECT_EQ(qbt::cli::read_pid_file(pid_file), killed->process().pid());
  {
    const int fd = ::open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An exclusive non-blocking flock succeeds, so the lock went away with the dead daemon's
    // descriptors.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock outlived the daemon";
    ::close(fd);
  }

  // The next daemon must take over the stale file with neither "already running" nor any PID file
  // message.
  auto next = start_engine({"daemon"}, desktop->env());
  ASSERT_TRUE(next);
  const pid_t pid = next->process().pid();
  ASSERT_TRUE(next->out_has("[quibbit] Ctrl+C to quit.\n")) << next->dump();
  EXPECT_TRUE(next->out().starts_with(fmt::format("[quibbit] Daemon started (PID {})\n", pid))) << next->dump();
  EXPECT_EQ(next->err().find("[quibbit] Daemon already running"), std::string::npos) << next->dump();
  EXPECT_EQ(next->err().find("PID file"), std::string::npos) << next->dump();
  EXPECT_EQ(qbt::cli::read_pid_file(pid_file), pid);
  // SIGTERM ends it cleanly, and a clean end removes the PID file.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(next->process().wait_for(10s));
  EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace
