// `quibbit bench`: the encoder stage by stage on a fixed input, then the
// decoder, with statistics against the encoder's 200 ms budget.
// `quibbit validate`: what an accuracy run would need.
#include "main/bench_command.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "main/handlers.hpp"
#include "platform/console.hpp"

namespace qbt::cli {
namespace {

// Pass counts used by bench_command; the banner line and the decoder heading spell out 5, 10 and 3
// in their own text.
constexpr int kWarmupPasses = 5;
constexpr int kTimedPasses = 10;
constexpr int kDecodePasses = 3;
// A p95 strictly below this passes; a p95 of exactly 200.00 ms already warns.
constexpr double kGateMs = 200.0;

void print_stats(std::string_view label, const TimingStats& s) {
  platform::out("[bench] {}: min={:.2f}ms mean={:.2f}ms p95={:.2f}ms", label, s.min, s.mean, s.p95);
}

}  // namespace

std::vector<float> bench_input() {
  constexpr float w = 2764.6015625f;  // the float nearest 2 pi x 440
  std::vector<float> samples(480000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * std::sin((static_cast<float>(i) * w) / 16000.0f);
  return samples;
}

// Takes the list by value and sorts it. With ten timings, p95 is index min(9, floor(9.5)) = 9, the
// slowest. With three timings it is index 2, again the slowest, so the decoder's p95 equals its
// maximum.
TimingStats timing_stats(std::vector<double> timings) {
  std::sort(timings.begin(), timings.end());
  const size_t n = timings.size();
  const double sum = std::accumulate(timings.begin(), timings.end(), 0.0);
  const size_t p95 = std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n) * 0.95)));
  return {timings.front(), sum / static_cast<double>(n), timings[p95]};
}

GateLine gate_line(double p95) {
  if (p95 < kGateMs) return {false, fmt::format("[bench] PASS: p95={:.2f}ms < 200ms gate", p95)};
  return {true, fmt::format("[bench] WARN: p95={:.2f}ms exceeds 200ms gate", p95)};
}

int bench_command() {
  auto engine = engine::init_engine();
  // When the engine cannot start, the command still exits with status 0.
  if (!engine) return 0;
  const std::vector<float> samples = bench_input();
  platform::out_line("[quibbit] Whisper bench: 5 warmup + 10 timed iterations (30s audio, T=1500)");

  // The first use of each pipeline stays out of the timed passes.
  for (int i = 0; i < kWarmupPasses; ++i)
    (void)inference::encode_audio(engine->pipeline, engine->encoder_weights, samples, false);

  std::vector<double> encoder_times;
  for (int i = 0; i < kTimedPasses; ++i) {
    // Failed passes are reported and skipped, so the statistics cover only passes that returned
    // timings. Only the encoder stage enters them; the mel and stem times are printed per pass.
    auto t = inference::encode_audio(engine->pipeline, engine->encoder_weights, samples, true);
    if (!t) {
      platform::err("[quibbit] Bench iter {} failed: {}", i, t.error().display());
      continue;
    }
    platform::out("[bench] iter={} mel={:.2f}ms stem={:.2f}ms encoder={:.2f}ms total={:.2f}ms", i, t->mel_ms,
                  t->conv_stem_ms, t->encoder_ms, t->mel_ms + t->conv_stem_ms + t->encoder_ms);
    encoder_times.push_back(t->encoder_ms);
  }

  std::vector<double> decode_times;
  // The label is taken once and reused for the heading and the statistics line. The decode passes
  // run only when a native decoder is present.
  const char* decoder = engine->has_gpu_decoder() ? "GPU" : "CPU";
  if (engine->native_decoder) {
    platform::out("[bench] -- {} decoder timing (3 iterations) --", decoder);
    for (int i = 0; i < kDecodePasses; ++i) {
      auto r = engine::transcribe(*engine, samples, /*honour_cpu_switch=*/false);
      if (!r) {
        platform::err("[quibbit] Decode bench iter {} failed: {}", i, r.error().display());
        continue;
      }
      // The external decoder measures nothing; its passes are left out.
      if (r->decode_ms <= 0) continue;
      platform::out("[bench] decode iter={} encode={:.2f}ms decode={:.2f}ms", i, r->encoder_ms, r->decode_ms);
      decode_times.push_back(r->decode_ms);
    }
  }

  // If every timed pass failed, there are no statistics and no gate line, and the status is still
  // 0. This guard also keeps timing_stats away from an empty list.
  if (encoder_times.empty()) return 0;
  const TimingStats enc = timing_stats(encoder_times);
  print_stats("encoder", enc);
  if (!decode_times.empty()) print_stats(fmt::format("decoder({})", decoder), timing_stats(decode_times));
  const GateLine gate = gate_line(enc.p95);
  // A warning goes to standard error and a pass goes to standard output; the exit status is 0
  // either way.
  if (gate.warning) platform::err_line(gate.text);
  else platform::out_line(gate.text);
  return 0;
}

int validate_command() {
  const config::Config config = config::load_config();
  // Not normalised: a missing weights directory makes the lookup fail.
  const std::filesystem::path test_dir = config::expand_tilde(config.model.weights_dir) / "../test";
  // The error-code form of exists never throws; a failed lookup counts as no test directory.
  std::error_code ec;
  if (std::filesystem::exists(test_dir, ec)) {
    platform::out_line("[quibbit] Validation requires real audio. Looking for test files...");
    platform::out_line("[quibbit] TODO: run transcription on test audio and compute WER");
  } else {
    platform::out_line("[quibbit] Validation requires real audio. Run: quibbit file <librispeech_clip.wav>");
  }
  return 0;
}

}  // namespace qbt::cli
