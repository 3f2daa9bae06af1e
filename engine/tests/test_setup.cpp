// Model setup against a local stand-in for the model hub: download_file over
// HTTP and HTTPS, setup_model's conversion into the store, and the `setup`
// command of the built program end to end.
#include "download/download_file.hpp"
#include "download/mel_filterbank.hpp"
#include "download/setup_model.hpp"
#include "config/config.hpp"
#include "weights/manifest.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/tensor_file.hpp"
#include "gpu/device.hpp"
#include "fixtures/hub_checkpoint.hpp"
#include "fixtures/model_store.hpp"
#include "fixtures/hub_server.hpp"
#include "fixtures/process.hpp"
#include "fixtures/scoped_env.hpp"

#include <arpa/inet.h>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

namespace {

using namespace qbt::download;
namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;


const fs::path kHubScript = fs::path(QBT_SOURCE_DIR) / "tools" / "hub_server.py";
const fs::path kVocab = fs::path(QBT_SHARED_DATA) / "vocab.json";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an exception, so a comparison against it fails instead of aborting the test.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Same as read_bytes, but returns a string; used for logs, manifests and configuration files.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on '\n' and drops the newline itself. A trailing newline adds no empty last element, so
// "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // A last line without a newline is still kept, so "a\nb" also gives {"a", "b"}; empty text gives
  // no lines at all.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A port on which nothing listens: bound once, then released.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port; getsockname reads back which one it was.
  // Closing the socket leaves that port with no listener, so a connection to it is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// download_file

class DownloadFile : public ::testing::Test {
 protected:
  // 2,500,000 bytes is exactly 2.5 in the decimal megabytes of the log lines, so the expected
  // texts below can be written out in full.
  static constexpr std::size_t kBlobBytes = 2'500'000;

  // Built once for the whole suite: one blob under the root, and two servers, plain and TLS,
  // serving that same root. Every test therefore compares against identical bytes.
  static void SetUpTestSuite() {
    root_ = new qbt::fixtures::TempDir();
    const fs::path dir = root_->path() / "r" / "resolve" / "main";
    fs::create_directories(dir);
    std::vector<char> blob(kBlobBytes);
    // i*7 alone would repeat every 256 bytes; the added i/251 term shifts the values as i grows,
    // so a chunk written at a wrong offset still fails the byte comparison.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(dir / "blob.bin", std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));
    // The last argument turns on TLS: https_ is the server whose CA file SetUp installs and whose
    // certificate goes untrusted once that file is unset.
    http_ = new qbt::fixtures::HubServer(kHubScript, root_->path(), false);
    https_ = new qbt::fixtures::HubServer(kHubScript, root_->path(), true);
  }
  // The servers are deleted before the directory they serve.
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete root_;
  }
  // A server that failed to start would make every download fail for an unrelated reason, so each
  // test stops here instead. SetUp runs before each test, so CURL_CA_BUNDLE is set afresh even
  // after a test unsets it.
  void SetUp() override {
    ASSERT_TRUE(http_->running() && https_->running()) << "the local hub did not start";
    ::setenv("CURL_CA_BUNDLE", https_->ca_file().c_str(), 1);
  }

  // The mode goes into the base URL, ahead of the file path, and picks one of the hub's behaviours
  // by name, such as "/stall" or "/redirect".
  static std::string blob_url(const qbt::fixtures::HubServer& server, const std::string& mode = "") {
    return server.base_url(mode) + "/r/resolve/main/blob.bin";
  }
  // The expected bytes are read back from disk on each call rather than kept in memory.
  static std::vector<std::uint8_t> blob() { return read_bytes(root_->path() / "r/resolve/main/blob.bin"); }

  // A fresh output directory for each test, while the static members below are shared by the whole
  // suite.
  qbt::fixtures::TempDir out_;
  static inline qbt::fixtures::TempDir* root_ = nullptr;
  static inline qbt::fixtures::HubServer* http_ = nullptr;
  static inline qbt::fixtures::HubServer* https_ = nullptr;
};

TEST_F(DownloadFile, StreamsTheBodyOverHttpAndHttpsWithProgressLines) {
  // Both servers serve one root and write to one destination, so the second download must replace
  // the first's file for the byte comparison to pass.
  for (const qbt::fixtures::HubServer* server : {http_, https_}) {
    const fs::path dest = out_.path() / "blob.bin";
    CaptureStderr();
    auto done = download_file(blob_url(*server), dest);
    const auto lines = lines_of(GetCapturedStderr());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_bytes(dest), blob());

    // At least four lines: the start line, one or more progress lines, the 100% line and the final
    // total.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "[quibbit] Downloading blob.bin...");
    EXPECT_EQ(lines.back(), "[quibbit] Downloaded 2.5 MB");
    // The line before last is the completed step. It shows bytes over total in decimal megabytes
    // with one decimal: 2,500,000 / 1,000,000 = 2.5.
    EXPECT_EQ(lines[lines.size() - 2], "[quibbit] 2.5 MB / 2.5 MB (100.0%)");
    const std::regex progress(R"(\[quibbit\] (\d+\.\d) MB / 2\.5 MB \((\d+\.\d)%\))");
    double last_percent = 0.0;
    // Every line between the first and the last must match the progress pattern, and its
    // percentage must strictly rise, so no step is printed twice.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, progress)) << lines[i];
      const double percent = std::stod(m[2]);
      EXPECT_GT(percent, last_percent) << lines[i];
      last_percent = percent;
    }
  }
}

// With no known length, or a body of zero bytes, no progress can be computed. Only the start line
// and the done line appear, and the empty body still creates an empty file.
TEST_F(DownloadFile, WithoutALengthThereIsNoProgressLine) {
  struct Case {
    const char* mode;
    std::size_t bytes;
    const char* done_line;
  };
  for (const Case& c : {Case{"/no-length", kBlobBytes, "[quibbit] Downloaded 2.5 MB"},
                        Case{"/empty", 0, "[quibbit] Downloaded 0.0 MB"}}) {
    const fs::path dest = out_.path() / "blob.bin";
    CaptureStderr();
    auto done = download_file(blob_url(*http_, c.mode), dest);
    const auto lines = lines_of(GetCapturedStderr());
    ASSERT_TRUE(done) << c.mode << ": " << done.error();
    EXPECT_EQ(lines, (std::vector<std::string>{"[quibbit] Downloading blob.bin...", c.done_line})) << c.mode;
    ASSERT_TRUE(fs::exists(dest)) << c.mode;
    EXPECT_EQ(fs::file_size(dest), c.bytes) << c.mode;
  }
}

TEST_F(DownloadFile, FollowsRedirects) {
  // The redirect is followed over TLS, and the final body is what lands in the file.
  auto done = download_file(blob_url(*https_, "/redirect"), out_.path() / "blob.bin");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_bytes(out_.path() / "blob.bin"), blob());
}

// Each error text is compared whole where it is fully determined: the 404 repeats the URL, and the
// creation failure carries the path and the system's reason.
TEST_F(DownloadFile, EachFailureHasItsText) {
  const fs::path dest = out_.path() / "x.bin";
  const std::string missing = http_->base_url() + "/r/resolve/main/nothing.bin";
  EXPECT_EQ(download_file(missing, dest).error(), "HTTP 404 Not Found: " + missing);
  // The 404 is known before the destination is opened, so not even an empty file is left behind.
  EXPECT_FALSE(fs::exists(dest)) << "a refused download creates nothing";

  // The parent directory does not exist, so opening the destination fails with ENOENT's text.
  const fs::path nowhere = out_.path() / "no-such-dir" / "x.bin";
  EXPECT_EQ(download_file(blob_url(*http_), nowhere).error(),
            "Failed to create " + nowhere.string() + ": No such file or directory");

  // A refused connection: only the prefix is fixed, and the rest of the text is not asserted.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/r/resolve/main/blob.bin";
  EXPECT_TRUE(download_file(refused, dest).error().starts_with("Download failed: "));
  EXPECT_FALSE(fs::exists(dest));

  ::unsetenv("CURL_CA_BUNDLE");  // a certificate nobody vouches for is no answer
  // With the bundle unset, the server's certificate is not accepted. The handshake fails with the
  // same prefix as a refused connection, and again no file is made.
  const auto untrusted = download_file(blob_url(*https_), dest);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Download failed: ")) << untrusted.error();
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadFile, ASlowOrStalledTransferFailsAndKeepsWhatArrived) {
  // Silence after half the body, and a body trickling in at 2 bytes a second
  // (which never counted as stalled): the same abort, with the same text.
  std::vector<std::string> errors;
  for (const char* mode : {"/stall", "/trickle"}) {
    const fs::path dest = out_.path() / "blob.bin";
    // A one-second limit keeps the test short. Both modes must run into it and report a read
    // error.
    auto done = download_file(blob_url(*http_, mode), dest, DownloadOptions{std::chrono::seconds(1)});
    ASSERT_FALSE(done) << mode;
    EXPECT_TRUE(done.error().starts_with("Read error: ")) << mode << ": " << done.error();
    errors.push_back(done.error());
    // Unlike the failures before any body arrives, a failure partway through keeps the partial
    // file. It holds at most half the blob, the point where the hub stops or slows.
    ASSERT_TRUE(fs::exists(dest)) << mode;
    EXPECT_LE(fs::file_size(dest), kBlobBytes / 2) << mode;
  }
  // Identical texts: the trickle gets no wording of its own, distinct from the silence.
  EXPECT_EQ(errors[0], errors[1]);
}

// A line comes each time the running total crosses another thousandth of the total. With
// 3,100,000,000 bytes a step is 3,100,000 bytes, so 3,099,999 gives nothing and one more byte
// reaches 0.1%.
TEST(DownloadProgress, OneLinePerMilleStepOfTheTotal) {
  DownloadProgress big(3'100'000'000ull);
  EXPECT_FALSE(big.advance(3'099'999));
  EXPECT_EQ(big.advance(1), "[quibbit] 3.1 MB / 3100.0 MB (0.1%)");
  // 3,101,000 is still short of the second step at 6,200,000.
  EXPECT_FALSE(big.advance(1000));
  // A chunk that jumps over several steps gives one line, at the step reached.
  EXPECT_EQ(big.advance(9'300'000), "[quibbit] 12.4 MB / 3100.0 MB (0.4%)");
  // downloaded() is the running sum, 12,401,000 at this point. Adding the rest reaches exactly the
  // total and prints the 100.0% line.
  EXPECT_EQ(big.advance(3'100'000'000ull - big.downloaded()), "[quibbit] 3100.0 MB / 3100.0 MB (100.0%)");

  // An unknown total and a total of zero never yield a line, but the zero one still counts the
  // bytes it is given.
  DownloadProgress unknown(std::nullopt);
  DownloadProgress zero(0);
  EXPECT_FALSE(unknown.advance(5'000'000));
  EXPECT_FALSE(zero.advance(5'000'000));
  EXPECT_EQ(zero.downloaded(), 5'000'000u);
}

TEST(HubAddress, ComesFromHfEndpointElseTheHub) {
  ::unsetenv("HF_ENDPOINT");
  // Without HF_ENDPOINT the URL goes to the public hub. With it, the endpoint's trailing slash is
  // not doubled before the repo path. The variable is unset again at the end so it cannot leak
  // into later tests of this process.
  EXPECT_EQ(hub_file_url("openai/whisper-tiny", "vocab.json"),
            "https://huggingface.co/openai/whisper-tiny/resolve/main/vocab.json");
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:8080/", 1);
  EXPECT_EQ(hub_file_url("openai/whisper-large-v3", "model.safetensors"),
            "http://127.0.0.1:8080/openai/whisper-large-v3/resolve/main/model.safetensors");
  ::unsetenv("HF_ENDPOINT");
}

// ---------------------------------------------------------------------------
// setup_model

qbt::fixtures::HubCheckpoint small_checkpoint(const std::string& dtype = "F32") {
  // A checkpoint far narrower than the published model keeps every file small. dtype is the hub's
  // type name applied to every tensor, such as "F32", "F16" or "BF16".
  qbt::fixtures::HubCheckpoint c;
  c.dims.d_model = 64;
  c.dims.d_ff = 256;
  c.dims.n_layers = 4;  // as the tiny model's table row says
  c.dtype = dtype;
  return c;
}

// setup_model runs in this process, against a hub started anew for each call, and writes into a
// store under a temporary home.
class SetupModel : public ::testing::Test {
 protected:
  // Writes the tensors as the repo's checkpoint and copies the real vocabulary beside it. Called
  // again, it replaces both.
  void serve(const std::vector<qbt::fixtures::RawTensor>& tensors) {
    const fs::path repo = hub_.path() / "openai/whisper-tiny/resolve/main";
    fs::create_directories(repo);
    qbt::fixtures::write_safetensors(repo / "model.safetensors", tensors);
    fs::copy_file(kVocab, repo / "vocab.json", fs::copy_options::overwrite_existing);
  }
  // Each call starts its own server and points HF_ENDPOINT at it, so each setup in a loop sees the
  // files served at that moment. stderr is captured and handed back when a log is wanted.
  std::expected<void, std::string> setup(std::string* log = nullptr) {
    qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
    // EXPECT here, since an ASSERT cannot appear in a function that returns a value. A server that
    // did not start then shows as a failure plus a download error.
    EXPECT_TRUE(server.running());
    ::setenv("HF_ENDPOINT", server.base_url().c_str(), 1);
    CaptureStderr();
    auto done = setup_model("tiny", store());
    const std::string err = GetCapturedStderr();
    if (log != nullptr) *log = err;
    return done;
  }
  // The store is the model's own subdirectory of the temporary home, passed to setup_model as is.
  fs::path store() const { return home_.path() / "whisper-tiny"; }

  qbt::fixtures::TempDir hub_;
  qbt::fixtures::TempDir home_;
  // The checkpoints here are 64 wide, not the published 384.
  qbt::fixtures::ScopedEnv width_{"QBT_TEST_SETUP_D_MODEL", "64"};
};

// Replaces one tensor's shape and gives it zeroed F32 data of the matching size, so only the shape
// is wrong. For example, {64, 65} gets 64 × 65 × 4 = 16,640 bytes.
void reshape(std::vector<qbt::fixtures::RawTensor>& tensors, const std::string& hub_name,
             std::vector<std::uint64_t> shape) {
  for (auto& t : tensors) {
    if (t.name != hub_name) continue;
    std::size_t count = 1;
    for (auto d : shape) count *= d;
    t.data.assign(count * 4, 0);  // F32
    t.shape = std::move(shape);
    return;
  }
  // Reached only when no tensor has that name. FAIL records a fatal failure and returns from
  // reshape.
  FAIL() << "no tensor " << hub_name;
}

// Each case alters one shape: conv1 gets 128 input channels instead of 80, fc1 gets the hub's
// shape transposed, the positions are one row short, and a bias gains a trailing 1. The errors
// name the store's tensor, not the hub's, and quote 64 as the needed width.
TEST_F(SetupModel, AShapeThatDoesNotFitTheModelIsRefusedBeforeAnyTensorFileIsWritten) {
  struct Case {
    const char* hub_name;
    std::vector<std::uint64_t> shape;
    const char* error;
  };
  const Case cases[] = {
      {"model.decoder.embed_tokens.weight", {100, 64},
       "Decoder tensor 'decoder.token_embedding' has shape [100, 64], whisper-tiny needs [51865, 64]"},
      {"model.encoder.conv1.weight", {64, 128, 3},
       "Encoder tensor 'encoder.conv1.weight' has shape [64, 128, 3], whisper-tiny needs [64, 80, 3]"},
      {"model.encoder.layers.2.fc1.weight", {64, 256},
       "Encoder tensor 'encoder.blocks.2.mlp.0.weight' has shape [64, 256], whisper-tiny needs [256, 64]"},
      {"model.decoder.embed_positions.weight", {447, 64},
       "Decoder tensor 'decoder.positional_embedding' has shape [447, 64], whisper-tiny needs [448, 64]"},
      {"model.decoder.layers.3.encoder_attn.k_proj.weight", {64, 65},
       "Decoder tensor 'decoder.blocks.3.cross_attn.key.weight' has shape [64, 65], whisper-tiny needs [64, 64]"},
      {"model.decoder.layer_norm.bias", {64, 1},
       "Decoder tensor 'decoder.ln.bias' has shape [64, 1], whisper-tiny needs [64]"},
  };
  // Each case starts from a fresh checkpoint and serves it anew, so no earlier change carries
  // over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub_name);
    auto tensors = qbt::fixtures::hub_tensors(small_checkpoint());
    reshape(tensors, c.hub_name, c.shape);
    serve(tensors);
    const auto done = setup();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // is_empty needs the directory to exist. Setup leaves it in place but empty, because the shape
    // checks come before any tensor is written.
    EXPECT_TRUE(fs::is_empty(store())) << "nothing written, and the working copy removed";
  }
}

// Conversion writes tensors in a fixed order and stops at the first missing one. Everything before
// block 3's key exists, its query bias included, and the value weight, which comes after, does
// not.
TEST_F(SetupModel, AMissingHubTensorStopsThereAndLeavesWhatWasWritten) {
  auto checkpoint = small_checkpoint();
  checkpoint.omit.insert("model.encoder.layers.3.self_attn.k_proj.weight");
  serve(qbt::fixtures::hub_tensors(checkpoint));
  EXPECT_EQ(setup().error(), "Encoder tensor 'encoder.blocks.3.attn.key.weight' not found in safetensors");
  EXPECT_TRUE(fs::exists(store() / "encoder_conv1_weight.bin"));
  EXPECT_TRUE(fs::exists(store() / "encoder_conv2_bias.bin"));
  EXPECT_TRUE(fs::exists(store() / "encoder_blocks_2_mlp_2_bias.bin"));
  EXPECT_TRUE(fs::exists(store() / "encoder_blocks_3_attn_query_bias.bin"));
  EXPECT_FALSE(fs::exists(store() / "encoder_blocks_3_attn_value_weight.bin"));
  EXPECT_FALSE(fs::exists(store() / "model.safetensors.tmp")) << "the checkpoint's copy outlived the failure";
  EXPECT_FALSE(fs::exists(store() / "manifest.json"));

  // Only the decoder's final-norm bias is missing this time. The failure names it, and again no
  // manifest is written.
  checkpoint.omit = {"model.decoder.layer_norm.bias"};
  serve(qbt::fixtures::hub_tensors(checkpoint));
  EXPECT_EQ(setup().error(), "Decoder tensor 'decoder.ln.bias' not found in safetensors");
  EXPECT_FALSE(fs::exists(store() / "manifest.json"));
}

// A needed tensor stored as I64 stops the conversion, with the type in the error. The weight of
// the same layer, written before the bias, is already on disk.
TEST_F(SetupModel, ANeededTensorOfAnotherTypeIsRefused) {
  auto checkpoint = small_checkpoint();
  checkpoint.dtype_of["model.decoder.layers.1.fc2.bias"] = "I64";
  serve(qbt::fixtures::hub_tensors(checkpoint));
  EXPECT_EQ(setup().error(), "Unsupported tensor dtype: I64");
  EXPECT_TRUE(fs::exists(store() / "decoder_blocks_1_ffn_2_weight.bin"));
  EXPECT_FALSE(fs::exists(store() / "manifest.json"));
}

// Extra tensors under the model's prefixes raise the counts by one each, to 68 and 101 from 67 and
// 100, so lm_head.weight and proj_out.weight raise neither. Only expected names get files and
// manifest entries, and the unneeded I64 tensor causes no dtype error.
TEST_F(SetupModel, CountsRenamedTensorsButWritesOnlyTheExpectedOnes) {
  auto tensors = qbt::fixtures::hub_tensors(small_checkpoint("BF16"));  // proj_out.weight included
  tensors.push_back({"model.encoder.layers.0.extra.weight", "F32", {2}, std::vector<std::uint8_t>(8)});
  tensors.push_back({"model.decoder.extra", "I64", {1}, std::vector<std::uint8_t>(8)});
  tensors.push_back({"lm_head.weight", "F32", {1}, std::vector<std::uint8_t>(4)});
  serve(tensors);
  std::string log;
  auto done = setup(&log);
  ASSERT_TRUE(done) << done.error();
  EXPECT_NE(log.find("[quibbit] Found 68 encoder, 101 decoder tensors\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(store() / "encoder_blocks_0_extra_weight.bin"));
  EXPECT_FALSE(fs::exists(store() / "decoder_extra.bin"));
  EXPECT_FALSE(fs::exists(store() / "proj_out_weight.bin"));
  const auto manifest = nlohmann::json::parse(read_text(store() / "manifest.json"));
  EXPECT_EQ(manifest["tensors"].size(), 167u);
}

// A checkpoint whose header cannot be parsed: the error carries the parser's prefix, and the store
// is left empty.
TEST_F(SetupModel, AMalformedCheckpointIsAParseFailure) {
  const fs::path repo = hub_.path() / "openai/whisper-tiny/resolve/main";
  fs::create_directories(repo);
  std::ofstream(repo / "model.safetensors") << "\x10\0\0\0\0\0\0\0{\"a\": nonsense}";
  const auto done = setup();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Failed to parse safetensors: ")) << done.error();
  EXPECT_TRUE(fs::is_empty(store()));
}

// No checkpoint was served, so the first download gets a 404. The URL in the error ends with the
// repo path on the local server, which shows HF_ENDPOINT was used.
TEST_F(SetupModel, ANotFoundCheckpointCreatesNoFile) {
  const auto done = setup();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("HTTP 404 Not Found: http://127.0.0.1:")) << done.error();
  EXPECT_TRUE(done.error().ends_with("/openai/whisper-tiny/resolve/main/model.safetensors")) << done.error();
  EXPECT_TRUE(fs::is_empty(store()));
}

TEST_F(SetupModel, ReplacesWhatStandsAtTheNamesItWritesAndWritesThroughNoLink) {
  // An unfinished store with links in it, to files of the user's (or to
  // names where none is yet): setup writes its own files in their place and
  // leaves every target as it was.
  serve(qbt::fixtures::hub_tensors(small_checkpoint()));
  // A clean first run records every file's bytes, keyed by file name, as the reference that each
  // later run must reproduce.
  ASSERT_TRUE(setup());
  std::map<std::string, std::vector<std::uint8_t>> reference;
  for (const auto& entry : fs::directory_iterator(store())) reference[entry.path().filename()] = read_bytes(entry);
  ASSERT_TRUE(reference.contains("manifest.json"));

  struct Case {
    const char* planted;
    const char* result;  // the store's file in its place afterwards; none for the working copy
    bool dangling;       // the link's target does not exist
  };
  // For the two working names ending in .tmp nothing may stand there afterwards. For
  // manifest.json.tmp the finished manifest must appear under its own name.
  const Case cases[] = {
      {"encoder_conv1_weight.bin", "encoder_conv1_weight.bin", false},
      {"decoder_ln_bias.bin", "decoder_ln_bias.bin", false},
      {"decoder_blocks_2_cross_attn_key_weight.bin", "decoder_blocks_2_cross_attn_key_weight.bin", true},
      {"manifest.json.tmp", "manifest.json", false},
      {"model.safetensors.tmp", nullptr, false},
      {"model.safetensors.tmp", nullptr, true},
      {"vocab.json", "vocab.json", false},
      {"mel_fb_whisper.bin", "mel_fb_whisper.bin", true},
  };
  const std::string precious = "the user's own file\n";
  // Each case empties the store, then plants one symlink. It points to a file in another temporary
  // directory, or, for a dangling case, to a name there that does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.dangling ? " (dangling)" : ""));
    qbt::fixtures::TempDir elsewhere;
    const fs::path victim = elsewhere.path() / "victim";
    if (!c.dangling) std::ofstream(victim, std::ios::binary) << precious;
    fs::remove_all(store());
    fs::create_directories(store());
    fs::create_symlink(victim, store() / c.planted);

    const auto done = setup();
    ASSERT_TRUE(done) << done.error();
    if (c.dangling) {
      // symlink_status looks at the path itself without following links, so this checks that the
      // target was never created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "a file was made at the link's target";
    } else {
      EXPECT_TRUE(read_text(victim) == precious) << "the link's target was written";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(store() / "manifest.json.tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(store() / "model.safetensors.tmp")));
    if (c.result != nullptr) {
      // The planted name now holds a regular file, not the link, with the same bytes as the
      // reference run.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store() / c.result)));
      EXPECT_EQ(read_bytes(store() / c.result), reference.at(c.result));
    }
  }
}

TEST_F(SetupModel, AFailureRemovesTheWorkingCopyButNoDirectoryInItsPlace) {
  serve(qbt::fixtures::hub_tensors(small_checkpoint()));
  // A directory is no file to replace: the write fails and the directory,
  // with what it holds, stays.
  fs::create_directories(store() / "encoder_conv2_bias.bin" / "mine");
  const auto done = setup();
  ASSERT_FALSE(done);
  // conv1's weight comes before conv2's bias, so it was written before the failing write. The
  // error names only the file.
  EXPECT_EQ(done.error(), "Failed to write encoder_conv2_bias.bin: Is a directory");
  EXPECT_TRUE(fs::exists(store() / "encoder_conv2_bias.bin" / "mine"));
  EXPECT_TRUE(fs::exists(store() / "encoder_conv1_weight.bin"));
  EXPECT_FALSE(fs::exists(store() / "model.safetensors.tmp"));
  EXPECT_FALSE(fs::exists(store() / "manifest.json"));

  // Second half: a directory at the checkpoint's working name makes the download's create fail,
  // and the cleanup leaves that directory and what it holds.
  fs::remove_all(store());
  fs::create_directories(store() / "model.safetensors.tmp" / "mine");
  const auto working = setup();
  ASSERT_FALSE(working);
  EXPECT_EQ(working.error(),
            "Failed to create " + (store() / "model.safetensors.tmp").string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(store() / "model.safetensors.tmp" / "mine"));
}

TEST_F(SetupModel, AVocabularyTheEngineRefusesFailsSetupAndWritesNoManifest) {
  // A proxy's or captive portal's page answered with 200, and files that are
  // JSON but no vocabulary: each would have made a store that counts as
  // installed and has no decoder.
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"HTML page", "<!DOCTYPE html>\n<html><body>Sign in to the network</body></html>\n",
       "vocab.json malformed (Tokenizer error: Failed to parse vocab.json: "},
      {"empty object", "{}", "vocab.json malformed (Tokenizer error: vocab.json is empty)"},
      {"array", "[1, 2]", "vocab.json malformed (Tokenizer error: Failed to parse vocab.json: expected an object"},
      {"not UTF-8", "{\"\xff\": 1}", "vocab.json unreadable (I/O error: stream did not contain valid UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store());
    serve(qbt::fixtures::hub_tensors(small_checkpoint()));
    // serve copies the real vocabulary, so the case's body overwrites it afterwards.
    std::ofstream(hub_.path() / "openai/whisper-tiny/resolve/main/vocab.json", std::ios::binary) << c.body;
    const auto done = setup();
    ASSERT_FALSE(done);
    // Only a prefix is compared, because the parser's own message follows it.
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    EXPECT_FALSE(fs::exists(store() / "manifest.json"));
    EXPECT_FALSE(fs::exists(store() / "model.safetensors.tmp"));
  }
}

TEST_F(SetupModel, RemovesAManifestThatStandsThereBeforeItBegins) {
  // One the setup command could not use: while the store is rebuilt (and
  // after a failure) it would mark the store installed.
  fs::create_directories(store());
  std::ofstream(store() / "manifest.json") << "{}";
  // No checkpoint is served, so setup fails at its first download; the stale manifest must already
  // be gone by then.
  EXPECT_TRUE(setup().error().starts_with("HTTP 404 Not Found: "));
  EXPECT_FALSE(fs::exists(store() / "manifest.json"));
}

TEST_F(SetupModel, AnInterruptionTakesBackEveryFileTheRunMade) {
  // Interrupted once a given file is there: during the conversion, during
  // the vocabulary's download, and just before the manifest. Files of an
  // earlier run that this one has not reached stay; the next run replaces
  // them.
  serve(qbt::fixtures::hub_tensors(small_checkpoint()));
  for (const char* trigger : {"encoder_blocks_1_mlp_0_weight.bin", "decoder_ln_bias.bin", "vocab.json",
                              "mel_fb_whisper.bin"}) {
    SCOPED_TRACE(trigger);
    fs::remove_all(store());
    fs::create_directories(store());
    std::ofstream(store() / "decoder_ln_weight.bin") << "an earlier run's";
    int asked = 0;
    DownloadOptions options;
    // setup_model polls this callback. It reports an interruption once the trigger file exists,
    // and counts its calls so the test can tell it was consulted at all.
    options.interrupted = [&, trigger] {
      ++asked;
      return fs::exists(store() / trigger);
    };
    qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
    ASSERT_TRUE(server.running());
    ::setenv("HF_ENDPOINT", server.base_url().c_str(), 1);
    CaptureStderr();
    const auto done = setup_model("tiny", store(), options);
    const std::string log = GetCapturedStderr();
    ASSERT_FALSE(done) << log;
    EXPECT_EQ(done.error(), kInterrupted);
    EXPECT_GT(asked, 0);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(store())) left.insert(entry.path().filename());
    // The earlier run's decoder_ln_weight.bin survives only when the trigger is an encoder file,
    // since this run has not yet rewritten that name. Once this run has written it, it goes with
    // the run's other files and the store ends empty.
    const bool reached = !std::string(trigger).starts_with("encoder_");
    EXPECT_EQ(left, reached ? std::set<std::string>{} : std::set<std::string>{"decoder_ln_weight.bin"}) << log;
  }
}

TEST_F(SetupModel, AnUnknownModelIsRefusedBeforeAnythingHappens) {
  // The name is checked before the store directory is created.
  EXPECT_EQ(setup_model("large", store()).error(), "Unknown model: large");
  EXPECT_FALSE(fs::exists(store()));
}

// ---------------------------------------------------------------------------
// The setup command, run as the built program.

class SetupCommand : public ::testing::Test {
 protected:
  qbt::fixtures::RunResult run_setup(const std::string& model, const std::string& endpoint,
                                    const std::optional<std::string>& ca = std::nullopt) {
    // Runs the built program's setup with the given environment entries and the long timeout, and
    // returns its exit status and both outputs.
    return qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "setup", "--model", model}, {.env = env(endpoint, ca)}, qbt::fixtures::kLongRun);
  }
  // HOME puts the configuration and the default store inside the temporary home. The CA file and
  // the width may be passed with no value.
  std::map<std::string, std::optional<std::string>> env(const std::string& endpoint,
                                                        const std::optional<std::string>& ca = std::nullopt) const {
    return {{"HOME", home_.path().string()}, {"HF_ENDPOINT", endpoint}, {"CURL_CA_BUNDLE", ca},
            {"QBT_TEST_SETUP_D_MODEL", width_}};
  }
  fs::path config_file() const { return home_.path() / ".config/quibbit/config.toml"; }
  // For example, "tiny" gives <home>/.local/share/quibbit/weights/whisper-tiny.
  fs::path default_store(const std::string& model) const {
    return home_.path() / ".local/share/quibbit/weights" / ("whisper-" + model);
  }

  qbt::fixtures::TempDir hub_;
  qbt::fixtures::TempDir home_;
  // The small checkpoints are 64 wide; a test of the published width clears this.
  std::optional<std::string> width_ = "64";
};

// _Float16 is a compiler extension type. bit_cast reads the 16 stored bits as a half, which widens
// exactly to float.
float f16_to_float(std::uint16_t h) { return static_cast<float>(std::bit_cast<_Float16>(h)); }

TEST_F(SetupCommand, InstallsAnF32CheckpointAsAnF16StoreAndRecordsTheModel) {
  const auto hub = qbt::fixtures::hub_tensors(small_checkpoint("F32"));
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", hub, kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  ASSERT_TRUE(server.running());

  const auto r = run_setup("tiny", server.base_url());
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // stdout carries only the two lines meant for the user; every detail goes to stderr.
  EXPECT_EQ(r.out,
            "[quibbit] Downloading whisper-tiny from HuggingFace...\n"
            "[quibbit] Done. Run 'quibbit validate' to check accuracy.\n");
  const fs::path store = default_store("tiny");
  const auto err = lines_of(r.err);
  ASSERT_GT(err.size(), 10u);
  EXPECT_EQ(err.front(), "[quibbit] Downloading model.safetensors...");
  EXPECT_NE(std::find(err.begin(), err.end(), "[quibbit] Parsing safetensors..."), err.end());
  EXPECT_NE(std::find(err.begin(), err.end(), "[quibbit] Found 67 encoder, 100 decoder tensors"), err.end());
  // 64 × 80 × 3 = 15,360 values at 2 bytes each is 30,720 bytes, half the F32 source.
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "  encoder.conv1.weight: [64, 80, 3] f16 -> encoder_conv1_weight.bin (30720 bytes)"),
            err.end());
  EXPECT_NE(std::find(err.begin(), err.end(), "[quibbit] Downloading vocab.json..."), err.end());
  EXPECT_EQ(err.back(), "[quibbit] Wrote 167 tensors to " + store.string());

  // The manifest: sorted keys, two-space indentation, no final newline.
  const std::string text = read_text(store / "manifest.json");
  // The keys are in alphabetical order, which puts "d_ff" first and "vocab_size" last.
  EXPECT_TRUE(text.starts_with(
      "{\n  \"d_ff\": 256,\n  \"d_k\": 64,\n  \"d_model\": 64,\n  \"max_target_positions\": 448,\n"
      "  \"model\": \"whisper-tiny\",\n  \"n_decoder_layers\": 4,\n  \"n_heads\": 1,\n  \"n_layers\": 4,\n"
      "  \"n_mels\": 80,\n  \"tensors\": [\n    {\n      \"bytes\": 30720,\n      \"dtype\": \"f16\",\n"
      "      \"file\": \"encoder_conv1_weight.bin\",\n      \"name\": \"encoder.conv1.weight\",\n"
      "      \"shape\": [\n        64,\n        80,\n        3\n      ]\n    },\n"))
      << text.substr(0, 600);
  EXPECT_TRUE(text.ends_with("  ],\n  \"vocab_size\": 51865\n}")) << text.substr(text.size() - 100);

  // Every tensor file is half its hub data, in the manifest's order and with
  // the hub's shapes; the values are the f32 ones to half precision.
  const auto manifest = nlohmann::json::parse(text);
  std::map<std::string, const qbt::fixtures::RawTensor*> by_store_name;
  for (const auto& t : hub) {
    if (auto renamed = rename_hub_tensor(t.name)) by_store_name[renamed->name] = &t;
  }
  // Encoder names, then decoder names, for 4 layers: the manifest must list exactly these, in this
  // order.
  auto expected_names = encoder_tensor_names(4);
  const auto decoder_names = decoder_tensor_names(4);
  expected_names.insert(expected_names.end(), decoder_names.begin(), decoder_names.end());
  ASSERT_EQ(manifest["tensors"].size(), expected_names.size());
  for (std::size_t i = 0; i < expected_names.size(); ++i) {
    const auto& entry = manifest["tensors"][i];
    const auto* source = by_store_name.at(expected_names[i]);
    ASSERT_EQ(entry["name"], expected_names[i]);
    EXPECT_EQ(entry["shape"].get<std::vector<std::uint64_t>>(), source->shape);
    // An F32 source becomes an F16 file, so each entry and each file is half the source's bytes.
    EXPECT_EQ(entry["bytes"].get<std::size_t>(), source->data.size() / 2);
    EXPECT_EQ(fs::file_size(store / entry["file"].get<std::string>()), source->data.size() / 2);
  }
  const auto conv = read_bytes(store / "encoder_conv1_weight.bin");
  const auto& conv_src = by_store_name.at("encoder.conv1.weight")->data;
  // Each f16 in the file is little-endian, low byte first. want is the matching f32 taken from the
  // source.
  for (std::size_t i = 0; i < conv.size() / 2; ++i) {
    float want;
    std::memcpy(&want, &conv_src[4 * i], 4);
    const float got = f16_to_float(static_cast<std::uint16_t>(conv[2 * i] | (conv[2 * i + 1] << 8)));
    // Half precision keeps 11 significant bits, so rounding moves a value by at most |want|/2048.
    // The 1e-7 term allows for values near zero.
    ASSERT_NEAR(got, want, std::fabs(want) / 2048 + 1e-7f) << i;
  }

  EXPECT_EQ(read_bytes(store / "vocab.json"), read_bytes(kVocab));
  const auto mel = whisper_mel_filterbank(80);
  // 80 mel bands × 201 frequency bins × 4-byte floats = 64,320 bytes. The file must equal the
  // computed filterbank's raw floats.
  ASSERT_EQ(fs::file_size(store / "mel_fb_whisper.bin"), 64'320u);
  std::vector<std::uint8_t> mel_bytes(mel.size() * 4);
  std::memcpy(mel_bytes.data(), mel.data(), mel_bytes.size());
  EXPECT_EQ(read_bytes(store / "mel_fb_whisper.bin"), mel_bytes);
  EXPECT_FALSE(fs::exists(store / "model.safetensors.tmp"));
  EXPECT_NE(read_text(config_file()).find("whisper_model = \"tiny\""), std::string::npos);

  // Installed now: a second setup downloads nothing, but the model becomes
  // the configured one if it is not (a setup interrupted before its save).
  std::ofstream(config_file()) << "[model]\nwhisper_model = \"large-v3\"\nlanguage = \"de\"\n";
  const std::string present = "[quibbit] Whisper-tiny weights already present. Run 'quibbit validate' to check.\n";
  // The second run finds the model installed. It prints only the "present" line, writes nothing to
  // stderr, and switches the configured model to tiny while keeping the language.
  const auto again = run_setup("tiny", server.base_url());
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_EQ(again.out, present);
  EXPECT_EQ(again.err, "");
  const auto saved = qbt::config::parse_config(read_text(config_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->model.whisper_model, "tiny");
  EXPECT_EQ(saved->model.language, "de");

  // Already configured: the file is not written at all.
  std::ofstream(config_file()) << "# mine\n[model]\nwhisper_model = 'tiny'\n";
  // The third run finds tiny already configured, here in single quotes with a comment, and leaves
  // the file's text byte for byte.
  const auto third = run_setup("tiny", server.base_url());
  EXPECT_EQ(third.exit_code(), 0);
  EXPECT_EQ(third.out, present);
  EXPECT_EQ(read_text(config_file()), "# mine\n[model]\nwhisper_model = 'tiny'\n");
}

TEST_F(SetupCommand, AnF16CheckpointOfTinySizeIsCopiedByteForByteOverHttps) {
  width_ = std::nullopt;  // the published dimensions, checked as they are
  auto checkpoint = small_checkpoint("F16");
  checkpoint.dims = qbt::fixtures::tiny_dims();
  const auto hub = qbt::fixtures::hub_tensors(checkpoint);
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", hub, kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), true);
  ASSERT_TRUE(server.running());

  // Over TLS, with the server's CA file handed to the program through CURL_CA_BUNDLE.
  const auto r = run_setup("tiny", server.base_url(), server.ca_file().string());
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  const fs::path store = default_store("tiny");
  for (const auto& t : hub) {
    const auto renamed = rename_hub_tensor(t.name);
    if (!renamed) continue;
    // F16 to F16: every store file equals its hub tensor's bytes exactly.
    ASSERT_EQ(read_bytes(store / qbt::weights::tensor_file_name(renamed->name)), t.data) << t.name;
  }

  // The engine's own reader takes the store: every tensor passes its size check.
  const auto manifest = qbt::weights::load_manifest(store);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->model, "whisper-tiny");
  EXPECT_EQ(qbt::weights::effective_n_mels(*manifest), 80u);
  EXPECT_EQ(manifest->tensors.size(), 167u);
  for (const auto& meta : manifest->tensors) {
    const auto bytes = qbt::weights::read_tensor(*manifest, meta.name);
    ASSERT_TRUE(bytes) << bytes.error();
  }
  // ...and so do the encoder upload and the decoder loader, with their checks
  // of every shape against the model's dimensions.
  const auto device = qbt::gpu::Device::system_default();
  ASSERT_TRUE(device);
  const auto encoder = qbt::weights::upload_encoder_weights(*manifest, *device);
  ASSERT_TRUE(encoder) << encoder.error();
  const auto decoder = qbt::weights::load_decoder_weights(*manifest);
  ASSERT_TRUE(decoder) << decoder.error();
  // The outer result must succeed, and the value it carries must also hold a decoder.
  ASSERT_TRUE(decoder->has_value());
  EXPECT_EQ((*decoder)->layers.size(), 4u);
  EXPECT_EQ((*decoder)->vocab_size, 51865u);

  // The engine runs on it, on Whisper's own filterbank. The weights are
  // random, so the text is not; only that there is one.
  const auto file = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "file", (fs::path(QBT_SHARED_DATA) / "jfk_16k_mono_s16.wav").string()}, {.env = {{"HOME", home_.path().string()}, {"DISPLAY", std::nullopt},
                                           {"WAYLAND_DISPLAY", std::nullopt}}}, qbt::fixtures::kLongRun);
  EXPECT_EQ(file.exit_code(), 0);
  // The log must show the filterbank loaded from the store, 80 mels by 201 bins, and no "not
  // found" message.
  EXPECT_NE(file.err.find("[mel] Loaded Whisper filterbank (80 mels, 201 bins) from \""), std::string::npos) << file.err;
  EXPECT_EQ(file.err.find("not found"), std::string::npos) << file.err;
  EXPECT_NE(file.out.find("\n[quibbit] Transcription: "), std::string::npos) << file.out << file.err;
}

TEST_F(SetupCommand, RefusesNamesThatAreNotExactlySupported) {
  // Only exact lower-case names are accepted. Validation fails before any download, and neither
  // the configuration nor the data directory is created.
  for (const char* name : {"Large-v3", "large", "TINY", "tiny.en", ""}) {
    const auto r = run_setup(name, "http://127.0.0.1:9");
    EXPECT_EQ(r.exit_code(), 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, std::string("[quibbit] Invalid model '") + name +
                         "'. Supported: tiny, base, small, medium, large-v3\n");
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
  EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

TEST_F(SetupCommand, InstallsUnderACustomWeightsDir) {
  auto checkpoint = small_checkpoint("F16");
  checkpoint.dims.n_layers = 6;  // the base model's row
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-base", qbt::fixtures::hub_tensors(checkpoint), kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  fs::create_directories(config_file().parent_path());
  // The tilde in weights_dir resolves under HOME, so the store lands in <home>/models/whisper-base
  // and not in the default directory.
  std::ofstream(config_file()) << "[model]\nweights_dir = \"~/models\"\n";

  const auto r = run_setup("base", server.base_url());
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(fs::exists(home_.path() / "models/whisper-base/manifest.json"));
  EXPECT_FALSE(fs::exists(default_store("base")));
  const std::string config = read_text(config_file());
  // The saved configuration keeps the user's weights_dir text as written and adds the model.
  EXPECT_NE(config.find("weights_dir = \"~/models\""), std::string::npos) << config;
  EXPECT_NE(config.find("whisper_model = \"base\""), std::string::npos) << config;
}

TEST_F(SetupCommand, AnUnwritableConfigurationIsOnlyAWarning) {
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", qbt::fixtures::hub_tensors(small_checkpoint("F16")), kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  // A regular file at ~/.config makes the configuration's directory impossible to create.
  std::ofstream(home_.path() / ".config") << "a file where the directory would go\n";

  const auto r = run_setup("tiny", server.base_url());
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(fs::exists(default_store("tiny") / "manifest.json"));
  const auto err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  // The warning is the last line on stderr, and stdout still ends with Done and exit status 0.
  EXPECT_TRUE(err.back().starts_with("[quibbit] Warning: failed to save config: ")) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n[quibbit] Done. Run 'quibbit validate' to check accuracy.\n")) << r.out;
}

TEST_F(SetupCommand, ANetworkFailureExitsOneAndChangesNothing) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  const auto r = run_setup("tiny", endpoint);
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.out, "[quibbit] Downloading whisper-tiny from HuggingFace...\n");
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], "[quibbit] Downloading model.safetensors...");
  EXPECT_TRUE(err[1].starts_with("[quibbit] Download failed: ")) << err[1];
  // The download's own "Download failed" prefix must not be repeated after the command's.
  EXPECT_EQ(err[1].find("Download failed: Download failed"), std::string::npos) << err[1];
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(fs::exists(default_store("tiny") / "manifest.json"));

  // A 404 is a failure too.
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  // The served root holds no whisper-small repo, so its checkpoint gets a 404.
  const auto missing = run_setup("small", server.base_url());
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_TRUE(lines_of(missing.err).back().starts_with("[quibbit] Download failed: HTTP 404 Not Found: "));
}

TEST_F(SetupCommand, AConfigurationItCannotReadIsNeverSavedOver) {
  // Each would have been replaced by the defaults, losing the user's
  // weights_dir, language and hotkey, and the model gone to the default
  // directory. Nothing is downloaded either.
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"syntax error", "[model\nweights_dir = \"~/models\"\nlanguage = \"de\"\n[audio]\nhotkey = \"shift+f6\"\n",
       "config parse error: line 1, column "},
      {"wrong type", "[model]\nweights_dir = \"~/models\"\n[audio]\nhotkey_code = \"54\"\n", "config parse error: "},
      {"not UTF-8", "[model]\nlanguage = \"\xff\"\n", "config read error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << c.text;
    // The configuration is checked before anything else: nothing reaches stdout, so no download
    // starts.
    const auto r = run_setup("tiny", "http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "[quibbit] Cannot update " + config_file().string() + ": " + c.error;
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    // Only a prefix is compared, because the parser's details follow it.
    EXPECT_TRUE(err[0].starts_with(head)) << r.err;
    EXPECT_EQ(err[1], "[quibbit] The file was left as it is; fix or remove it, then run setup again.");
    EXPECT_EQ(read_text(config_file()), c.text);
    EXPECT_FALSE(fs::exists(home_.path() / ".local")) << "nothing may be installed";
    EXPECT_FALSE(fs::exists(home_.path() / "models"));
  }

  // Files that are no files: a read would block or never end.
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    fs::remove(config_file());
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
    else fs::create_symlink("/dev/zero", config_file());
    const auto r = run_setup("tiny", "http://127.0.0.1:9");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(r.err.starts_with("[quibbit] Cannot update " + config_file().string() +
                                  ": config read error: not a regular file\n"))
        << r.err;
  }
  fs::remove(config_file());
  // Restores the non-UTF-8 case's text for the check below.
  std::ofstream(config_file(), std::ios::binary) << cases[2].text;

  // Nor when the model is installed already, where setup now saves too.
  ASSERT_TRUE(qbt::fixtures::write_model_store(default_store("tiny"), qbt::fixtures::StoreSpec::small()));
  const auto present = run_setup("tiny", "http://127.0.0.1:9");
  EXPECT_EQ(present.exit_code(), 1);
  EXPECT_EQ(read_text(config_file()), cases[2].text);
}

TEST_F(SetupCommand, AStoreDirectoryOrLockThatCannotBeMadeIsNamed) {
  // Neither is a download: the lock's failure is not worded as one, and the
  // directory's keeps the words it has always had. Each names its path.
  const fs::path store = default_store("tiny");
  struct Case {
    const char* what;
    fs::path obstacle;  // a directory or a file where setup needs the other
    bool file;
    std::string line;
  };
  // The lock case puts a directory at .setup.lock. The store case puts a regular file where the
  // weights directory must be, so creating the store fails with ENOTDIR.
  const Case cases[] = {
      {"lock", store / ".setup.lock", false,
       "[quibbit] Setup failed: Failed to open " + (store / ".setup.lock").string() + ": Is a directory"},
      {"store", store.parent_path(), true,
       "[quibbit] Download failed: Failed to create output dir: " + store.string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / ".local");
    // For a file obstacle only its parent is made, then the file is written there. For the lock,
    // the directory itself is made.
    fs::create_directories(c.file ? c.obstacle.parent_path() : c.obstacle);
    if (c.file) std::ofstream(c.obstacle) << "not a directory\n";
    const auto r = run_setup("tiny", "http://127.0.0.1:9");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n");
  }
}

// `quibbit setup` started in the background, its output dropped; killed and
// reaped (by its pid) when this goes away.
class BackgroundSetup {
 public:
  // The child applies the entries, unsetting those with no value, points stdin, stdout and stderr
  // at /dev/null and execs the program. Exit status 127 means exec failed. The parent returns at
  // once, keeping the child's pid.
  BackgroundSetup(const std::string& model, const std::map<std::string, std::optional<std::string>>& env) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
      }
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::execl(QBT_QUIBBIT_EXE, QBT_QUIBBIT_EXE, "setup", "--model", model.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~BackgroundSetup() { kill(); }
  // SIGKILL cannot be caught, so the child ends. waitpid is retried while a signal interrupts it,
  // then reaps the child. Setting pid_ to -1 makes a second call, or the destructor after kill, do
  // nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(SetupCommand, ASecondSetupOfTheSameModelIsRefusedWhileTheFirstRuns) {
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", qbt::fixtures::hub_tensors(small_checkpoint("F16")), kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  ASSERT_TRUE(server.running());
  const fs::path working = default_store("tiny") / "model.safetensors.tmp";

  // The first one hangs halfway through its download.
  BackgroundSetup first("tiny", env(server.base_url("/stall")));
  // Waits up to 200 × 50 ms = 10 s for the working copy to exist with some bytes in it.
  for (int i = 0; i < 200 && !(fs::exists(working) && fs::file_size(working) > 0); ++i) ::usleep(50'000);
  ASSERT_TRUE(fs::exists(working)) << "the first setup never began its download";
  const auto size = fs::file_size(working);

  // The second would truncate the file the first converts from.
  const auto second = run_setup("tiny", server.base_url());
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "[quibbit] Another setup of whisper-tiny is running in " + default_store("tiny").string() +
                            ". Wait for it to finish.\n");
  // The first may still be writing its half, but nothing cut it short.
  std::error_code ec;
  const auto now = fs::file_size(working, ec);
  EXPECT_FALSE(ec) << "the first setup's checkpoint is gone";
  // The working copy may only have grown, and it stays at or below half the served checkpoint.
  EXPECT_GE(now, size);
  EXPECT_LE(now, fs::file_size(hub_.path() / "openai/whisper-tiny/resolve/main/model.safetensors") / 2);
  EXPECT_FALSE(fs::exists(default_store("tiny") / "manifest.json"));

  // The lock goes with its process, however that ends.
  first.kill();
  // After the kill, nothing of the first run blocks a new one, so the third setup installs.
  const auto third = run_setup("tiny", server.base_url());
  EXPECT_EQ(third.exit_code(), 0) << third.err;
  EXPECT_TRUE(fs::exists(default_store("tiny") / "manifest.json"));
}

TEST_F(SetupCommand, SaysDoneOnlyForAStoreTheEngineOpens) {
  const auto checkpoint = qbt::fixtures::hub_tensors(small_checkpoint("F16"));
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", checkpoint, kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  ASSERT_TRUE(server.running());
  const fs::path store = default_store("tiny");
  const fs::path hub_vocab = hub_.path() / "openai/whisper-tiny/resolve/main/vocab.json";
  const std::string done_out =
      "[quibbit] Downloading whisper-tiny from HuggingFace...\n"
      "[quibbit] Done. Run 'quibbit validate' to check accuracy.\n";

  // A portal's page for the vocabulary: a failure naming the file, and
  // nothing that counts as installed.
  std::ofstream(hub_vocab, std::ios::binary) << "<!DOCTYPE html>\n<html><body>Log in first</body></html>\n";
  // A portal's page as the vocabulary: exit 1, stdout only the start line, and neither a manifest
  // nor a configuration.
  const auto portal = run_setup("tiny", server.base_url());
  EXPECT_EQ(portal.exit_code(), 1);
  EXPECT_EQ(portal.out, "[quibbit] Downloading whisper-tiny from HuggingFace...\n");
  const auto err = lines_of(portal.err);
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(err.back().starts_with(
      "[quibbit] Download failed: vocab.json malformed (Tokenizer error: Failed to parse vocab.json: "))
      << err.back();
  EXPECT_FALSE(fs::exists(store / "manifest.json"));
  EXPECT_FALSE(fs::exists(config_file()));

  // With the hub answering properly, the next setup installs.
  fs::copy_file(kVocab, hub_vocab, fs::copy_options::overwrite_existing);
  const auto good = run_setup("tiny", server.base_url());
  ASSERT_EQ(good.exit_code(), 0) << good.err;
  EXPECT_EQ(good.out, done_out);

  // A store whose manifest or vocabulary the engine refuses is installed
  // anew, not reported present.
  struct Case {
    const char* what;
    const char* file;
    std::optional<std::string> text;  // none: the file is missing
  };
  const Case cases[] = {
      {"empty manifest", "manifest.json", ""},
      {"manifest of no store", "manifest.json", "{}"},
      {"vocabulary page", "vocab.json", "<html></html>"},
      {"no vocabulary", "vocab.json", std::nullopt},
  };
  // Each case damages the installed store one way. Setup must install again and print Done, and
  // the engine's loader must then accept the store with all 167 tensors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(store / c.file);
    if (c.text) std::ofstream(store / c.file, std::ios::binary) << *c.text;
    const auto again = run_setup("tiny", server.base_url());
    EXPECT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(again.out, done_out);
    const auto manifest = qbt::weights::load_manifest(store);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->tensors.size(), 167u);
    EXPECT_EQ(read_bytes(store / "vocab.json"), read_bytes(kVocab));
  }
}

TEST_F(SetupCommand, AnInterruptedSetupRemovesWhatItBeganAndEndsByItsSignal) {
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", qbt::fixtures::hub_tensors(small_checkpoint("F16")), kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  ASSERT_TRUE(server.running());
  const fs::path store = default_store("tiny");

  // Each signal while the checkpoint downloads (the hub stops halfway), and
  // one once every tensor file is written and the vocabulary downloads.
  struct Case {
    int signal;
    const char* name;
    const char* mode;
    const char* begun;  // the file whose first bytes say the moment has come
  };
  const Case cases[] = {
      {SIGINT, "SIGINT", "/stall", "model.safetensors.tmp"},
      {SIGTERM, "SIGTERM", "/stall", "model.safetensors.tmp"},
      {SIGHUP, "SIGHUP", "/stall", "model.safetensors.tmp"},
      {SIGTERM, "SIGTERM", "/stall-vocab", "vocab.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    fs::remove_all(home_.path() / ".local");
    qbt::fixtures::TempDir logs;
    const fs::path log = logs.path() / "err";
    // A signal this process ignores (under nohup, say) the child would
    // ignore as well, and setup rightly keeps running: it starts with the
    // default action.
    struct sigaction dfl {}, here {};
    // The disposition is set to default around the spawn, then restored. An ignored signal stays
    // ignored across exec, so the child would otherwise inherit it.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(c.signal, &dfl, &here);
    auto child = qbt::fixtures::ChildProcess::spawn({QBT_QUIBBIT_EXE, "setup", "--model", "tiny"},
                                                    {.env = env(server.base_url(c.mode)), .stderr_path = log});
    ::sigaction(c.signal, &here, nullptr);
    ASSERT_TRUE(child) << child.error();
    // The moment has come once the named file exists and is non-empty. A missing file sets ec and
    // counts as not yet.
    const auto begun = [&] {
      std::error_code ec;
      const auto size = fs::file_size(store / c.begun, ec);
      return !ec && size > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!begun() && child->running() && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
    ASSERT_TRUE(child->running()) << read_text(log);
    ASSERT_TRUE(begun()) << read_text(log);
    std::size_t tensor_files = 0;
    for (const auto& entry : fs::directory_iterator(store)) tensor_files += entry.path().extension() == ".bin";
    // While the checkpoint downloads, no tensor file exists yet; while the vocabulary downloads,
    // all 167 do.
    EXPECT_EQ(tensor_files, std::string(c.begun) == "vocab.json" ? 167u : 0u);

    ASSERT_EQ(::kill(child->pid(), c.signal), 0);
    const auto status = child->wait_for(std::chrono::minutes(2));
    ASSERT_TRUE(status) << "setup did not end on " << c.name;
    // The child must end by the very signal it received, not by an exit, so its parent sees an
    // interruption.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal)
        << "wait status " << *status << "\n" << read_text(log);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(store)) left.insert(entry.path().filename());
    // Only the lock file remains: everything else the run made was removed.
    EXPECT_EQ(left, std::set<std::string>{".setup.lock"}) << read_text(log);
    const auto err = lines_of(read_text(log));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), std::string("[quibbit] Setup interrupted by ") + c.name + "; nothing was installed.");
  }

  // The lock went with it: the next setup runs and installs.
  const auto next = run_setup("tiny", server.base_url());
  EXPECT_EQ(next.exit_code(), 0) << next.err;
  EXPECT_TRUE(qbt::weights::load_manifest(store));
}

// Pages a file takes in a tmpfs.
std::uintmax_t pages(std::uintmax_t bytes) { return (bytes + 4095) / 4096; }

TEST_F(SetupCommand, AFullDiskLeavesNoCutOffManifestAndNoEmptyConfigurationCopy) {
  qbt::fixtures::write_hub_repo(hub_.path(), "openai/whisper-tiny", qbt::fixtures::hub_tensors(small_checkpoint("F16")), kVocab);
  qbt::fixtures::HubServer server(kHubScript, hub_.path(), false);
  ASSERT_TRUE(server.running());

  // A setup on a roomy disk gives the sizes: a store that holds everything
  // but half the manifest fills up exactly while the manifest is written.
  qbt::fixtures::TempDir reference;
  // A reference install under another home, on the ordinary disk, gives the real file sizes.
  const auto ok = qbt::fixtures::run_program({QBT_QUIBBIT_EXE, "setup", "--model", "tiny"}, {.env = {{"HOME", reference.path().string()}, {"HF_ENDPOINT", server.base_url()},
                                         {"QBT_TEST_SETUP_D_MODEL", width_}}}, qbt::fixtures::kLongRun);
  ASSERT_EQ(ok.exit_code(), 0) << ok.err;
  const std::uintmax_t checkpoint_pages =
      pages(fs::file_size(hub_.path() / "openai/whisper-tiny/resolve/main/model.safetensors"));
  // Starts from the checkpoint's pages, for its working copy in the store, and adds every file of
  // the reference store except the manifest.
  std::uintmax_t store_pages = checkpoint_pages;
  std::uintmax_t manifest_pages = 0;
  for (const auto& entry : fs::directory_iterator(reference.path() / ".local/share/quibbit/weights/whisper-tiny")) {
    if (entry.path().filename() == "manifest.json") manifest_pages = pages(entry.file_size());
    else store_pages += pages(entry.file_size());
  }
  // At least two pages, so half of them, rounded down, is one page or more and still less than the
  // whole manifest.
  ASSERT_GE(manifest_pages, 2u);

  struct Case {
    const char* what;
    fs::path mount;       // where a small tmpfs goes
    std::uintmax_t kib;   // its size
    std::string prepare;  // shell commands run once it is mounted
    int exit_status;
    const char* last_error_line;
    const char* listing;  // what the tmpfs holds afterwards
  };
  const fs::path store = default_store("tiny");
  const fs::path config_dir = config_file().parent_path();
  const std::string manifest_failure = "[quibbit] Download failed: Failed to write manifest: " +
                                       (store / "manifest.json").string() + ": No space left on device";
  const std::string download_failure = "[quibbit] Download failed: Write error: " +
                                       (store / "model.safetensors.tmp").string() + ": No space left on device";
  const std::string config_failure = "[quibbit] Warning: failed to save config: Failed to write config temp file: \"" +
                                     (config_dir / "config.toml.tmp").string() + "\": No space left on device";
  // The tmpfs size is in KiB, four per 4096-byte page. For example, a 100-page checkpoint gives
  // the download case 4 × 50 = 200 KiB, room for only half of it.
  const Case cases[] = {
      {"download", store, 4 * (checkpoint_pages / 2), "", 1, download_failure.c_str(), ""},
      {"manifest", store, 4 * (store_pages + manifest_pages / 2), "", 1,
       manifest_failure.c_str(), ""},
      {"configuration", config_dir, 4, "head -c 4096 /dev/zero > \"$MNT/filler\"", 0,
       config_failure.c_str(), "filler\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / ".local");
    fs::remove_all(home_.path() / ".config");
    fs::create_directories(c.mount);
    // A mount namespace of its own: the tmpfs goes away with the shell.
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string(c.kib) + "k qbt-test \"$MNT\" || exit 77\n" + c.prepare +
        "\n\"$QUIBBIT\" setup --model tiny\n"
        "status=$?\n"
        "echo \"--- $status\"\n"
        "ls -A \"$MNT\" | grep -v -x -e manifest.json -e '[a-z0-9_]*\\.bin' -e vocab.json -e .setup.lock\n"
        "test -e \"$MNT/manifest.json\" && echo manifest.json\n"
        "exit 0\n";
    auto environment = env(server.base_url());
    environment["MNT"] = c.mount.string();
    environment["QUIBBIT"] = std::string(QBT_QUIBBIT_EXE);
    // A user namespace that maps the current user to root allows the mount without privileges. An
    // exit of 77 from the script, or 1 from unshare, means no private tmpfs is available here, and
    // the test is skipped.
    const auto r = qbt::fixtures::run_program({"unshare", "--user", "--map-root-user", "--mount", "bash", "-c", script}, {.env = environment}, qbt::fixtures::kLongRun);
    if (r.exit_code() == 77 || r.exit_code() == 1) GTEST_SKIP() << "no private tmpfs here: " << r.err;
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // The script prints "--- <status>" and then the listing. ls hides the names a store may hold,
    // so any other file, such as a working copy, shows up, and manifest.json is printed only if it
    // exists.
    const auto marker = r.out.find("--- ");
    ASSERT_NE(marker, std::string::npos) << r.out;
    const auto after = r.out.substr(marker);
    EXPECT_EQ(after, "--- " + std::to_string(c.exit_status) + "\n" + c.listing) << r.err;
    const auto err = lines_of(r.err);
    ASSERT_FALSE(err.empty());
    // The last stderr line names the full path and the system's reason, compared exactly.
    EXPECT_EQ(err.back(), c.last_error_line) << r.err;
  }
}

}  // namespace
