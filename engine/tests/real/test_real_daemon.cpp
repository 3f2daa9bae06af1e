// The whole push-to-talk road with the real base model: the hotkey held on a
// virtual desktop, the recording played into a virtual microphone, the text
// typed into the focused window and copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"

namespace {

using namespace std::chrono_literals;
using qbt::fixtures::ChildProcess;
using qbt::fixtures::wait_until;

// The whole file as one string; a file that does not exist yet, such as the child's output before
// it writes anything, gives an empty string, so the polling below simply waits.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(RealDaemon, HeldHotkeyTypesTheSpokenRecording) {
  auto x = qbt::fixtures::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto window = qbt::fixtures::TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  ASSERT_TRUE(window) << window.error();
  auto mic = qbt::fixtures::VirtualMicrophone::start(48000);
  ASSERT_TRUE(mic) << mic.error();

  qbt::fixtures::TempDir home("qbt-real-daemon");
  std::filesystem::create_directories(home / ".config/quibbit");
  qbt::fixtures::write_text_file(home / ".config/quibbit/config.toml",
                            "[model]\nweights_dir = \"" QBT_REAL_WEIGHTS "\"\nwhisper_model = \"base\"\n");
  qbt::fixtures::SpawnOptions options;
  options.env = mic->client_env();
  options.env["DISPLAY"] = x->display();
  options.env["HOME"] = home.path().string();
  // Given no value here, unlike the empty string that RealSpeech.BothDecoderPathsGiveTheSameText
  // sets to pick the CPU decoder.
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["QBT_CPU_DECODER"] = std::nullopt;
  options.stdout_path = (home / "out").string();
  options.stderr_path = (home / "err").string();
  auto engine = ChildProcess::spawn({QBT_QUIBBIT_EXE, "run"}, options);
  ASSERT_TRUE(engine) << engine.error();
  auto dump = [&] { return "stdout:\n" + read_file(home / "out") + "stderr:\n" + read_file(home / "err"); };
  // Loading the real model can take long, hence up to 120 s for the ready banner; on failure
  // dump() shows both output files.
  ASSERT_TRUE(wait_until([&] { return read_file(home / "out").find("Ctrl+C to quit.") != std::string::npos; }, 120s))
      << dump();

  auto xdotool = [&](const char* what) {
    return qbt::fixtures::run_program({"xdotool", what, "134"}, {.env = {{"DISPLAY", x->display()}}}).status;
  };
  ASSERT_EQ(xdotool("keydown"), 0);  // Right Super, the default hotkey
  // The key stays held, and nothing is played, until the daemon reports that it is recording, so
  // the start of the speech is not lost.
  ASSERT_TRUE(wait_until([&] { return read_file(home / "err").find("Recording...") != std::string::npos; }, 20s))
      << dump();
  auto player = mic->play(QBT_SHARED_DATA "/jfk_48k_stereo_s16.wav");
  ASSERT_TRUE(player) << player.error();
  // The key is released only after the whole recording has played (up to 60 s), so the end of the
  // speech is captured too.
  ASSERT_TRUE(player->wait_for(60s));
  ASSERT_EQ(xdotool("keyup"), 0);

  // Typing counts as done once the last phrase with its full stop appears; comparing in lower case
  // makes capitalisation irrelevant.
  ASSERT_TRUE(wait_until([&] { return lower(window->text()).find("your country.") != std::string::npos; }, 120s))
      << "typed: " << window->text() << "\n" << dump();
  const std::string typed = lower(window->text());
  for (const char* phrase : {"my fellow americans", "your country", "do for you"})
    EXPECT_NE(typed.find(phrase), std::string::npos) << phrase << " missing from: " << window->text();
  EXPECT_NE(read_file(home / "err").find("encode="), std::string::npos) << dump();

  // Ends the daemon with SIGTERM and expects it to exit within 60 s.
  ASSERT_EQ(::kill(engine->pid(), SIGTERM), 0);
  EXPECT_TRUE(engine->wait_for(60s)) << dump();
}

}  // namespace
