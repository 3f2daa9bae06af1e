// `quibbit bench` and `quibbit validate`, and the benchmark's staged encode
// pass: its frame count, its report, its skipped experiments, and what it
// leaves in `encoder_out`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "fixtures/model_store.hpp"
#include "fixtures/process.hpp"
#include "fixtures/scoped_env.hpp"
#include "inference/bench_pass.hpp"
#include "main/bench_command.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/manifest.hpp"

namespace {

using qbt::fixtures::ScopedEnv;
using qbt::fixtures::StoreSpec;
using qbt::fixtures::TempDir;
using ::testing::HasSubstr;
using namespace qbt;

// std::getline drops the final newline, so "a\n" yields one entry. A blank line inside the text
// stays as an empty string, which the report patterns below match.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BenchStats, NinetyFifthPercentileIndexAndGate) {
  struct Case {
    std::vector<double> timings;
    double min, mean, p95;
  };
  // The timings arrive unsorted, so the statistics must rank them: 10 is the ninth input yet is
  // the p95 of the first case. One timing is its own minimum, mean and p95.
  const Case cases[] = {
      // n 10: index min(9, floor(9.5)) = 9, the largest.
      {{5, 3, 9, 1, 7, 2, 8, 4, 10, 6}, 1, 5.5, 10},
      // n 3: index floor(2.85) = 2, the largest.
      {{30, 10, 20}, 10, 20, 30},
      {{42}, 42, 42, 42},
      // n 40: index 38, one below the largest.
      {[] { std::vector<double> v; for (int i = 40; i >= 1; --i) v.push_back(i); return v; }(), 1, 20.5, 39},
  };
  for (const auto& c : cases) {
    const auto s = cli::timing_stats(c.timings);
    EXPECT_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.mean, c.mean);
    EXPECT_EQ(s.p95, c.p95) << c.timings.size() << " timings";
  }

  // The gate is strict: 199.99 passes, but exactly 200.0 already warns. Both lines print the p95
  // with two decimals.
  const auto pass = cli::gate_line(199.99);
  EXPECT_FALSE(pass.warning);
  EXPECT_EQ(pass.text, "[bench] PASS: p95=199.99ms < 200ms gate");
  const auto at_gate = cli::gate_line(200.0);
  EXPECT_TRUE(at_gate.warning) << "200.00 is not below the gate";
  EXPECT_EQ(at_gate.text, "[bench] WARN: p95=200.00ms exceeds 200ms gate");
}

// 0 and 1 samples both give the floor of 16 frames. 16000 samples give 65 and 32000 give 115, so
// each further 16000 samples adds 50 frames. From 475200 samples onward the count stays at the
// 1500 cap, however long the input.
TEST(BenchPass, FrameCountFollowsTheSampleCount) {
  const std::pair<size_t, uint32_t> cases[] = {{0, 16},      {1, 16},         {16000, 65},      {320 * 100, 115},
                                               {475200, 1500}, {480000, 1500}, {480001, 1500}, {10'000'000, 1500}};
  for (const auto& [samples, frames] : cases) EXPECT_EQ(inference::bench_frame_count(samples), frames) << samples;
}

TEST(BenchInput, ThirtySecondsOfA440HzSine) {
  const auto s = cli::bench_input();
  // 480000 samples is 30 s at 16000 samples per second.
  ASSERT_EQ(s.size(), 480000u);
  EXPECT_EQ(s[0], 0.0f);
  // Pins the second sample to an exact float expression, so any change in how the generator
  // computes its phase is caught.
  EXPECT_EQ(s[1], 0.5f * std::sin(2764.6015625f / 16000.0f));
  size_t crossings = 0;
  float peak = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    crossings += (s[i - 1] < 0) != (s[i] < 0);
    peak = std::max(peak, std::abs(s[i]));
  }
  // A sine crosses zero twice per cycle: 440 cycles × 30 s × 2 = 26400 crossings, within 2. Zero
  // counts as non-negative in the sign test.
  EXPECT_NEAR(static_cast<double>(crossings), 440 * 30 * 2, 2);
  EXPECT_NEAR(peak, 0.5f, 1e-4);
}

// The encoder side of a synthetic store, for the pass on its own.
struct Encoder {
  // Members are built in declaration order, so the directory exists before HOME names it. They are
  // destroyed in reverse: the pipeline and weights go before the device, and HOME is restored
  // before the directory is removed.
  TempDir dir{"qbt-bench"};
  ScopedEnv home{"HOME", dir.path().string()};
  // Both switches are removed for the fixture's lifetime, so the caller's environment cannot steer
  // the pass.
  ScopedEnv no_ipc{"QBT_LEGACY_IPC", std::nullopt};
  ScopedEnv no_layers{"QBT_DEBUG_LAYERS", std::nullopt};
  std::optional<gpu::Device> device = gpu::Device::system_default();
  std::optional<weights::EncoderWeights> weights;
  std::optional<inference::WhisperPipeline> pipeline;

  // Only the encoder half of the store is written. Each step records its failure and returns
  // early, leaving `pipeline` empty; this is why every test asserts on it before use.
  explicit Encoder(StoreSpec spec) {
    spec.decoder = false;
    auto store = qbt::fixtures::write_model_store(dir / "store", spec);
    EXPECT_TRUE(store) << store.error();
    auto m = weights::load_manifest(*store);
    EXPECT_TRUE(m) << m.error();
    if (!m) return;
    auto w = weights::upload_encoder_weights(*m, *device);
    EXPECT_TRUE(w) << w.error();
    if (!w) return;
    weights.emplace(std::move(*w));
    // The pipeline is sized from the manifest's model dimensions and the mel count derived from
    // it.
    auto p = inference::create_whisper_pipeline(*device, device->new_command_queue(), m->d_model, m->n_heads,
                                                m->n_layers, m->d_ff, weights::effective_n_mels(*m));
    EXPECT_TRUE(p) << p.error().display();
    if (p) pipeline.emplace(std::move(*p));
  }

  // Copies the whole encoder_out buffer as bytes, so two passes can be compared exactly. It needs
  // `weights` to be loaded.
  std::vector<uint8_t> encoder_out() const {
    const auto* b = static_cast<const uint8_t*>(weights->encoder_out.contents());
    return {b, b + weights->encoder_out.length()};
  }

  // The bench pass's result and its standard error.
  std::pair<error::Result<inference::EncodeTiming>, std::string> bench(std::span<const float> samples) {
    // Passing true runs the benchmark pass. Its report goes to standard error, which is captured
    // around this call only.
    testing::internal::CaptureStderr();
    auto t = inference::encode_audio(*pipeline, *weights, samples, true);
    return {std::move(t), testing::internal::GetCapturedStderr()};
  }
};

// One second of a 0.3-amplitude sine at 16000 samples per second. This gives 65 frames, well below
// the 1500 cap.
std::vector<float> one_second() {
  std::vector<float> s(16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return s;
}

TEST(BenchPass, ReportsEveryStageAndLeavesTheFullEncoding) {
  Encoder e(StoreSpec::small());
  ASSERT_TRUE(e.pipeline);
  const auto samples = one_second();
  // A normal pass first records encoder_out, to compare with what the bench pass leaves behind.
  ASSERT_TRUE(inference::encode_audio(*e.pipeline, *e.weights, samples, false));
  const auto normal = e.encoder_out();

  auto [timing, err] = e.bench(samples);
  ASSERT_TRUE(timing) << timing.error().display();
  // 16000 samples give 65 frames, as in the frame count table. Decoding is not part of this pass,
  // so its time stays zero.
  EXPECT_EQ(timing->t_enc, 65u);
  EXPECT_GT(timing->mel_ms, 0.0);
  EXPECT_GT(timing->conv_stem_ms, 0.0);
  EXPECT_GT(timing->encoder_ms, 0.0);
  EXPECT_EQ(timing->decode_ms, 0.0);
  // Experiment C ends with all 1500 frames: the decoders then read the same
  // output as after a normal pass.
  EXPECT_EQ(e.encoder_out(), normal);

  // `t` matches a time with two decimals. `r` matches an experiment's reference and new times with
  // three decimals and their ratio with two.
  const std::string t = R"(\d+\.\d\d)", r = R"(ref=\d+\.\d{3}ms new=\d+\.\d{3}ms \(\d+\.\d\dx\))";
  // The ×2 on the per-layer kernels matches the small store's layer count. The two empty entries
  // match the blank lines between sections.
  const std::vector<std::string> expected = {
      R"(\[bench\] t_enc=65 \(of 1500 max\))",
      R"(\[bench\] mel:      )" + t + "ms",
      R"(\[bench\] stem:     )" + t + "ms",
      R"(\[bench\] encoder:  )" + t + "ms",
      R"(\[bench\] -- kernel breakdown \(isolated\) --)",
      R"(\[bench\] init:     )" + t + "ms",
      R"(\[bench\] kv_proj:  )" + t + "ms \\(×2 layers = " + t + "ms\\)",
      R"(\[bench\] attn:     )" + t + "ms \\(×2 layers = " + t + "ms\\)",
      R"(\[bench\] ffn:      )" + t + "ms \\(×2 layers = " + t + "ms\\)",
      // The fused attention and feed-forward kernel needs more threadgroup
      // memory than the device has, so it has no line and no fused sum.
      R"(\[bench\] sum\(separate\): )" + t + "ms",
      R"(\[bench\] total:    )" + t + "ms",
      "",
      "\\[bench\\] ── EXP A/B COMPARISON ──",
      R"(\[bench\] EXP-A reduced-occ GEMM \(W1\): )" + r,
      R"(\[bench\] EXP-D\+E flash attn v2_exp: )" + r,
      R"(\[bench\] EXP-B fused LN\+GEMM \(W1\): )" + r,
      R"(\[bench\] EXP-F fused conv stem: )" + r,
      "",
      "\\[bench\\] ── VARIABLE-LENGTH SCALING \\(EXP-C\\) ──",
      R"(\[bench\] t_enc= 250: stem=)" + t + "ms enc=" + t + "ms total=" + t + R"(ms \(\d+\.\d% of full\))",
      R"(\[bench\] t_enc= 500: stem=)" + t + "ms enc=" + t + "ms total=" + t + R"(ms \(\d+\.\d% of full\))",
      R"(\[bench\] t_enc=1000: stem=)" + t + "ms enc=" + t + "ms total=" + t + R"(ms \(\d+\.\d% of full\))",
      R"(\[bench\] t_enc=1500: stem=)" + t + "ms enc=" + t + "ms total=" + t + R"(ms \(\d+\.\d% of full\))",
  };
  const auto lines = lines_of(err);
  // The count is checked first, so a missing or extra line fails with the whole report shown
  // rather than shifting every later match.
  ASSERT_EQ(lines.size(), expected.size()) << err;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];

  // No samples at all still encode 16 frames.
  auto [empty, empty_err] = e.bench({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->t_enc, 16u);
  EXPECT_THAT(empty_err, ::testing::StartsWith("[bench] t_enc=16 (of 1500 max)\n"));
}

// With no layers and the four experiment kernels gone, the pass still succeeds. Per-layer stages
// and experiments print a skipped marker instead of a time, and the experiment lines lose their
// parenthesised suffix.
TEST(BenchPass, MissingKernelsAndLayersAreSkippedNotFailed) {
  StoreSpec spec = StoreSpec::small();
  spec.n_layers = 0;
  Encoder e(spec);
  ASSERT_TRUE(e.pipeline);
  // Emptying these optionals removes the kernels of experiments A, D+E, B and F.
  for (auto* o : {&e.pipeline->encoder_gemm_reduced_occ, &e.pipeline->flash_attn_tiled_v2_exp,
                  &e.pipeline->fused_ln_gemm_f16, &e.pipeline->fused_conv_stem}) {
    o->reset();
  }
  // The full 30 s input, so the frame count reaches the 1500 cap.
  auto [timing, err] = e.bench(cli::bench_input());
  ASSERT_TRUE(timing) << timing.error().display();
  EXPECT_EQ(timing->t_enc, 1500u);
  for (const char* line : {"[bench] t_enc=1500 (of 1500 max)\n",
                           "[bench] kv_proj:  [skipped — no encoder layers]\n",
                           "[bench] attn:     [skipped — no encoder layers]\n",
                           "[bench] ffn:      [skipped — no encoder layers]\n",
                           "[bench] EXP-A reduced-occ GEMM: [skipped — PSO or weights not loaded]\n",
                           "[bench] EXP-D+E flash attn v2_exp: [skipped — PSO not loaded]\n",
                           "[bench] EXP-B fused LN+GEMM: [skipped — PSO or weights not loaded]\n",
                           "[bench] EXP-F fused conv stem: [skipped — PSO not loaded]\n"}) {
    EXPECT_THAT(err, HasSubstr(line));
  }
  // The same 23 lines as the full report on the small store, so each skipped stage keeps exactly
  // one line.
  EXPECT_EQ(lines_of(err).size(), 23u) << err;
}

// Missing reference GEMM kernels, unlike experiment kernels, are an error. The pass fails, and it
// stops before printing anything about EXP-A.
TEST(BenchPass, ExperimentAWithoutAReferenceKernelFailsThePass) {
  Encoder e(StoreSpec::small());
  ASSERT_TRUE(e.pipeline);
  // Both kernels are removed, yet the error names only the hybrid one.
  e.pipeline->tiled_gemm_big_f16.reset();
  e.pipeline->tiled_gemm_hybrid_f16.reset();
  auto [timing, err] = e.bench(cli::bench_input());
  ASSERT_FALSE(timing);
  EXPECT_EQ(timing.error().display(), "Inference error: tiled_gemm_hybrid PSO not loaded");
  EXPECT_EQ(err.find("EXP-A"), std::string::npos) << "nothing more is printed";
}

// A home whose configuration names a synthetic store.
struct Home {
  TempDir dir{"qbt-bench-home"};
  // `weights_dir` "~/w" and model "test" lead to w/whisper-test once HOME is this directory, which
  // is where the store is written. With no spec only the configuration exists, so the engine has
  // no weights to load.
  explicit Home(std::optional<StoreSpec> spec) {
    std::filesystem::create_directories(dir / ".config/quibbit");
    qbt::fixtures::write_text_file(dir / ".config/quibbit/config.toml",
                              "[model]\nweights_dir = \"~/w\"\nwhisper_model = \"test\"\nlanguage = \"en\"\n");
    if (spec) {
      auto written = qbt::fixtures::write_model_store(dir / "w/whisper-test", *spec);
      EXPECT_TRUE(written) << written.error();
    }
  }
  qbt::fixtures::RunResult run(const std::string& command) const {
    // Removes the display and the switches that change the decoder path or its output, and fixes
    // PATH. A full benchmark needs the long timeout.
    return qbt::fixtures::run_program({QBT_QUIBBIT_EXE, command}, {.env = {{"HOME", dir.path().string()},
                                  {"DISPLAY", std::nullopt},
                                  {"QBT_CPU_DECODER", std::nullopt},
                                  {"QBT_DEBUG_LAYERS", std::nullopt},
                                  {"QBT_LEGACY_IPC", std::nullopt},
                                  {"PATH", std::optional<std::string>("/usr/bin:/bin")}}}, qbt::fixtures::kLongRun);
  }
};

// Standard output of a bench run up to the statistics, in order.
void expect_bench_report(const std::string& out, bool with_decoder) {
  // `i` walks through the header, ten timed iterations, the optional decoder block and the
  // statistics lines.
  const auto lines = lines_of(out);
  const std::string t = R"(\d+\.\d\d)";
  // Engine start-up announces a GPU decoder before the report begins.
  size_t i = !lines.empty() && lines[0] == "[quibbit] GPU decoder initialized" ? 1 : 0;
  // Header, ten iterations and the encoder statistics line at least, so the indexed reads below
  // stay in range. A failed ASSERT leaves only this helper, not the test.
  ASSERT_GE(lines.size(), 12u) << out;
  EXPECT_EQ(lines[i++], "[quibbit] Whisper bench: 5 warmup + 10 timed iterations (30s audio, T=1500)");
  for (int iter = 0; iter < 10; ++iter, ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m,
                                 std::regex(R"(\[bench\] iter=)" + std::to_string(iter) + " mel=(" + t + ")ms stem=(" +
                                            t + ")ms encoder=(" + t + ")ms total=(" + t + ")ms")))
        << lines[i];
    // Each printed figure is rounded to two decimals, so the stage sum is compared with the total
    // within a small tolerance, not exactly.
    EXPECT_NEAR(std::stod(m[1]) + std::stod(m[2]) + std::stod(m[3]), std::stod(m[4]), 0.016) << lines[i];
  }
  // The label names the decoder the engine holds: GPU once it has one.
  std::string decoder;
  if (with_decoder) {
    // The decoder header plus its three iterations.
    ASSERT_GE(lines.size(), i + 4) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(R"(\[bench\] -- (CPU|GPU) decoder timing \(3 iterations\) --)")))
        << lines[i];
    // Kept so that the decoder statistics line must name the same decoder as its header.
    decoder = m[1];
    ++i;
    for (int iter = 0; iter < 3; ++iter, ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\[bench\] decode iter=)" + std::to_string(iter) +
                                                        " encode=" + t + "ms decode=" + t + "ms")))
          << lines[i];
    }
  }
  ASSERT_LT(i, lines.size());
  EXPECT_TRUE(std::regex_match(lines[i++], std::regex(R"(\[bench\] encoder: min=)" + t + "ms mean=" + t + "ms p95=" +
                                                      t + "ms")))
      << out;
  if (with_decoder) {
    ASSERT_LT(i, lines.size());
    EXPECT_TRUE(std::regex_match(lines[i++], std::regex(R"(\[bench\] decoder\()" + decoder + R"(\): min=)" + t +
                                                        "ms mean=" + t +
                                                        "ms p95=" + t + "ms")))
        << out;
  }
}

TEST(BenchCommand, FullReportOnASyntheticStore) {
  Home home(StoreSpec::small());
  const auto r = home.run("bench");
  EXPECT_EQ(r.exit_code(), 0);
  expect_bench_report(r.out, /*with_decoder=*/true);
  // The gate line is the last of one stream or the other.
  const std::regex pass(R"(\[bench\] PASS: p95=\d+\.\d\dms < 200ms gate)");
  const std::regex warn(R"(\[bench\] WARN: p95=\d+\.\d\dms exceeds 200ms gate)");
  // Exactly one must hold: a passing gate ends standard output, a warning ends standard error.
  const bool passed = std::regex_match(lines_of(r.out).back(), pass);
  const bool warned = std::regex_match(lines_of(r.err).back(), warn);
  EXPECT_NE(passed, warned) << r.out << r.err;
  // Each timed pass reports its stages and experiments on standard error.
  size_t passes = 0;
  // The count of 10 shows that only the timed passes print this line; the five warm-ups do not.
  for (const auto& line : lines_of(r.err)) passes += line == "[bench] t_enc=1500 (of 1500 max)";
  EXPECT_EQ(passes, 10u);
}

TEST(BenchCommand, WithoutACpuDecoderThereIsNoDecoderSection) {
  StoreSpec spec = StoreSpec::small();
  spec.decoder = false;
  Home home(spec);
  const auto r = home.run("bench");
  EXPECT_EQ(r.exit_code(), 0);
  expect_bench_report(r.out, /*with_decoder=*/false);
  // Without a decoder in the store, the word is absent from all of standard output, including the
  // GPU start-up line.
  EXPECT_EQ(r.out.find("decoder"), std::string::npos) << r.out;
}

TEST(BenchCommand, WithoutAnEngineNothingIsMeasured) {
  Home home(std::nullopt);
  const auto r = home.run("bench");
  EXPECT_EQ(r.exit_code(), 0);
  // The load failure appears only on standard error, and the command still exits 0 with nothing on
  // standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("[quibbit] Failed to load Whisper weights: "));
}

TEST(ValidateCommand, LooksForTheTestDirectoryBesideTheWeights) {
  Home home(std::nullopt);
  const std::string run_a_file = "[quibbit] Validation requires real audio. Run: quibbit file <librispeech_clip.wav>\n";
  // "w/../test" needs "w" to exist, not only "test".
  std::filesystem::create_directories(home.dir / "test");
  // With only "test" present, the lookup fails and the hint to transcribe a file is printed.
  EXPECT_EQ(home.run("validate").out, run_a_file);
  std::filesystem::create_directories(home.dir / "w");
  const auto r = home.run("validate");
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out,
            "[quibbit] Validation requires real audio. Looking for test files...\n"
            "[quibbit] TODO: run transcription on test audio and compute WER\n");
  std::filesystem::remove_all(home.dir / "test");
  // Removing "test" again brings back the first message, so the check runs on each call.
  EXPECT_EQ(home.run("validate").out, run_a_file);
}

}  // namespace
