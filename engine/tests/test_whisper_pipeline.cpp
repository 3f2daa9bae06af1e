// The encoder pipeline and the encode pass, checked against the scalar
// reference encoder on small synthetic model stores.
#include "inference/whisper_pipeline.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/model_store.hpp"
#include "fixtures/reference_encoder.hpp"
#include "fixtures/scoped_env.hpp"
#include "inference/debug_dumps.hpp"
#include "inference/pipeline.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/f16.hpp"
#include "weights/manifest.hpp"

namespace fs = std::filesystem;
using namespace qbt;
using qbt::fixtures::FeedForwardGelu;
using qbt::fixtures::ScopedEnv;
using qbt::fixtures::StoreSpec;
using inference::WhisperPipeline;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr size_t FRAMES = 1500;

// Reads the whole test recording as floats through libsndfile; an empty vector means the file
// could not be opened, and the size checks in the tests then fail.
std::vector<float> jfk_samples() {
  SF_INFO info{};
  SNDFILE* f = sf_open(QBT_SHARED_DATA "/jfk_16k_mono_s16.wav", SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> s(static_cast<size_t>(info.frames));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  return s;
}

// Widens `count` half-precision values from the start of the buffer's contents to floats; `count`
// must not exceed the buffer's length in halves.
std::vector<float> read_f16(const gpu::Buffer& b, size_t count) {
  std::vector<float> out(count);
  const auto* h = static_cast<const uint16_t*>(b.contents());
  for (size_t i = 0; i < count; ++i) out[i] = weights::f16_to_f32(h[i]);
  return out;
}

// Copies the first `count` raw bytes of a buffer, for comparing a loaded filterbank byte for byte
// with its file.
std::vector<uint8_t> bytes_of(const gpu::Buffer& b, size_t count) {
  const auto* p = static_cast<const uint8_t*>(b.contents());
  return {p, p + count};
}

// The vector is sized from the file size in 4-byte units, then cut to what fread actually
// returned, so a short read gives fewer values rather than trailing zeros.
std::vector<float> read_floats(const fs::path& path) {
  std::vector<float> v(fs::file_size(path) / 4);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  const size_t n = std::fread(v.data(), 4, v.size(), f);
  std::fclose(f);
  v.resize(n);
  return v;
}

// Same pattern for raw bytes: sized from the file, then shrunk to the count fread returned.
std::string file_bytes(const fs::path& path) {
  std::string s(fs::file_size(path), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  s.resize(std::fread(s.data(), 1, s.size(), f));
  std::fclose(f);
  return s;
}

struct Diff {
  double max_abs = 0, mean_abs = 0;
};

// Worst and mean absolute difference, accumulated in double; a length mismatch returns infinity
// for both so every tolerance check fails.
Diff compare(const std::vector<float>& got, const std::vector<float>& want) {
  Diff d;
  if (got.size() != want.size()) return {INFINITY, INFINITY};
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = std::abs(static_cast<double>(got[i]) - want[i]);
    // Written as a negated comparison so a NaN difference, which compares false, still enters and
    // becomes infinity; the NaN also poisons the mean, so both checks fail.
    if (!(e <= d.max_abs)) d.max_abs = std::isnan(e) ? INFINITY : e;
    d.mean_abs += e;
  }
  // With two empty vectors this is 0/0, a NaN, which EXPECT_LE rejects, so an empty result never
  // passes as close.
  d.mean_abs /= static_cast<double>(got.size());
  return d;
}

// Tolerance against the reference. The encoder output is layer-normalised
// (values of order 1); f16 storage of the activations the reference keeps
// in f32 (normed rows, queries, attention output, feed-forward activations)
// and the kernels' own summation order move single values by a few 1e-3 and
// the mean by far less (seen: 0.006 and 0.0004). A missing layer or a wrong
// weight piece moves values by 0.1 or more; even the other GELU form in the
// feed-forward layer moves the mean by 0.008.
constexpr double MAX_ABS = 0.02;
constexpr double MEAN_ABS = 0.001;

// Besides the two limits, the measured errors are recorded as test properties named after `what`,
// so the actual margins show in the test report.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  const Diff d = compare(got, want);
  EXPECT_LE(d.max_abs, MAX_ABS) << what;
  EXPECT_LE(d.mean_abs, MEAN_ABS) << what;
  ::testing::Test::RecordProperty(std::string(what) + "_max_abs", fmt::format("{:.5f}", d.max_abs));
  ::testing::Test::RecordProperty(std::string(what) + "_mean_abs", fmt::format("{:.6f}", d.mean_abs));
}

// Empties each listed optional kernel so the next encode must run on the required kernels alone;
// the tests expect the same tolerance before and after.
void drop_optional_pipelines(WhisperPipeline& p) {
  for (auto* o : {&p.fused_conv_stem, &p.whisper_encoder_attn_ffn, &p.tiled_gemm_f16_bk16, &p.tiled_gemm_direct_f16,
                  &p.tiled_gemm_hybrid_f16, &p.tiled_gemm_big_f16, &p.tiled_gemm_coop_f16, &p.tiled_gemm_q4_bk16,
                  &p.tiled_gemm_doublebuf_f16, &p.fused_ln_gemm_f16, &p.encoder_gemm_reduced_occ,
                  &p.tiled_flash_attn_v2_f16, &p.tiled_flash_attn_v3_f16, &p.flash_attn_tiled_v2_exp,
                  &p.warp_flash_attn_f16, &p.warp_flash_attn_v2_f16, &p.warp_flash_attn_multiq_f16,
                  &p.split_k_flash_attn_partial_f16, &p.split_k_flash_attn_combine_f16}) {
    o->reset();
  }
}

// A small encoder-only store whose weights are scaled by 0.05; the layer count is the only
// parameter the tests vary.
StoreSpec per_frame_spec(uint64_t layers = 2) {
  StoreSpec s = StoreSpec::small();  // d_model 128, 2 heads, d_ff 512
  s.n_layers = layers;
  s.decoder = false;
  s.scale = 0.05f;
  return s;
}

// A wider one-layer encoder-only store; its test compares against the reference with the tanh GELU
// form.
StoreSpec gemm_spec() {
  StoreSpec s;
  s.model = "whisper-gemm-test";
  s.d_model = 512;
  s.n_heads = 8;
  s.n_layers = 1;
  s.d_ff = 2048;
  s.decoder = false;
  s.scale = 0.05f;
  return s;
}

// A fresh HOME (the filterbank and configuration are looked up there), a
// model store, its encoder weights on the device and a pipeline over them.
class EncoderPass : public ::testing::Test {
 protected:
  // Declaration order matters here: home_ must be constructed before env_home_ reads its path.
  qbt::fixtures::TempDir home_{"qbt-pipeline"};
  ScopedEnv env_home_{"HOME", home_.path().string()};
  // These three variables are held unset for every test, so only a test that sets one itself sees
  // its effect.
  ScopedEnv no_debug_{"QBT_DEBUG_LAYERS", std::nullopt};
  ScopedEnv no_ipc_{"QBT_LEGACY_IPC", std::nullopt};
  ScopedEnv no_dump_{"QBT_DUMP_MEL", std::nullopt};
  // The default configuration's model directory.
  fs::path model_dir_ = home_.path() / ".local/share/quibbit/weights/whisper-large-v3";

  // SetUp asserts that a device exists before the queue is created from it.
  std::optional<gpu::Device> device_ = gpu::Device::system_default();
  std::optional<gpu::CommandQueue> queue_;
  std::optional<weights::WhisperManifest> manifest_;
  std::optional<weights::EncoderWeights> weights_;
  std::optional<WhisperPipeline> pipeline_;
  std::vector<float> bank_;

  void SetUp() override {
    ASSERT_TRUE(device_);
    queue_ = device_->new_command_queue();
  }

  // Whisper's own 80-band bank as the model directory's filterbank.
  void install_whisper_bank() {
    fs::create_directories(model_dir_);
    fs::copy_file(QBT_SHARED_DATA "/mel_80_f32le.bin", model_dir_ / "mel_fb_whisper.bin");
    bank_ = read_floats(model_dir_ / "mel_fb_whisper.bin");
  }

  // Steps run in order: filterbank, model store, manifest, weight upload, pipeline. Its ASSERTs
  // return only from build, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void build(const StoreSpec& spec) {
    if (bank_.empty()) install_whisper_bank();
    auto dir = qbt::fixtures::write_model_store(home_.path() / "store", spec);
    ASSERT_TRUE(dir) << dir.error();
    auto m = weights::load_manifest(*dir);
    ASSERT_TRUE(m) << m.error();
    manifest_ = *m;
    auto w = weights::upload_encoder_weights(*manifest_, *device_);
    ASSERT_TRUE(w) << w.error();
    weights_.emplace(std::move(*w));
    // The pipeline is built from the manifest's dimensions, with the band count taken from
    // effective_n_mels rather than read directly.
    auto p = inference::create_whisper_pipeline(*device_, *queue_, m->d_model, m->n_heads, m->n_layers, m->d_ff,
                                                weights::effective_n_mels(*m));
    ASSERT_TRUE(p) << p.error().display();
    pipeline_.emplace(std::move(*p));
  }

  // Runs one encode pass and checks its timings: only the encoder time is nonzero. The result is
  // read back from encoder_out, not from the returned value; on failure it is empty, which compare
  // treats as infinitely far.
  std::vector<float> encode(std::span<const float> samples) {
    auto t = inference::encode_audio(*pipeline_, *weights_, samples, false);
    EXPECT_TRUE(t) << t.error().display();
    if (!t) return {};
    EXPECT_EQ(t->t_enc, 1500u);
    EXPECT_GT(t->encoder_ms, 0.0);
    EXPECT_EQ(t->conv_stem_ms, 0.0);
    EXPECT_EQ(t->mel_ms, 0.0);
    EXPECT_EQ(t->decode_ms, 0.0);
    return output();
  }

  // FRAMES rows of d_model half-precision values, converted to floats.
  std::vector<float> output() const { return read_f16(weights_->encoder_out, FRAMES * manifest_->d_model); }

  // The same samples through the scalar reference encoder, with the chosen GELU form and, when
  // given, only that many layers.
  std::vector<float> reference(std::span<const float> samples, FeedForwardGelu gelu,
                               std::optional<uint64_t> layers = std::nullopt) {
    auto r = qbt::fixtures::reference_encode(*manifest_, samples, bank_, {.ffn_gelu = gelu, .layers = layers});
    EXPECT_TRUE(r) << r.error();
    return r ? r->out : std::vector<float>{};
  }
};

}  // namespace

TEST_F(EncoderPass, PerFrameModelMatchesTheReference) {
  ASSERT_NO_FATAL_FAILURE(build(per_frame_spec()));
  EXPECT_FALSE(pipeline_->whisper_encoder_attn_ffn) << "needs more threadgroup memory than the device has";
  const auto samples = jfk_samples();
  ASSERT_EQ(samples.size(), 176000u);
  // The per-frame model is checked against the sigmoid GELU form of the reference.
  const auto want = reference(samples, FeedForwardGelu::sigmoid);
  expect_close(encode(samples), want, "per_frame");
  // The second encode after dropping the optional kernels must land within the same tolerance as
  // the first.
  drop_optional_pipelines(*pipeline_);
  expect_close(encode(samples), want, "per_frame_required_only");
}

TEST_F(EncoderPass, GemmModelMatchesTheReferenceAndIgnoresPaddingRows) {
  ASSERT_NO_FATAL_FAILURE(build(gemm_spec()));
  const auto samples = jfk_samples();
  const auto want = reference(samples, FeedForwardGelu::tanh);
  const auto clean = encode(samples);
  expect_close(clean, want, "gemm");

  // Rows 1500-1503 of the attention inputs are padding. Fill them with keys
  // that would win every softmax and values far from any real one: the
  // output must not move at all.
  const size_t d = manifest_->d_model;
  // Overwrites rows 1500 to 1503 of the query, key and value buffers with values alternating
  // between 900 and -700, element by element.
  for (const gpu::Buffer* b : {&weights_->q_buf, &weights_->k_buf, &weights_->v_buf}) {
    auto* h = static_cast<uint16_t*>(b->contents());
    for (size_t i = FRAMES * d; i < 1504 * d; ++i) h[i] = weights::f32_to_f16(i % 2 ? 900.0f : -700.0f);
  }
  // Exact equality, not a tolerance: no padding value may reach the output at all.
  EXPECT_EQ(encode(samples), clean);

  drop_optional_pipelines(*pipeline_);
  expect_close(encode(samples), want, "gemm_required_only");
}

TEST_F(EncoderPass, InputIsCutOrPaddedToThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(build(per_frame_spec()));
  // Silence: 30 s of zeros.
  expect_close(encode({}), reference({}, FeedForwardGelu::sigmoid), "silence");

  // 31 seconds at 16 kHz: one second past the 30 s window.
  std::vector<float> long_input(480000 + 16000);
  // A deterministic signal bounded by 0.3, so two encodes of the same span must give identical
  // bits.
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * i % 7919));
  // The first 30 s alone and the full 31 s must give identical output: samples past 480000 are
  // dropped.
  const auto first = encode(std::span(long_input).first(480000));
  const auto whole = encode(long_input);
  EXPECT_EQ(whole, first);
  // One second: the rest is silence, and there are still 1500 frames.
  std::vector<float> padded(480000, 0.0f);
  std::copy_n(long_input.begin(), 16000, padded.begin());
  // One second of input must encode exactly like the same second followed by zeros up to 30 s.
  EXPECT_EQ(encode(std::span(long_input).first(16000)), encode(padded));
}

TEST_F(EncoderPass, DebugLayersSetsTheLayerCountAndProbesTheWorkBuffers) {
  // Three layers, so a request for 99 layers exceeds the model and falls back to all of them.
  ASSERT_NO_FATAL_FAILURE(build(per_frame_spec(3)));
  const auto samples = jfk_samples();
  const auto none = reference(samples, FeedForwardGelu::sigmoid, 0);
  const auto two = reference(samples, FeedForwardGelu::sigmoid, 2);
  const auto all = reference(samples, FeedForwardGelu::sigmoid);
  struct Case {
    const char* value;
    const std::vector<float>* want;
  };
  // Only plain counts select a layer count ("+2" included). Words, negative values, empty text,
  // counts above the model's layer count, and a value one past the largest 64-bit unsigned number
  // all run every layer.
  const Case cases[] = {{"0", &none}, {"2", &two}, {"+2", &two}, {"yes", &all}, {"-1", &all},
                        {"", &all},   {"99", &all}, {"18446744073709551616", &all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv layers("QBT_DEBUG_LAYERS", c.value);
    ::testing::internal::CaptureStderr();
    const auto got = encode(samples);
    const std::string err = ::testing::internal::GetCapturedStderr();
    expect_close(got, *c.want, "debug_layers");
    // The per-frame path writes none of the GEMM path's buffers.
    EXPECT_THAT(err, HasSubstr("[inter] hidden_buf: ok min="));
    // The GEMM-path buffers are untouched here, so each must be probed as all zeros.
    for (const char* label : {"ln_buf", "q_buf", "k_buf", "v_buf", "attn_out", "ffn_buf"}) {
      EXPECT_THAT(err, HasSubstr(fmt::format("[inter] {}: ok min=0.000 max=0.000\n", label)));
    }
  }
  // A NaN is reported with where it is (frame 3, dimension 5 of 128).
  auto* h = static_cast<uint16_t*>(weights_->hidden_buf.contents());
  h[3 * 128 + 5] = 0x7E00;
  h[7 * 128] = 0xFC01;
  h[8 * 128] = 0x7C00;  // infinity is no NaN
  ::testing::internal::CaptureStderr();
  // Probed as 1500 frames of 128 values, which is how the index is split back into frame and
  // dimension.
  inference::probe_buffer("hidden_buf", weights_->hidden_buf, 128 * FRAMES, 128);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[inter] hidden_buf: nan=2 first=(frame=3,dim=5)\n");
}

TEST_F(EncoderPass, DumpFilesAreWrittenButNeverThroughALink) {
  ASSERT_NO_FATAL_FAILURE(build(per_frame_spec(1)));
  const fs::path files[] = {"/tmp/whisper_enc.bin", "/tmp/whisper_mel_gpu.bin", "/tmp/whisper_l1_gpu.bin",
                            "/tmp/whisper_stem_gpu.bin", "/tmp/whisper_encoder_gpu.bin"};
  // Leftovers from an earlier run are removed first, so every file checked below was written by
  // this encode.
  for (const auto& f : files) fs::remove(f);
  const size_t d = 128;
  {
    ScopedEnv ipc("QBT_LEGACY_IPC", "");
    ScopedEnv dump("QBT_DUMP_MEL", "1");
    ::testing::internal::CaptureStderr();
    encode(jfk_samples());
    // Of the five files only the mel and stem dumps are announced on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[quibbit] Wrote /tmp/whisper_mel_gpu.bin and /tmp/whisper_stem_gpu.bin\n");
    const auto& w = *weights_;
    // d*3000 bytes is 1500 frames of 128 half-precision values: 1500*128*2.
    EXPECT_EQ(file_bytes(files[0]), std::string(reinterpret_cast<const char*>(w.encoder_out.contents()), d * 3000));
    // 80 bands of 4-byte floats over 3000 frames: 80*3000*4 = 80*12000 bytes.
    EXPECT_EQ(fs::file_size(files[1]), 80u * 12000);
    EXPECT_EQ(file_bytes(files[2]), std::string(reinterpret_cast<const char*>(w.l1_out.contents()), d * 6000));
    EXPECT_EQ(file_bytes(files[3]), std::string(reinterpret_cast<const char*>(w.stem_out.contents()), d * 3000));
    EXPECT_EQ(file_bytes(files[4]), file_bytes(files[0]));
    // The mel dump is the spectrogram the reference computes.
    const auto mel = read_floats(files[1]);
    const auto want = qbt::fixtures::reference_log_mel(jfk_samples(), bank_, 80);
    // The dumped spectrogram must match the reference log-mel to within 1e-3 at every point.
    EXPECT_LE(compare(mel, want).max_abs, 1e-3);
  }
  {
    // Someone else's link at the path: the write fails, the target is kept.
    qbt::fixtures::TempDir other("qbt-victim");
    const fs::path target = other / "precious";
    ASSERT_TRUE(qbt::fixtures::write_text_file(target, "keep me"));
    fs::remove(files[0]);
    // A link at the dump path pointing into another directory.
    fs::create_symlink(target, files[0]);
    ScopedEnv ipc("QBT_LEGACY_IPC", "");
    // encode_audio is called directly because encode() expects success.
    auto t = inference::encode_audio(*pipeline_, *weights_, {}, false);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, error::ErrorKind::Io);
    // The error text is the system's message for a link loop, and the link's target keeps its
    // contents.
    EXPECT_EQ(t.error().display(), "I/O error: Too many levels of symbolic links");
    EXPECT_EQ(file_bytes(target), "keep me");
    fs::remove(files[0]);
  }
  for (const auto& f : files) fs::remove(f);
}

// A FIFO in place of a dump file, read or not, is refused at once: the
// open must not wait for a reader.
TEST(DumpFile, AFifoIsRefusedWithoutWaiting) {
  qbt::fixtures::TempDir dir("qbt-dump");
  const fs::path fifo = dir / "whisper_enc.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::byte bytes[4] = {};
  // If the open blocked, SIGALRM's default action would end the process after 30 s instead of
  // hanging the run.
  alarm(30);  // a blocking open would hang here for good
  EXPECT_EQ(inference::write_dump_file(fifo, bytes).error().display(), "I/O error: not a regular file");
  alarm(0);
  // With a reader open, an open for writing would no longer block; the dump must still be refused.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(inference::write_dump_file(fifo, bytes).error().display(), "I/O error: not a regular file");
  char got[4];
  // A nonblocking read returning 0 means the FIFO is empty and no writer holds it open.
  EXPECT_EQ(::read(reader, got, sizeof got), 0) << "nothing may be written into the FIFO";
  ::close(reader);
}

TEST_F(EncoderPass, KernelFaultIsAGpuError) {
  ASSERT_NO_FATAL_FAILURE(build(per_frame_spec(1)));
  // A pipeline that believes in a wider feed-forward layer than the weights
  // hold: the dispatch would read past the packed block.
  const auto& p = *pipeline_;
  // Twice the real d_ff, so the pipeline's feed-forward dispatch reads past the packed weight
  // block.
  auto wrong = inference::create_whisper_pipeline(*device_, *queue_, p.d_model, p.n_heads, p.n_layers, 2 * p.d_ff,
                                                  p.n_mels);
  ASSERT_TRUE(wrong);
  auto t = inference::encode_audio(*wrong, *weights_, {}, false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, error::ErrorKind::Inference);
  // The device fault comes back wrapped as an Inference error whose text starts with the GPU
  // error.
  EXPECT_THAT(t.error().display(), StartsWith("Inference error: GPU error: "));
}

// ---- construction -------------------------------------------------------

namespace {

// A registry of the engine's libraries in which one name is missing or
// carries another library's bytes.
struct RegistryEdit {
  const char* name = nullptr;
  const char* replacement = nullptr;  // null: the library is missing
};
// A global because edited_registry is passed as a plain function pointer, which carries no state
// of its own.
RegistryEdit g_edit;

// Rebuilds its list on every call from the engine's real registry; the static vector keeps the
// returned pointer valid until the next call. g_edit.name must be set first. An entry is dropped
// when replacement is null, or given the other library's bytes under its own name; with no entry
// by that name, it stays as it was.
const qbt_embedded_blob* edited_registry(size_t* count) {
  static std::vector<qbt_embedded_blob> blobs;
  size_t n = 0;
  const qbt_embedded_blob* all = qbt_engine_kernel_blobs(&n);
  blobs.clear();
  for (size_t i = 0; i < n; ++i) {
    qbt_embedded_blob b = all[i];
    if (std::string_view(b.name) == g_edit.name) {
      if (g_edit.replacement == nullptr) continue;
      for (size_t j = 0; j < n; ++j) {
        // If several entries match the replacement name, the last one wins.
        if (std::string_view(all[j].name) == g_edit.replacement) b = {g_edit.name, all[j].begin, all[j].end};
      }
    }
    blobs.push_back(b);
  }
  *count = blobs.size();
  return blobs.data();
}

}  // namespace

TEST_F(EncoderPass, ConstructionFailuresNameTheirCause) {
  struct Case {
    RegistryEdit edit;
    const char* error;
  };
  const Case cases[] = {
      {{"whisper_encoder", "mel_preprocess"}, "Inference error: whisper_encoder_init not found in library"},
      {{"whisper_tiled_gemm", "whisper_flash_attn"}, "Inference error: tiled_gemm_f16 not found in library"},
      {{"whisper_flash_attn", nullptr}, "Inference error: Failed to load kernel library 'whisper_flash_attn': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit.name);
    g_edit = c.edit;
    // The edited registry is passed in place of the default one.
    auto p = inference::create_whisper_pipeline(*device_, *queue_, 128, 2, 2, 512, 80, edited_registry);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().display(), StartsWith(c.error));
  }
  // Zero heads is refused at construction with the Inference kind.
  auto heads = inference::create_whisper_pipeline(*device_, *queue_, 128, 0, 2, 512, 80);
  ASSERT_FALSE(heads);
  EXPECT_EQ(heads.error().kind, error::ErrorKind::Inference);
  auto width = inference::create_whisper_pipeline(*device_, *queue_, 100, 2, 2, 512, 80);
  ASSERT_FALSE(width);

  // With room for its threadgroup arrays the fused kernel is built too.
  gpu::DeviceOptions roomy;
  // 65536 bytes of threadgroup memory, enough for the fused attention and feed-forward kernel that
  // the default device cannot build.
  roomy.max_threadgroup_memory = 65536;
  auto big = gpu::Device::create(roomy);
  ASSERT_TRUE(big);
  auto p = inference::create_whisper_pipeline(*big, big->new_command_queue(), 128, 2, 2, 512, 80);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_TRUE(p->whisper_encoder_attn_ffn);
}

TEST_F(EncoderPass, FilterbankFromTheModelDirectoryOrComputed) {
  const auto create = [&](uint64_t n_mels) {
    return inference::create_whisper_pipeline(*device_, *queue_, 128, 2, 2, 512, n_mels);
  };
  {
    // Nothing anywhere: two lines, and the computed 80 x 201 bank.
    ::testing::internal::CaptureStderr();
    // No filterbank file has been installed, since build() never ran, so both the Whisper file and
    // the 400-point file are missing.
    auto p = create(80);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(err,
              "[mel] WARN: mel_fb_whisper.bin not found, using computed filterbank (less accurate)\n"
              "[mel] mel_fb_400.bin not found — computing HTK filterbank (201 bins)\n");
    // 80 filters of 201 bins as 4-byte floats; 201 is the bin count of a 400-point real FFT,
    // 400/2+1.
    EXPECT_EQ(p->mel_fb.length(), 80u * 201 * 4);
    const auto* fb = static_cast<const float*>(p->mel_fb.contents());
    EXPECT_EQ(std::vector<float>(fb, fb + 80 * 201), inference::compute_htk_filterbank(400, 80));
  }
  {
    // A 128-band model without the file gets 128 computed filters.
    ::testing::internal::CaptureStderr();
    auto p = create(128);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mel_fb.length(), 128u * 201 * 4);
  }
  fs::create_directories(model_dir_);
  const fs::path bank = model_dir_ / "mel_fb_whisper.bin";
  const std::string whisper128 = file_bytes(QBT_SHARED_DATA "/mel_128_f32le.bin");
  // 128 bands times 201 bins times 4 bytes is 102912.
  ASSERT_EQ(whisper128.size(), 102912u);
  {
    ASSERT_TRUE(qbt::fixtures::write_text_file(bank, whisper128));
    ::testing::internal::CaptureStderr();
    auto p = create(128);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mel] Loaded Whisper filterbank (128 mels, 201 bins) from \"" + bank.string() + "\"\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(bytes_of(p->mel_fb, whisper128.size()), std::vector<uint8_t>(whisper128.begin(), whisper128.end()));
  }
  {
    // One byte short: the error quotes both the size found and the size expected.
    ASSERT_TRUE(qbt::fixtures::write_text_file(bank, whisper128.substr(1)));
    auto p = create(128);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "Inference error: mel_fb_whisper.bin wrong size: 102911 (expected 102912 for "
                                   "n_mels=128) at \"" + bank.string() + "\"");
    // The 128-band file for an 80-band model is the wrong size too.
    ASSERT_TRUE(qbt::fixtures::write_text_file(bank, whisper128));
    auto q = create(80);
    ASSERT_FALSE(q);
    // 80*201*4 = 64320, which the 128-band file cannot match.
    EXPECT_EQ(q.error().display(), "Inference error: mel_fb_whisper.bin wrong size: 102912 (expected 64320 for "
                                   "n_mels=80) at \"" + bank.string() + "\"");
  }
  {
    fs::remove(bank);
    // A directory in place of the file gets a read error rather than the size check.
    fs::create_directory(bank);
    auto p = create(80);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(),
              "Inference error: Failed to read mel filterbank: \"" + bank.string() + "\": Is a directory");
  }
}

TEST(EncoderChoice, GemmAndAttentionKernels) {
  // Checked on a pipeline as the device builds it, then with kernels taken away.
  qbt::fixtures::TempDir home("qbt-choice");
  ScopedEnv env("HOME", home.path().string());
  auto device = gpu::Device::system_default();
  ASSERT_TRUE(device);
  ::testing::internal::CaptureStderr();
  // A wide configuration with 20 heads and 128 bands; its stderr lines are swallowed.
  auto built = inference::create_whisper_pipeline(*device, device->new_command_queue(), 1280, 20, 1, 5120, 128);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error().display();
  WhisperPipeline& p = *built;
  const auto name = [](const inference::KernelChoice& c) { return std::string(c.pipeline->name()); };
  const auto grid = [](const inference::KernelChoice& c) { return std::array{c.grid.x, c.grid.y, c.grid.z}; };

  // Each choice is checked only when the device built that kernel; each reset then exposes the
  // next kernel in line.
  if (p.tiled_gemm_big_f16 && p.tiled_gemm_hybrid_f16) {
    EXPECT_EQ(name(inference::choose_gemm(p, 1500, 1280, 1280)), "tiled_gemm_big_f16");
    // The expected grid matches 64-wide tiles: 1280/64 = 20 columns and 1500/64 rounded up = 24
    // rows.
    EXPECT_EQ(grid(inference::choose_gemm(p, 1500, 1280, 1280)), (std::array<uint32_t, 3>{20, 24, 1}));
    EXPECT_EQ(name(inference::choose_gemm(p, 1500, 1280, 5120)), "tiled_gemm_hybrid_f16");
    EXPECT_EQ(name(inference::choose_gemm(p, 1500, 1280, 2049)), "tiled_gemm_hybrid_f16");
    // The expected grid matches 32-wide tiles: 1280/32 = 40 and 1500/32 rounded up = 47.
    EXPECT_EQ(grid(inference::choose_gemm(p, 1500, 1280, 2049)), (std::array<uint32_t, 3>{40, 47, 1}));
  }
  p.tiled_gemm_big_f16.reset();
  p.tiled_gemm_hybrid_f16.reset();
  if (p.tiled_gemm_f16_bk16) {
    EXPECT_EQ(name(inference::choose_gemm(p, 1500, 1280, 1280)), "tiled_gemm_f16_bk16");
  }
  p.tiled_gemm_f16_bk16.reset();
  const auto plain = inference::choose_gemm(p, 250, 1280, 1280);
  EXPECT_EQ(name(plain), "tiled_gemm_f16");
  // 250 rows give 4 tile rows under the same 64-wide division, with 256 threads per group.
  EXPECT_EQ(grid(plain), (std::array<uint32_t, 3>{20, 4, 1}));
  EXPECT_EQ(plain.threads.x, 256u);

  // Attention: the first present wins; the grid covers 1500 rounded up to 1504.
  if (p.warp_flash_attn_multiq_f16) {
    EXPECT_EQ(name(inference::choose_attention(p, 1500)), "warp_flash_attn_multiq_f16");
    // 94 = 1504/16 groups of queries, times 20 heads.
    EXPECT_EQ(grid(inference::choose_attention(p, 1500)), (std::array<uint32_t, 3>{94, 20, 1}));
  }
  p.warp_flash_attn_multiq_f16.reset();
  if (p.warp_flash_attn_f16) {
    EXPECT_EQ(name(inference::choose_attention(p, 1500)), "warp_flash_attn_f16");
    // 188 = 1504/8 for this kernel, still 20 heads.
    EXPECT_EQ(grid(inference::choose_attention(p, 1500)), (std::array<uint32_t, 3>{188, 20, 1}));
  }
  p.warp_flash_attn_f16.reset();
  if (p.tiled_flash_attn_v3_f16) {
    EXPECT_EQ(name(inference::choose_attention(p, 250)), "tiled_flash_attn_v3_f16");
  }
  p.tiled_flash_attn_v3_f16.reset();
  EXPECT_EQ(name(inference::choose_attention(p, 250)), "tiled_flash_attn_f16");
  // The last fallback, for 250 rows: 250/16 rounded up = 16 groups, times 20 heads.
  EXPECT_EQ(grid(inference::choose_attention(p, 250)), (std::array<uint32_t, 3>{16, 20, 1}));
}
