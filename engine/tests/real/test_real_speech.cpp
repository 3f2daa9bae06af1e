// The real Whisper base model on real and synthesised speech, through the
// commands a user runs. The model store is installed by the real_model
// fixture (tools/real_model/install_base.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>

#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"
#include "fixtures/process.hpp"

namespace {

const std::string kData = QBT_SHARED_DATA;

// A home whose configuration uses the installed base model with `language`.
struct Home {
  // Constructed before the constructor body runs, so the directory exists when the configuration
  // is written; `language` goes verbatim into a quoted TOML string.
  qbt::fixtures::TempDir dir{"qbt-real"};
  explicit Home(const std::string& language = "auto") {
    std::filesystem::create_directories(dir / ".config/quibbit");
    qbt::fixtures::write_text_file(dir / ".config/quibbit/config.toml",
                              "[model]\nweights_dir = \"" QBT_REAL_WEIGHTS "\"\nwhisper_model = \"base\"\n"
                              "language = \"" + language + "\"\n");
  }
  // HOME points the program at this configuration; DISPLAY and WAYLAND_DISPLAY are given no value,
  // so the run does not see a display from the test's own environment.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  }
};

// The process id in a PID file, or 0.
pid_t read_pid(const char* path) {
  // A missing file or a first token that is not a number leaves the extraction failed and gives 0,
  // which the caller treats as no server.
  std::ifstream in(path);
  long pid = 0;
  return (in >> pid) ? static_cast<pid_t>(pid) : 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The text of the "[quibbit] Transcription: " line.
std::string transcription(const std::string& out) {
  const std::string tag = "[quibbit] Transcription: ";
  const auto at = out.find(tag);
  // Without the tag the result is empty, so expect_jfk then reports every phrase as missing.
  if (at == std::string::npos) return {};
  const auto start = at + tag.size();
  // When no newline follows, find gives npos and npos - start exceeds what is left, so substr
  // takes the rest of the output.
  return out.substr(start, out.find('\n', start) - start);
}

void expect_jfk(const std::string& text) {
  const std::string t = lower(text);
  for (const char* phrase : {"my fellow americans", "your country", "do for you"})
    EXPECT_NE(t.find(phrase), std::string::npos) << "'" << phrase << "' missing from: " << text;
}

TEST(RealSpeech, FileCommandTranscribesTheRecordingAtBothRates) {
  Home home;
  std::string texts[2];
  int i = 0;
  for (const char* wav : {"/jfk_16k_mono_s16.wav", "/jfk_48k_stereo_s16.wav"}) {
    auto r = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", kData + wav}, {.env = home.env()}, qbt::fixtures::kLongRun);
    EXPECT_EQ(r.exit_code(), 0);
    // stderr must hold this exact line for both the 16 kHz mono and the 48 kHz stereo file.
    EXPECT_NE(r.err.find("detected language token: 50259\n"), std::string::npos) << wav << r.err;
    texts[i] = transcription(r.out);
    expect_jfk(texts[i++]);
  }
}

TEST(RealSpeech, BothDecoderPathsGiveTheSameText) {
  Home home;
  auto gpu = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", kData + "/jfk_16k_mono_s16.wav"}, {.env = home.env()}, qbt::fixtures::kLongRun);
  auto env = home.env();
  // Setting QBT_CPU_DECODER, even to the empty string, selects the CPU decoder, which its stdout
  // confirms; the two texts must then match exactly.
  env["QBT_CPU_DECODER"] = "";
  auto cpu = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", kData + "/jfk_16k_mono_s16.wav"}, {.env = env}, qbt::fixtures::kLongRun);
  EXPECT_NE(cpu.out.find("[quibbit] CPU decode: "), std::string::npos) << cpu.out;
  expect_jfk(transcription(cpu.out));
  EXPECT_EQ(transcription(gpu.out), transcription(cpu.out));
}

// Words of `s`, lower case, without punctuation (apostrophes kept).
std::vector<std::string> words(const std::string& s) {
  std::string cleaned;
  // Punctuation other than the apostrophe becomes a space and everything else is lower-cased, so
  // "Guten Morgen, wie" gives guten, morgen, wie and "s'il" stays one word.
  for (unsigned char c : s) cleaned += (std::ispunct(c) && c != '\'') ? ' ' : static_cast<char>(std::tolower(c));
  std::istringstream in(cleaned);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Word-level edit distance.
size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // Two rows of the Levenshtein table over words: prev[j] starts as j, the cost of inserting j
  // hypothesis words, and each cell takes the cheapest of deletion, insertion, and substitution or
  // match. For ref "the quick fox" and hyp "the fox" the result is 1; an empty reference gives
  // hyp.size().
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    // After the swap, prev holds the row just finished, which is why the answer is read from prev.
    std::swap(prev, cur);
  }
  return prev[hyp.size()];
}

// Recordings past 30 s, cut into windows where they pause: every phrase of
// every repetition comes out, in order, and silence adds no made-up word.
TEST(RealSpeech, ALongRecordingIsTranscribedWindowAfterWindow) {
  Home home;
  const std::string jfk = kData + "/jfk_16k_mono_s16.wav";
  const std::string padded = (home.dir / "padded.wav").string();  // 30.0 s
  // pad 0 19 adds 19 s of silence at the end and none at the start.
  ASSERT_EQ(qbt::fixtures::run_program({"sox", jfk, padded, "pad", "0", "19"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> sox_args;  // after "sox", before the output
    std::vector<std::string> effects;
    int repetitions;
    long nan_at = -1;  // a sample overwritten with a NaN (float files)
    // The phrases every repetition must hold; spoken softly, "americans" is
    // sometimes heard as "america".
    std::vector<const char*> phrases = {"my fellow americans", "your country", "do for you", "do for your country"};
  };
  // 19.0000625 s is 19 s plus one sample at 16 kHz (1 / 16000 = 0.0000625 s), which puts the
  // recording just past 30 s.
  const Case cases[] = {
      {"six back to back", {jfk, jfk, jfk, jfk, jfk, jfk}, {}, 6},
      {"then 25 s of silence", {jfk}, {"pad", "0", "25"}, 1},
      {"padded to one sample past 30 s", {jfk}, {"pad", "0", "19.0000625"}, 1},
      {"silence to 30 s, then again", {padded, jfk}, {}, 2},
      // Spoken softly (RMS 0.0014), amid 20 s and 30 s of silence.
      {"quietly amid silence", {jfk}, {"vol", "0.01", "pad", "20", "30"}, 1, -1,
       {"my fellow america", "your country", "do for you", "do for your country"}},
      {"four times as float, one sample a NaN", {jfk, jfk, jfk, jfk, "-e", "floating-point", "-b", "32"}, {}, 4,
       200'000},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same long.wav; sox concatenates several inputs by default, and the
    // effects follow the output name.
    const std::filesystem::path wav = home.dir / "long.wav";
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), c.sox_args.begin(), c.sox_args.end());
    argv.push_back(wav.string());
    argv.insert(argv.end(), c.effects.begin(), c.effects.end());
    ASSERT_EQ(qbt::fixtures::run_program(argv).status, 0) << c.name;
    if (c.nan_at >= 0) {
      // The first "data" in the file is the chunk's id: the header comes first.
      std::fstream f(wav, std::ios::in | std::ios::out | std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const auto data = bytes.find("data");
      ASSERT_NE(data, std::string::npos) << c.name;
      const uint32_t nan = 0x7fc00000;
      // Skips the chunk's 4-byte id and 4-byte length, then 4 bytes per 32-bit float sample:
      // sample 200000 sits 800008 bytes past "data", 12.5 s into the first 16 kHz repetition.
      f.seekp(static_cast<std::streamoff>(data + 8 + 4 * static_cast<size_t>(c.nan_at)));
      f.write(reinterpret_cast<const char*>(&nan), 4);
      ASSERT_TRUE(f.flush()) << c.name;
    }
    auto r = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", wav.string()}, {.env = home.env()},
                                        qbt::fixtures::kLongRun);
    const std::string text = lower(transcription(r.out));
    // Phrases are searched in order, each from the end of the last match, so every repetition must
    // follow the one before and its phrases keep their spoken order.
    size_t at = 0;
    for (int round = 0; round < c.repetitions; ++round)
      for (const char* phrase : c.phrases) {
        at = text.find(phrase, at);
        ASSERT_NE(at, std::string::npos) << c.name << ": '" << phrase << "' missing in repetition " << round + 1
                                         << ": " << text;
        at += std::string_view(phrase).size();
      }
    // No further "my fellow americans" may follow the last expected one, so no repetition is
    // transcribed twice.
    EXPECT_EQ(text.find("my fellow americans", at), std::string::npos) << c.name << ": " << text;
    // Nothing alphanumeric may follow the last phrase: trailing silence must add no word.
    EXPECT_TRUE(std::none_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                             [](unsigned char ch) { return std::isalnum(ch); }))
        << c.name << ": a word after the speech: " << text;
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
  }
}

// Sentences spoken by espeak-ng. The bounds were set from the first correct
// run (English 6 errors in 39 words, German and French 4 in 14) with margin
// for robotic speech on the edge of a decision.
TEST(RealSpeech, SynthesisedSentencesStayWithinTheirWordErrorRate) {
  struct Sentence {
    const char* language;
    const char* text;
  };
  const Sentence sentences[] = {
      {"en", "The quick brown fox jumps over the lazy dog."},
      {"en", "Please send the report to the office before noon tomorrow."},
      {"en", "It is a beautiful day and the children are playing in the park."},
      {"en", "My phone number is easy to remember."},
      {"de", "Guten Morgen, wie geht es dir heute?"},
      {"fr", "Je voudrais une tasse de café, s'il vous plaît."},
  };
  qbt::fixtures::TempDir tmp;
  size_t errors[2] = {0, 0}, total[2] = {0, 0};
  int n = 0;
  for (const auto& s : sentences) {
    const std::string raw = (tmp / ("s" + std::to_string(n) + ".wav")).string();
    const std::string wav = (tmp / ("s" + std::to_string(n++) + "_16k.wav")).string();
    // espeak-ng writes at its own rate; sox converts the result to 16 kHz mono 16-bit, like the
    // recording used elsewhere.
    ASSERT_EQ(qbt::fixtures::run_program({"espeak-ng", "-v", s.language, "-w", raw, s.text}).status, 0);
    ASSERT_EQ(qbt::fixtures::run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav}).status, 0);
    // A separate home for each sentence, configured for that sentence's language instead of auto.
    Home home(s.language);
    auto r = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", wav}, {.env = home.env()}, qbt::fixtures::kLongRun);
    const std::string heard = transcription(r.out);
    const auto ref = words(s.text);
    const size_t e = word_errors(ref, words(heard));
    // Index 0 pools English, index 1 German and French; each rate is total errors over total
    // reference words, so a long sentence weighs more.
    const int k = std::string(s.language) == "en" ? 0 : 1;
    errors[k] += e;
    total[k] += ref.size();
    std::printf("[%s] WER %zu/%zu: \"%s\" heard \"%s\"\n", s.language, e, ref.size(), s.text, heard.c_str());
  }
  const double english = double(errors[0]) / total[0], other = double(errors[1]) / total[1];
  std::printf("word error rate: English %.2f, German and French %.2f\n", english, other);
  // The 39 English reference words allow at most 11 errors (11 / 39 = 0.28, 12 / 39 = 0.31).
  EXPECT_LE(english, 0.30);
  EXPECT_LE(other, 0.55);
}

// `quibbit serve` itself, with the real /tmp PID file: skipped while a real
// server on this machine holds it.
TEST(RealSpeech, ServeAnswersTheRecordingAtBothRates) {
  // kill with signal 0 only tests that the process exists, so a stale PID file does not skip the
  // test.
  if (const auto pid = read_pid("/tmp/quibbit-serve.pid"); pid > 0 && ::kill(pid, 0) == 0)
    GTEST_SKIP() << "a server is running (PID " << pid << ")";
  Home home;
  // stdin gets one path per line, and each answer is expected as one JSON line on stdout.
  qbt::fixtures::write_text_file(home.dir / "requests",
                            kData + "/jfk_16k_mono_s16.wav\n" + kData + "/jfk_48k_stereo_s16.wav\n");
  qbt::fixtures::SpawnOptions options{.env = home.env(),
                                      .stdin_path = (home.dir / "requests").string()};
  options.env["QBT_CPU_DECODER"] = std::nullopt;
  const auto r = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "serve"}, options, std::chrono::minutes(5));
  const std::string& err = r.err;
  ASSERT_EQ(r.exit_code(), 0) << err;
  std::istringstream answers(r.out);
  int n = 0;
  for (std::string line; std::getline(answers, line); ++n) {
    // With exceptions off, a malformed line parses to a discarded value, not an object, so it
    // fails the assertion instead of throwing.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(json.is_object() && json.contains("text")) << line;
    EXPECT_GT(json["encoder_ms"].get<double>(), 0.0);
    EXPECT_GT(json["decode_ms"].get<double>(), 0.0);
    expect_jfk(json["text"].get<std::string>());
  }
  // Exactly one answer per request, and stderr must report the shutdown.
  EXPECT_EQ(n, 2) << r.out;
  EXPECT_NE(err.find("[serve] shutdown\n"), std::string::npos) << err;
}

}  // namespace
