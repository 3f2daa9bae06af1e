// `quibbit serve`: the JSON answers, a session of requests on a synthetic
// store, and the PID file against a second server and SIGINT. The server runs
// as serve_host, which is the serve command with a PID file of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <algorithm>
#include <climits>
#include <memory>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/desktop.hpp"
#include "fixtures/model_store.hpp"
#include "main/pid_file.hpp"
#include "main/serve_command.hpp"
#include "open_gate.hpp"

namespace {

using qbt::fixtures::StoreSpec;
using qbt::fixtures::TempDir;
using namespace std::chrono_literals;
using qbt::cli::error_answer;
using qbt::cli::json_number;
using qbt::cli::json_string;
using qbt::cli::success_answer;

// Directory of shared test recordings, fixed at build time by the QBT_SHARED_DATA macro.
const std::string kData = QBT_SHARED_DATA;

// Reads the whole file at each call; the tests poll the server's output and error files with it
// while the server runs.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on newlines: a final line without one still counts, and a trailing newline adds no empty
// line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// json_number writes finite values so they parse back exactly, whole ones with ".0", and NaN or
// infinity as null, since JSON has neither.
TEST(ServeJson, NumbersReadBackAsTheSameValue) {
  const double third = 1.0 / 3.0;
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {12.0, "12.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.value;
  // Values whose text is not pinned must read back as the same double through both strtod and the
  // JSON library.
  for (const double v : {third, 1e21, 5e-324, 123456789.125, std::numeric_limits<double>::max()}) {
    const std::string text = json_number(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
  }
}

TEST(ServeJson, TextIsEscapedOnOneLine) {
  const std::string text = "he said \"hi\" \\ then\nleft\r\t\x01 caf\xc3\xa9 \xe2\x9c\x93";
  // The keys come in a fixed order: decode_ms, then encoder_ms, then text.
  const std::string answer = success_answer(1.5, 20.0, text);
  EXPECT_EQ(answer,
            "{\"decode_ms\":1.5,\"encoder_ms\":20.0,\"text\":"
            "\"he said \\\"hi\\\" \\\\ then\\nleft\\r\\t\\u0001 caf\xc3\xa9 \xe2\x9c\x93\"}");
  EXPECT_EQ(answer.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(answer)["text"], text);
  // Bytes that are not UTF-8 cannot make the answer invalid JSON.
  EXPECT_EQ(json_string("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  // A lone 0xff byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD, and error answers escape
  // quotes the same way.
  EXPECT_EQ(error_answer("file not found: /x/\"y\""), "{\"error\":\"file not found: /x/\\\"y\\\"\"}");
}

// A home whose configuration names a synthetic store.
struct Home {
  TempDir dir{"qbt-serve"};
  // The config points weights_dir at ~/w and the model at "test", and the store is written to
  // w/whisper-test under the temp home; the Server sets HOME to that home, so the two meet.
  explicit Home(bool write_store = true, const StoreSpec& spec = StoreSpec::small()) {
    std::filesystem::create_directories(dir / ".config/quibbit");
    qbt::fixtures::write_text_file(dir / ".config/quibbit/config.toml",
                              "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
    if (write_store) {
      auto written = qbt::fixtures::write_model_store(dir / "w/whisper-test", spec);
      EXPECT_TRUE(written) << written.error();
    }
  }
  // The server is given this path as its PID file.
  std::filesystem::path pid_file() const { return dir / "serve.pid"; }
};

// A server whose standard input the test writes to as it goes (a FIFO held
// open for writing here, so its end of input is when the test closes it).
class Server {
 public:
  // Its answers go to a file, or to `stdout_path` (a FIFO, say) when given.
  Server(const Home& home, std::string name, std::optional<std::filesystem::path> stdout_path = std::nullopt,
         const qbt::fixtures::EnvChanges& extra_env = {})
      : home_(home), name_(std::move(name)) {
    // Each server reads its input from its own FIFO, named after it.
    const std::filesystem::path fifo = home.dir / (name_ + ".in");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening with read and write access returns at once even with no reader, and O_CLOEXEC keeps
    // this end out of the child, so the server's input ends only when the test closes this
    // descriptor.
    writer_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    // HOME points at the temp home, and the display and decoder variables are listed with no
    // value, so they do not reach the server from the test's own environment.
    qbt::fixtures::EnvChanges env = {{"HOME", home.dir.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QBT_CPU_DECODER", std::nullopt}};
    env.insert(extra_env.begin(), extra_env.end());
    auto child = qbt::fixtures::ChildProcess::spawn(
        {QBT_SERVE_HOST_EXE, "serve", home.pid_file().string()},
        {.env = env,
         .stdout_path = stdout_path.value_or(home.dir / (name_ + ".out")).string(),
         .stderr_path = (home.dir / (name_ + ".err")).string(),
         .stdin_path = fifo.string()});
    // A failed spawn is reported here, and child_ stays empty.
    EXPECT_TRUE(child) << child.error();
    if (child) child_.emplace(std::move(*child));
  }
  // Closing the input on the way out lets a server that is still running see its input end.
  ~Server() { close_input(); }

  bool wait_ready() {
    // The server writes "[serve] ready" to standard error once it serves, and this polls for that
    // line for up to 30 s.
    return qbt::fixtures::wait_until([&] { return err().find("[serve] ready\n") != std::string::npos; }, 30s);
  }
  // One write must take the whole text; on a FIFO a large write waits until the server has read
  // enough of it.
  void send(const std::string& text) { ASSERT_EQ(::write(writer_, text.data(), text.size()), ssize_t(text.size())); }
  void close_input() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  // Polls without waiting, and is true once the child has ended.
  bool ended() { return child_->wait_for(0ms).has_value(); }
  // Empty when the child is still running at the timeout or was ended by a signal; otherwise its
  // exit code.
  std::optional<int> exit_status(std::chrono::milliseconds timeout) {
    auto status = child_->wait_for(timeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
  pid_t pid() const { return child_->pid(); }
  std::optional<long> max_rss_kib() const { return child_->max_rss_kib(); }
  std::string out() const { return read_file(home_.dir / (name_ + ".out")); }
  std::string err() const { return read_file(home_.dir / (name_ + ".err")); }

 private:
  const Home& home_;
  std::string name_;
  int writer_ = -1;
  std::optional<qbt::fixtures::ChildProcess> child_;
};

std::string write_sine_wav(const std::filesystem::path& path, int rate) {
  // sox makes 0.3 s of a 440 Hz sine, mono and 16-bit, at the given rate.
  auto r = qbt::fixtures::run_program(
      {"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path.string(), "synth", "0.3", "sine", "440"});
  EXPECT_EQ(r.status, 0);
  return path.string();
}

// Six sends make five requests: spaces and tabs around a path are trimmed, blank lines are
// skipped, a CRLF ending is accepted, and a last line without a newline is answered when input
// ends.
TEST(Serve, ASessionGetsOneAnswerPerRequestInOrder) {
  Home home;
  const std::string rate44 = write_sine_wav(home.dir / "a44.wav", 44100);
  qbt::fixtures::write_text_file(home.dir / "text.wav", "this is not a wav file");
  const std::string missing = (home.dir / "missing.wav").string();

  Server server(home, "s");
  server.send("  " + kData + "/jfk_16k_mono_s16.wav \t\n");
  server.send("\n   \n");
  server.send(missing + "\n");
  server.send((home.dir / "text.wav").string() + "\n");
  server.send(rate44 + "\r\n");
  server.send(kData + "/jfk_48k_stereo_s16.wav");  // the last line needs no newline
  server.close_input();
  ASSERT_EQ(server.exit_status(120s), 0) << server.err();

  const auto answers = lines_of(server.out());
  ASSERT_EQ(answers.size(), 5u) << server.out();
  // A success answer is one JSON object with numbers in json_number's form and the keys in fixed
  // order.
  const std::regex success(R"(\{"decode_ms":-?\d+(\.\d+)?(e[-+]?\d+)?,"encoder_ms":\d+(\.\d+)?(e[-+]?\d+)?,"text":".*"\})");
  // Answers 0 and 4 are for the 16 kHz mono and 48 kHz stereo recordings; answers 1 to 3 are for
  // the missing file, the text file and the 44.1 kHz file.
  for (const size_t i : {0u, 4u}) {
    EXPECT_TRUE(std::regex_match(answers[i], success)) << answers[i];
    const auto json = nlohmann::json::parse(answers[i]);
    EXPECT_GT(json["encoder_ms"].get<double>(), 0.0);
    EXPECT_GT(json["decode_ms"].get<double>(), 0.0) << "the CPU decoder measures its time";
  }
  EXPECT_EQ(answers[1], "{\"error\":\"file not found: " + missing + "\"}");
  EXPECT_EQ(answers[2].rfind("{\"error\":\"WAV open failed: " + (home.dir / "text.wav").string() + ": ", 0), 0u)
      << answers[2];
  EXPECT_EQ(answers[3], "{\"error\":\"unsupported sample rate: 44100\"}");

  const auto err = lines_of(server.err());
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err.back(), "[serve] shutdown");
  // Each transcribed request logs one timing line, two in all, while the three failed requests add
  // none.
  const std::regex timing(R"(\[serve\] encode=\d+\.\dms decode=\d+\.\dms total=\d+\.\dms)");
  EXPECT_EQ(std::count_if(err.begin(), err.end(), [&](const std::string& l) { return std::regex_match(l, timing); }),
            2)
      << server.err();
  // On a normal end the PID file is removed.
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

// No decoder can run: the request failed, and the answer says so rather than
// passing off a placeholder as the text.
TEST(Serve, WithoutADecoderTheAnswerIsAnError) {
  StoreSpec spec = StoreSpec::small();
  // With no vocabulary the store has no decoder.
  spec.vocab = qbt::fixtures::Vocab::none;
  Home home(true, spec);
  Server server(home, "s");
  server.send(kData + "/jfk_16k_mono_s16.wav\n");
  server.close_input();
  ASSERT_EQ(server.exit_status(120s), 0) << server.err();
  EXPECT_EQ(server.out(), "{\"error\":\"Decoder error: no decoder available (ggml.bin not found)\"}\n");
  // Standard error logs the failure with the request's total time.
  EXPECT_TRUE(std::regex_search(
      server.err(), std::regex(R"(\[serve\] error: Decoder error: no decoder available \(ggml\.bin not found\) total=\d+\.\dms\n)")))
      << server.err();
}

// A FIFO (or a device) given as the WAV would block the server for good; it
// is refused, and the next request is still answered.
TEST(Serve, AFifoIsRefusedAndTheNextRequestAnswered) {
  Home home;
  const std::filesystem::path fifo = home.dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Server server(home, "s");
  // The FIFO and /dev/zero must both be answered without being read, and then the plain missing
  // path after them.
  server.send(fifo.string() + "\n/dev/zero\n" + (home.dir / "missing.wav").string() + "\n");
  // Input stays open here, so the three answers must come line by line, not at the end of input.
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return lines_of(server.out()).size() == 3; }, 60s))
      << "out:\n" << server.out() << "err:\n" << server.err();
  const auto answers = lines_of(server.out());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "{\"error\":\"WAV open failed: " + fifo.string() + ": not a regular file\"}");
  EXPECT_EQ(answers[1], "{\"error\":\"WAV open failed: /dev/zero: not a regular file\"}");
  EXPECT_EQ(answers[2].rfind("{\"error\":\"file not found: ", 0), 0u) << answers[2];
  server.close_input();
  EXPECT_EQ(server.exit_status(30s), 0);
}

// Past 30 s a recording is transcribed window after window into one answer.
TEST(Serve, ALongRecordingIsOneAnswerOverItsWindows) {
  Home home;
  const std::string jfk = kData + "/jfk_16k_mono_s16.wav";
  const std::filesystem::path long_wav = home.dir / "long.wav";
  // The JFK recording three times over makes about 33 s, longer than one 30 s window.
  ASSERT_EQ(qbt::fixtures::run_program({"sox", jfk, jfk, jfk, long_wav.string()}).status, 0);  // 33 s
  Server server(home, "s");
  server.send(long_wav.string() + "\n" + jfk + "\n");
  server.close_input();
  ASSERT_EQ(server.exit_status(120s), 0) << server.err();
  const auto answers = lines_of(server.out());
  ASSERT_EQ(answers.size(), 2u) << server.out();
  for (const auto& answer : answers) {
    const auto json = nlohmann::json::parse(answer);
    EXPECT_TRUE(json.contains("text") && json.contains("encoder_ms")) << answer;
  }
  // Two windows, then one: three decodes.
  const std::string err = server.err();
  size_t decodes = 0;
  // Each "[whisper] GPU decode: " line on standard error counts as one decode.
  for (auto at = err.find("[whisper] GPU decode: "); at != std::string::npos;
       at = err.find("[whisper] GPU decode: ", at + 1))
    ++decodes;
  EXPECT_EQ(decodes, 3u) << err;
}

TEST(Serve, BlankInputIsAnsweredWithNothing) {
  Home home;
  Server server(home, "s");
  server.send("\n  \n\t\n");
  server.close_input();
  ASSERT_EQ(server.exit_status(30s), 0) << server.err();
  // Blank lines get no answer at all, not even an error.
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(lines_of(server.err()).back(), "[serve] shutdown");
}

TEST(Serve, ALineThatIsNotUtf8IsAnsweredAndServingGoesOn) {
  Home home;
  Server server(home, "s");
  // The first line holds the byte 0xff, which is not UTF-8 on its own.
  server.send("/no/such\xff.wav\n/no/such.wav\n");
  server.close_input();
  ASSERT_EQ(server.exit_status(30s), 0) << server.err();
  EXPECT_EQ(server.out(),
            "{\"error\":\"request is not valid UTF-8\"}\n"
            "{\"error\":\"file not found: /no/such.wav\"}\n");
  EXPECT_EQ(lines_of(server.err()).back(), "[serve] shutdown");
}

// No path is as long as PATH_MAX bytes: a longer line is refused whole, one
// answer whatever it holds, and the next line is read as a request again.
TEST(Serve, ALineLongerThanAPathIsOneRefusal) {
  Home home;
  // Paths of PATH_MAX - 1 and PATH_MAX bytes.
  std::string longest(PATH_MAX - 1, 'a'), over(PATH_MAX, 'a');
  // The first is answered as a path not found, and the second is refused as too long.
  longest[0] = over[0] = '/';
  const std::string missing = (home.dir / "missing.wav").string();
  Server server(home, "s");
  server.send(longest + "\n");
  server.send(over + "\n");
  // 5,000 bytes of 0xff are refused for their length, not as bad UTF-8.
  server.send(std::string(5000, '\xff') + "\n");
  server.send(missing + "\n");
  // A too-long last line with no newline still gives one refusal when input ends.
  server.send(std::string(3 * PATH_MAX, 'b'));  // the last line, without its newline
  server.close_input();
  ASSERT_EQ(server.exit_status(30s), 0) << server.err();
  const std::string too_long = "{\"error\":\"request too long\"}";
  const std::vector<std::string> expected{"{\"error\":\"file not found: " + longest + "\"}", too_long, too_long,
                                          "{\"error\":\"file not found: " + missing + "\"}", too_long};
  EXPECT_EQ(lines_of(server.out()), expected);
}

// A huge line is read and dropped as it comes: the server's peak memory
// grows by far less than the line's size.
TEST(Serve, AHugeLineIsNeverHeldWhole) {
  Home home;
  const std::string missing = (home.dir / "missing.wav").string();
  // A server given one short request sets the peak memory that the second one is measured against.
  Server baseline(home, "baseline");
  baseline.send(missing + "\n");
  baseline.close_input();
  ASSERT_EQ(baseline.exit_status(60s), 0) << baseline.err();
  ASSERT_TRUE(baseline.max_rss_kib());

  // 64 MiB; the limit below lets the peak grow by only a quarter of it, 16,384 KiB over the
  // baseline.
  constexpr size_t kLine = 64u << 20;
  Server server(home, "s");
  {
    // Made once the server has started, so that its copy of this process
    // at the fork does not count.
    std::string input(kLine, 'x');
    input += "\n" + missing + "\n";
    // The FIFO holds far less than 64 MiB, so this write completes only as the server reads and
    // drops the line.
    server.send(input);
  }
  server.close_input();
  ASSERT_EQ(server.exit_status(60s), 0) << server.err();
  EXPECT_EQ(server.out(), "{\"error\":\"request too long\"}\n{\"error\":\"file not found: " + missing + "\"}\n");
  ASSERT_TRUE(server.max_rss_kib());
  EXPECT_LT(*server.max_rss_kib(), *baseline.max_rss_kib() + long(kLine / 4 / 1024))
      << "baseline " << *baseline.max_rss_kib() << " KiB";
}

TEST(Serve, ClosedStandardInputIsAnEmptyInputNotAHang) {
  Home home;
  // The shell closes descriptor 0 before the server starts, as `serve <&-`.
  auto child = qbt::fixtures::ChildProcess::spawn(
      {"/bin/sh", "-c", "exec \"$0\" serve \"$1\" <&-", QBT_SERVE_HOST_EXE, home.pid_file().string()},
      {.env = {{"HOME", home.dir.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QBT_CPU_DECODER", std::nullopt}},
       .stdout_path = (home.dir / "s.out").string(),
       .stderr_path = (home.dir / "s.err").string()});
  ASSERT_TRUE(child) << child.error();
  // A server whose descriptor 0 is closed must treat it as the end of input and stop, not wait.
  const auto status = child->wait_for(30s);
  ASSERT_TRUE(status) << "the server hangs: " << read_file(home.dir / "s.err");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const auto err = lines_of(read_file(home.dir / "s.err"));
  ASSERT_GE(err.size(), 2u);
  // It still gets ready, then shuts down with nothing answered.
  EXPECT_EQ(err[err.size() - 2], "[serve] ready");
  EXPECT_EQ(err.back(), "[serve] shutdown");
  EXPECT_EQ(read_file(home.dir / "s.out"), "");
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

TEST(Serve, AClientThatClosesTheAnswersEndsTheServerNormally) {
  Home home;
  const auto answers = home.dir / "answers";
  ASSERT_EQ(::mkfifo(answers.c_str(), 0600), 0);
  // A non-blocking reader holds the answers FIFO open so the server's standard output can be
  // opened on it; the reader is closed once the server is ready.
  int reader = ::open(answers.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Server server(home, "s", answers);
  ASSERT_TRUE(server.wait_ready()) << server.err();
  ::close(reader);
  // Answering this request writes to a FIFO with no reader left.
  server.send("/no/such.wav\n");
  const auto status = server.exit_status(30s);
  // The failed write must end the server with status 0, not by a signal.
  ASSERT_EQ(status, 0) << "ended by a signal, or not at all: " << server.err();
  EXPECT_EQ(lines_of(server.err()).back(), "[serve] shutdown");
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
}

TEST(Serve, APidFileThatIsNotAServersIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const Home&, pid_t)> make;
  };
  // A live process that is no server; the first case writes its PID into the PID file.
  auto sleeper = qbt::fixtures::ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  const Case cases[] = {
      {"a live process that is not a server",
       [](const Home& h, pid_t other) { qbt::fixtures::write_text_file(h.pid_file(), std::to_string(other)); }},
      {"a FIFO", [](const Home& h, pid_t) { ASSERT_EQ(::mkfifo(h.pid_file().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home(/*write_store=*/true);
    c.make(home, sleeper->pid());
    Server server(home, "s");
    ASSERT_TRUE(server.wait_ready()) << server.err();
    // The file now holds the new server's PID.
    EXPECT_EQ(qbt::cli::read_pid_file(home.pid_file()), server.pid());
    server.close_input();
    ASSERT_EQ(server.exit_status(30s), 0) << server.err();
  }
  // The sleeper must still be running, so the process named in the replaced file was left alive.
  EXPECT_TRUE(sleeper->running()) << "the other process was touched";
}

TEST(Serve, OddStoreFilesAreReportedAndNeverHangTheStart) {
  struct Case {
    const char* what;
    std::function<void(const Home&)> make;
    std::string line;
  };
  // The store path under a given home, as the config names it.
  const auto store = [](const Home& h) { return h.dir / "w/whisper-test"; };
  // Swaps a file for a FIFO of the same name; opening such a FIFO to read waits until there is a
  // writer.
  const auto replace_with_fifo = [](const std::filesystem::path& p) {
    std::filesystem::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  // Each case breaks one file; the server must still end with status 0 once its input closes, and
  // log the given line.
  const Case cases[] = {
      {"config.toml is a FIFO", [&](const Home& h) { replace_with_fifo(h.dir / ".config/quibbit/config.toml"); },
       "[quibbit] Warning: config read error: \"{home}/.config/quibbit/config.toml\": not a regular file, using "
       "defaults"},
      {"manifest.json links to /dev/zero",
       [&](const Home& h) {
         std::filesystem::remove(store(h) / "manifest.json");
         std::filesystem::create_symlink("/dev/zero", store(h) / "manifest.json");
       },
       "[quibbit] Failed to load Whisper weights: Failed to read \"{home}/w/whisper-test/manifest.json\": "
       "not a regular file"},
      // The filterbank: a FIFO fails the start, a device is no bank either.
      {"mel_fb_whisper.bin is a FIFO", [&](const Home& h) { replace_with_fifo(store(h) / "mel_fb_whisper.bin"); },
       "[quibbit] Failed to create Whisper pipeline: Inference error: Failed to read mel filterbank: "
       "\"{home}/w/whisper-test/mel_fb_whisper.bin\": not a regular file"},
      {"mel_fb_whisper.bin links to /dev/zero",
       [&](const Home& h) { std::filesystem::create_symlink("/dev/zero", store(h) / "mel_fb_whisper.bin"); },
       "[quibbit] Failed to create Whisper pipeline: Inference error: Failed to read mel filterbank: "
       "\"{home}/w/whisper-test/mel_fb_whisper.bin\": not a regular file"},
      // The fallback file is passed over and the bank computed.
      {"mel_fb_400.bin is a FIFO",
       [&](const Home& h) {
         std::filesystem::create_directories(h.dir / ".local/share/quibbit/weights");
         replace_with_fifo(h.dir / ".local/share/quibbit/weights/mel_fb_400.bin");
       },
       "[mel] mel_fb_400.bin not found — computing HTK filterbank (201 bins)"},
      {"vocab.json is a FIFO", [&](const Home& h) { replace_with_fifo(store(h) / "vocab.json"); },
       "[quibbit] vocab.json unreadable (I/O error: not a regular file), no decoder"},
      {"vocab.json is empty", [&](const Home& h) { qbt::fixtures::write_text_file(store(h) / "vocab.json", "{}"); },
       "[quibbit] vocab.json malformed (Tokenizer error: vocab.json is empty), no decoder"},
      {"vocab.json is missing", [&](const Home& h) { std::filesystem::remove(store(h) / "vocab.json"); },
       "[quibbit] vocab.json not found (I/O error: No such file or directory), no decoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    c.make(home);
    Server server(home, "s");
    server.close_input();
    ASSERT_EQ(server.exit_status(60s), 0) << server.err();
    std::string line = c.line;
    // Only the first {home} is filled in, and each expected line holds at most one.
    if (const auto at = line.find("{home}"); at != std::string::npos) line.replace(at, 6, home.dir.path().string());
    // The line must appear whole, newline included.
    EXPECT_NE(server.err().find(line + "\n"), std::string::npos) << server.err();
  }
}

TEST(Serve, ASecondServerEndsWithStatusOneAfterItsEngineStarts) {
  Home home;
  Server first(home, "first");
  ASSERT_TRUE(first.wait_ready()) << first.err();
  // The PID file names the first server while it runs.
  ASSERT_EQ(qbt::cli::read_pid_file(home.pid_file()), first.pid());

  Server second(home, "second");
  // The second server starts its engine, finds the first's PID file, and ends with status 1 and no
  // answers.
  ASSERT_EQ(second.exit_status(30s), 1) << second.err();
  EXPECT_EQ(lines_of(second.err()).back(),
            "[serve] error: another server is already running (PID " + std::to_string(first.pid()) + ")");
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(qbt::cli::read_pid_file(home.pid_file()), first.pid()) << "the running server's file is left alone";

  // The engine comes first: without a store the second one never gets as
  // far as the PID file and ends as an engine failure does.
  std::filesystem::remove_all(home.dir / "w");
  Server third(home, "third");
  ASSERT_EQ(third.exit_status(30s), 0);
  EXPECT_NE(third.err().find("[quibbit] Failed to load Whisper weights: "), std::string::npos) << third.err();
  EXPECT_EQ(third.err().find("[serve]"), std::string::npos) << third.err();
}

// Servers whose engines are ready together, held at the PID file until all
// are there: exactly one serves, and each other one names it and ends with
// status 1.
TEST(Serve, OfServersStartedAtOnceExactlyOneServes) {
  Home home;
  constexpr int kServers = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own gate file; the gate's environment holds each server just before the
    // PID file until it is released.
    qbt::test::OpenGate gate(home.dir / ("gate" + std::to_string(round)));
    ASSERT_TRUE(gate.ok());
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < kServers; ++i)
      servers.push_back(std::make_unique<Server>(home, "r" + std::to_string(round) + "s" + std::to_string(i),
                                                 std::nullopt, gate.env(home.pid_file())));
    // Every server must reach the gate, unless it ended first.
    const bool all_at_gate = qbt::fixtures::wait_until(
        [&] {
          return std::all_of(servers.begin(), servers.end(),
                             [&](auto& s) { return gate.waiting(s->pid()) || s->ended(); });
        },
        120s);
    // The gate is released before the check, so a timeout leaves no server held.
    gate.release();
    ASSERT_TRUE(all_at_gate);

    // A server serves once it has logged ready.
    const auto serving = [](Server& s) { return s.err().find("[serve] ready\n") != std::string::npos; };
    const bool settled = qbt::fixtures::wait_until(
        [&] { return std::all_of(servers.begin(), servers.end(), [&](auto& s) { return s->ended() || serving(*s); }); },
        120s);
    // On timeout, each server still undecided is reported with its error output.
    if (!settled) {
      for (auto& s : servers)
        if (!s->ended() && !serving(*s)) ADD_FAILURE() << "server " << s->pid() << " neither serves nor ended:\n" << s->err();
    }
    ASSERT_TRUE(settled);
    std::vector<Server*> winners;
    for (auto& s : servers)
      if (serving(*s)) winners.push_back(s.get());
    // Exactly one server may serve, and the PID file must name it.
    ASSERT_EQ(winners.size(), 1u) << "servers running side by side";
    Server& winner = *winners.front();
    EXPECT_EQ(qbt::cli::read_pid_file(home.pid_file()), winner.pid());
    for (auto& s : servers) {
      if (s.get() == &winner) continue;
      // No other server is serving, so settled means it has ended, and a zero wait is enough.
      EXPECT_EQ(s->exit_status(0ms), 1) << s->err();
      EXPECT_EQ(lines_of(s->err()).back(),
                "[serve] error: another server is already running (PID " + std::to_string(winner.pid()) + ")");
    }
    winner.close_input();
    ASSERT_EQ(winner.exit_status(30s), 0) << winner.err();
    // The three rounds share one home, so each must leave the PID file removed for the next.
    EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
  }
}

TEST(Serve, SigintRemovesThePidFileAtOnceAndEndsAtTheNextLine) {
  Home home;
  // A PID file holding text that is no PID is treated as stale.
  qbt::fixtures::write_text_file(home.pid_file(), "not a pid");  // stale: replaced
  Server server(home, "s");
  ASSERT_TRUE(server.wait_ready()) << server.err();
  ASSERT_EQ(qbt::cli::read_pid_file(home.pid_file()), server.pid());

  // SIGINT must remove the PID file while the server is still waiting for a line.
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return !std::filesystem::exists(home.pid_file()); }))
      << "the PID file outlived the interrupt";
  // The server is still running 300 ms later, so the interrupt does not end it at once.
  EXPECT_FALSE(server.exit_status(300ms)) << "the server ended before the next line";
  // A second interrupt is handled the same way, not by the default action.
  ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
  EXPECT_FALSE(server.exit_status(300ms));

  // The line read after the interrupts is not transcribed, and the server shuts down with status
  // 0.
  server.send(kData + "/jfk_16k_mono_s16.wav\n");
  ASSERT_EQ(server.exit_status(30s), 0) << server.err();
  EXPECT_EQ(server.out(), "") << "the line read after the interrupt is not answered";
  EXPECT_EQ(lines_of(server.err()).back(), "[serve] shutdown");
}

}  // namespace
