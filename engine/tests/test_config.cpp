// The configuration record and its TOML file, read and written through a
// temporary HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.hpp"

namespace fs = std::filesystem;
using qbt::config::Config;

namespace {

// Reads the whole file in binary. A missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, then replaces any existing file.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs `fn` with standard error going to a file and returns what it wrote.
std::string capture_stderr(const std::function<void()>& fn) {
  // mkstemp fills in the X's and opens the file. Descriptor 2 points at it only while fn runs.
  char name[] = "/tmp/qbt_stderr_XXXXXX";
  const int fd = mkstemp(name);
  // A duplicate of the real standard error, so it can be put back afterwards.
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::string text = slurp(name);
  unlink(name);
  return text;
}

// A fresh HOME for each test; the previous HOME and working directory come back
// afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  // With HOME at the temporary directory, the config file lives at
  // home_/.config/quibbit/config.toml. The working directory is saved because one test changes
  // into home_.
  void SetUp() override {
    char tmpl[] = "/tmp/qbt_home_XXXXXX";
    home_ = mkdtemp(tmpl);
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // The working directory is restored before home_ is removed, since it may lie inside it.
    fs::current_path(old_cwd_);
    if (old_home_) setenv("HOME", old_home_->c_str(), 1); else unsetenv("HOME");
    fs::remove_all(home_);
  }
  fs::path file() const { return home_ / ".config/quibbit/config.toml"; }

  fs::path home_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_;
};

// One load_config case. The file is written only when text is present, and the expected Config is
// the default one changed by expect.
struct LoadCase {
  const char* name;
  std::optional<std::string> text;  // none: no file at all
  std::function<void(Config&)> expect;  // applied to the defaults
  const char* warning;                  // prefix of the warning, or "" for silence
};

TEST_F(ConfigFile, LoadTable) {
  const auto defaults = [](Config&) {};
  // Parse warnings start with the quoted file path and ": ". The parser's own message that follows
  // is not pinned.
  const std::string parse_warning_text = "[quibbit] Warning: config parse error: \"" + file().string() + "\": ";
  const char* parse_warning = parse_warning_text.c_str();
  // One bad value discards the whole file, not only that key: a quoted hotkey_code also loses the
  // valid whisper_model. Octal 0o66 is 6·8+6 = 54. Unknown keys, tables and nested tables are
  // skipped. Names are case-sensitive, so [Model] and Whisper_Model are ignored.
  const LoadCase cases[] = {
      {"missing file", std::nullopt, defaults, ""},
      {"empty file", "", defaults, ""},
      {"comments only", "# nothing here\n\n   # still nothing\n", defaults, ""},
      {"one section, literal string", "[model]\nwhisper_model = 'base'\n",
       [](Config& c) { c.model.whisper_model = "base"; }, ""},
      {"quoted integer discards valid keys too",
       "[model]\nwhisper_model = \"base\"\n[audio]\nhotkey_code = \"54\"\n", defaults, parse_warning},
      {"minus one", "[audio]\nhotkey_code = -1\n", defaults, parse_warning},
      {"one past 32 bits", "[audio]\nhotkey_code = 4294967296\n", defaults, parse_warning},
      {"32-bit limits and notations",
       "[audio]\nsample_rate = 4294967295\nhotkey_code = 0x3C\n[performance]\nwarmup_runs = 0b101\n"
       "gpu_timeout_ms = 9_223_372_036_854_775_807\n",
       [](Config& c) {
         // 4294967295 is the largest 32-bit value accepted, 0x3C is 60, 0b101 is 5, and the
         // underscored number is 2^63−1, the largest TOML integer.
         c.audio.sample_rate = 4294967295u;
         c.audio.hotkey_code = 60;
         c.performance.warmup_runs = 5;
         c.performance.gpu_timeout_ms = 9223372036854775807ull;
       },
       ""},
      {"octal", "[audio]\nhotkey_code = 0o66\n", [](Config& c) { c.audio.hotkey_code = 54; }, ""},
      {"64-bit timeout beyond 32 bits", "[performance]\ngpu_timeout_ms = 4294967296\n",
       [](Config& c) { c.performance.gpu_timeout_ms = 4294967296ull; }, ""},
      {"negative timeout", "[performance]\ngpu_timeout_ms = -1\n", defaults, parse_warning},
      {"integer beyond TOML", "[performance]\ngpu_timeout_ms = 9223372036854775808\n", defaults,
       parse_warning},
      {"float for integer", "[audio]\nsample_rate = 48000.0\n", defaults, parse_warning},
      {"quoted boolean", "[model]\ntranslate = \"true\"\n", defaults, parse_warning},
      {"capitalised True", "[model]\ntranslate = True\n", defaults, parse_warning},
      {"integer for text", "[model]\nlanguage = 1\n", defaults, parse_warning},
      {"unknown keys and tables skipped",
       "top = [1, 2]\nname = 'x'\n[audio]\nhotkey_code = 61\nvolume = { a = 1 }\n[ui]\ntheme = 'dark'\n"
       "[model.extra]\nx = 1\n",
       [](Config& c) { c.audio.hotkey_code = 61; }, ""},
      {"empty hotkey is present", "[audio]\nhotkey = \"\"\n", [](Config& c) { c.audio.hotkey = ""; }, ""},
      {"duplicate key", "[audio]\nhotkey_code = 54\nhotkey_code = 55\n", defaults, parse_warning},
      {"duplicate table", "[audio]\n[audio]\n", defaults, parse_warning},
      {"section as a string", "audio = \"loud\"\n", defaults, parse_warning},
      {"section as an array of tables", "[[output]]\nclipboard = false\n", defaults, parse_warning},
      {"inline section", "output = { clipboard = false, stdout = false }\n",
       [](Config& c) { c.output.clipboard = c.output.stdout = false; }, ""},
      {"syntax error", "[model\nwhisper_model = 'base'\n", defaults, parse_warning},
      {"case-sensitive names", "[Model]\nwhisper_model = 'base'\n[model]\nWhisper_Model = 'tiny'\n", defaults,
       ""},
      {"multi-line strings", "[model]\nweights_dir = '''/srv/w'''\nlanguage = \"\"\"\nen\"\"\"\n",
       [](Config& c) {
         // A newline right after the opening """ is dropped, so language reads as "en".
         c.model.weights_dir = "/srv/w";
         c.model.language = "en";
       },
       ""},
      {"the tray application's file",
       "[model]\nwhisper_model = \"small\"\nlanguage = \"de\"\ntranslate = true\n\n[audio]\nhotkey_code = 96\n"
       "hotkey = 'shift+\\'\n",
       [](Config& c) {
         c.model.whisper_model = "small";
         c.model.language = "de";
         c.model.translate = true;
         c.audio.hotkey_code = 96;
         // The literal string 'shift+\' keeps its backslash as is.
         c.audio.hotkey = "shift+\\";
       },
       ""},
      {"invalid UTF-8", "[model]\nlanguage = \"\xff\xfe\"\n", defaults,
       "[quibbit] Warning: config read error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no .config directory, so no earlier case's file remains.
    fs::remove_all(home_ / ".config");
    if (c.text) spit(file(), *c.text);
    Config got;
    const std::string err = capture_stderr([&] { got = qbt::config::load_config(); });
    Config want;
    c.expect(want);
    EXPECT_EQ(got, want);
    // An empty warning means standard error must stay silent. Otherwise the warning must begin
    // with the prefix and end with ", using defaults\n".
    if (*c.warning == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.warning)) << err;
      EXPECT_TRUE(err.ends_with(", using defaults\n")) << err;
    }
  }
}

TEST_F(ConfigFile, ParseErrorNamesLineColumnAndQuotesTheLine) {
  auto r = qbt::config::parse_config("[audio]\nsample_rate = 1\nhotkey_code = \"54\"\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 3"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("hotkey_code = \"54\""), std::string::npos) << r.error();
}

// Found by fuzzing the reader compiled from its headers: for some non-ASCII
// characters outside strings and comments (U+03E2, U+2C3E, U+FFFD, U+00A1) its
// whitespace lookup reaches __builtin_unreachable. The shared library the
// engine links answers them with a parse error, and must go on doing so;
// inside strings and comments the same characters are ordinary text.
TEST_F(ConfigFile, NonAsciiCharactersOutsideStringsAreParseErrors) {
  // Each input places one of the characters from the comment above outside any string or comment:
  // at the start, after a value, as a key, and inside a key.
  for (const char* text : {"\xcf\xa2" "b", "[model]\nlanguage = \"x\" \xe2\xb0\xbe\n", "\xef\xbf\xbd = 1\n",
                           "[audio]\nhotkey\xc2\xa1= \"f5\"\n"}) {
    const auto r = qbt::config::parse_config(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    }
  }
  // The same bytes inside comments and a string parse, and the string keeps them byte for byte.
  const auto ok = qbt::config::parse_config("[model] # \xe2\xb0\xbe\nlanguage = \"\xcf\xa2\xc2\xa1\" # \xcf\xa2\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->model.language, "\xcf\xa2\xc2\xa1");
}

TEST_F(ConfigFile, UnreadableFileWarnsWithSystemText) {
  // The system error text for a directory is "Is a directory".
  fs::create_directories(file());  // a directory where the file should be
  const std::string err = capture_stderr([] { EXPECT_EQ(qbt::config::load_config(), Config{}); });
  EXPECT_EQ(err, "[quibbit] Warning: config read error: \"" + file().string() + "\": Is a directory, using defaults\n");
}

TEST_F(ConfigFile, OddFilesInItsPlaceAreReadErrorsNotHangsOrExhaustedMemory) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  // A FIFO would block the open, and /dev/zero or /dev/urandom would read without end. The file is
  // 5u << 20 = 5,242,880 bytes against a limit of 4,194,304.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file().c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, "not a regular file"},
      {"link to /dev/urandom", [&] { fs::create_symlink("/dev/urandom", file()); }, "not a regular file"},
      {"5 MiB file", [&] {
         spit(file(), "");
         fs::resize_file(file(), 5u << 20);
       }, "file too large (5242880 bytes, at most 4194304)"},
  };
  fs::create_directories(file().parent_path());
  // SIGALRM's default action ends the process, so a hang becomes a failure. alarm(0) below cancels
  // it.
  alarm(30);  // a FIFO that blocks the open would hang here for good
  for (const auto& c : cases) {
    c.make();
    const std::string err = capture_stderr([] { EXPECT_EQ(qbt::config::load_config(), Config{}); });
    EXPECT_EQ(err, fmt::format("[quibbit] Warning: config read error: \"{}\": {}, using defaults\n", file().string(),
                               c.reason))
        << c.what;
    // Clears the path so the next case can create its own entry there.
    fs::remove(file());
  }
  alarm(0);
}

TEST_F(ConfigFile, DefaultsSaveToTheExactText) {
  // Sections and keys come out in this fixed order. The defaults have no hotkey line.
  ASSERT_TRUE(qbt::config::save_config(Config{}));
  EXPECT_EQ(slurp(file()),
            "[audio]\n"
            "sample_rate = 48000\n"
            "hotkey_code = 54\n"
            "\n"
            "[model]\n"
            "weights_dir = \"~/.local/share/quibbit/weights\"\n"
            "whisper_model = \"large-v3\"\n"
            "language = \"auto\"\n"
            "translate = false\n"
            "\n"
            "[output]\n"
            "clipboard = true\n"
            "stdout = true\n"
            "log_file = \"~/.local/share/quibbit/sessions.log\"\n"
            "\n"
            "[performance]\n"
            "warmup_runs = 3\n"
            "gpu_timeout_ms = 500\n");
  // No ".tmp" file may remain after a save that succeeds.
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(ConfigFile, TextsRoundTripInTheirForms) {
  struct Case { std::string text; std::string line; };
  const Case cases[] = {
      {"shift+\\", "hotkey = 'shift+\\'"},
      {"say \"hi\"", "hotkey = 'say \"hi\"'"},
      {"it's", "hotkey = \"it's\""},
      {"it's \\", "hotkey = \"it's \\\\\""},
      {"two\nlines\\", "hotkey = \"two\\nlines\\\\\""},
      {"tab\there \x7f\x01", "hotkey = \"tab\there \\u007F\\u0001\""},
      {"", "hotkey = \"\""},
      {"日本 ✓", "hotkey = \"日本 ✓\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    config.audio.hotkey = c.text;
    // weights_dir gets the same text, so both string fields must round-trip. Only the hotkey line
    // is looked for.
    config.model.weights_dir = c.text;
    ASSERT_TRUE(qbt::config::save_config(config));
    EXPECT_NE(slurp(file()).find(c.line + "\n"), std::string::npos) << slurp(file());
    // Loading the saved file must give back the same record, with no warning.
    std::string err = capture_stderr([&] { EXPECT_EQ(qbt::config::load_config(), config); });
    EXPECT_EQ(err, "");
  }
}

TEST_F(ConfigFile, SaveRewritesFromTheRecord) {
  // The comment, the unknown key and the [ui] table are absent from the record, so the rewrite
  // drops them. No hotkey line is added, since the file had none.
  spit(file(), "# mine\n[model]\nwhisper_model = 'tiny'\nextra = 1\n[ui]\nx = 2\n");
  Config config = qbt::config::load_config();
  qbt::config::set_whisper_model(config, "base");
  ASSERT_TRUE(qbt::config::save_config(config));
  const std::string text = slurp(file());
  EXPECT_NE(text.find("whisper_model = \"base\"\n"), std::string::npos);
  for (const char* gone : {"# mine", "extra", "[ui]", "hotkey ="}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST_F(ConfigFile, SaveFailuresLeaveTheFileAlone) {
  Config config;
  config.model.whisper_model = "base";

  // The temporary name is taken by a directory.
  spit(file(), "[model]\nwhisper_model = 'tiny'\n");
  // A directory at the temporary name makes the save fail. The original file stays untouched.
  fs::create_directory(file().string() + ".tmp");
  auto r = qbt::config::save_config(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write config temp file: \"" + file().string() + ".tmp\": Is a directory");
  EXPECT_EQ(slurp(file()), "[model]\nwhisper_model = 'tiny'\n");
  fs::remove(file().string() + ".tmp");

  // Anything else at the temporary name is replaced: a FIFO is not waited
  // on, a link is not written through.
  const fs::path tmp = file().string() + ".tmp", victim = home_ / "victim";
  // A FIFO and a symlink at the temporary name. The save must replace each one and neither block
  // nor write through to victim.
  const std::function<void()> odd_tmp[] = {
      [&] { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); },
      [&] {
        spit(victim, "keep me");
        fs::create_symlink(victim, tmp);
      },
  };
  for (const auto& make : odd_tmp) {
    make();
    alarm(30);  // a blocking open would hang here for good
    r = qbt::config::save_config(config);
    alarm(0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    EXPECT_EQ(qbt::config::load_config().model.whisper_model, "base");
    // symlink_status sees the link itself, so even a dangling link left behind would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    spit(file(), "[model]\nwhisper_model = 'tiny'\n");
  }
  EXPECT_EQ(slurp(victim), "keep me");

  // The file itself is a directory with something in it: the rename fails and
  // the temporary file stays.
  fs::remove(file());
  // A non-empty directory at the file's path cannot be replaced by rename. Its contents and the
  // temporary file both stay.
  spit(file() / "keep", "x");
  r = qbt::config::save_config(config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to rename config file: ")) << r.error();
  EXPECT_TRUE(fs::exists(file() / "keep"));
  EXPECT_TRUE(fs::exists(file().string() + ".tmp"));
  fs::remove_all(home_ / ".config");

  // Text that is not UTF-8 cannot be written as TOML.
  spit(file(), "old");
  // 0xff alone is not valid UTF-8. Serialising fails before anything is written, so "old"
  // survives.
  config.model.language = "\xff";
  r = qbt::config::save_config(config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to serialize config: ")) << r.error();
  EXPECT_EQ(slurp(file()), "old");
  config.model.language = "auto";

  // The directory cannot be made: a file stands where ".config" should be.
  fs::remove_all(home_ / ".config");
  // A regular file named .config blocks creating the directory.
  spit(home_ / ".config", "not a directory");
  r = qbt::config::save_config(config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create config dir: ")) << r.error();
}

TEST_F(ConfigFile, HomeUnsetUsesTildeDirectoryInWorkingDirectory) {
  // With no HOME, config_path keeps a literal "~" path relative to the working directory, here
  // home_.
  unsetenv("HOME");
  fs::current_path(home_);
  EXPECT_EQ(qbt::config::config_path(), fs::path("~/.config/quibbit/config.toml"));
  ASSERT_TRUE(qbt::config::save_config(Config{}));
  EXPECT_TRUE(fs::is_regular_file(home_ / "~/.config/quibbit/config.toml"));
  spit(home_ / "~/.config/quibbit/config.toml", "[model]\nwhisper_model = 'base'\n");
  EXPECT_EQ(qbt::config::load_config().model.whisper_model, "base");
}

TEST(ExpandTilde, Table) {
  struct Case { const char* home; const char* in; const char* out; };
  // Only a leading "~/" expands. A trailing slash on HOME is not doubled. An absolute remainder
  // such as "/abs" stands alone. "~" alone, "~bob" and a tilde in the middle are unchanged, and so
  // is everything when HOME is unset.
  const Case cases[] = {
      {"/home/u", "~/a/b", "/home/u/a/b"},
      {"/home/u/", "~/a", "/home/u/a"},
      {"/home/u", "~/", "/home/u/"},
      {"/home/u", "~//abs", "/abs"},
      {"/home/u", "~", "~"},
      {"/home/u", "~bob/x", "~bob/x"},
      {"/home/u", "/etc/x", "/etc/x"},
      {"/home/u", "rel/~/x", "rel/~/x"},
      {nullptr, "~/a", "~/a"},
  };
  // Not a fixture, so the test saves and restores HOME itself.
  std::optional<std::string> old;
  if (const char* h = getenv("HOME")) old = h;
  for (const auto& c : cases) {
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(qbt::config::expand_tilde(c.in), fs::path(c.out)) << c.in;
  }
  setenv("HOME", "/home/u", 1);
  Config config;
  // model_dir is the expanded weights_dir joined with "whisper-" and the model name.
  EXPECT_EQ(qbt::config::model_dir(config), fs::path("/home/u/.local/share/quibbit/weights/whisper-large-v3"));
  config.model.weights_dir = "/data/models";
  qbt::config::set_whisper_model(config, "base");
  EXPECT_EQ(qbt::config::model_dir(config), fs::path("/data/models/whisper-base"));
  if (old) setenv("HOME", old->c_str(), 1); else unsetenv("HOME");
}

}  // namespace
