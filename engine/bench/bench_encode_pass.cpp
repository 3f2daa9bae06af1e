// The whole normal encode pass (T = 1500) at the tiny, base and small
// dimensions with synthetic weights, on all cores: median GPU time of the
// pass and its effective GFLOP/s, next to OpenBLAS sgemm on each model's
// largest encoder GEMM (1500 x d_ff x d_model) in the same run. The device's
// passes run first and sgemm last, so OpenBLAS's spinning threads never
// share the cores with the device's workers.
//
// FLOPs are counted from the dimensions: both convolutions, the four
// projections, both feed-forward products and the two attention products
// (scores and weighted values) of every layer, two per multiply-add. The
// direct-transform mel stage and the norms are not counted, so the figure
// understates the work done.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/model_store.hpp"
#include "inference/whisper_pipeline.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/manifest.hpp"

namespace {

using namespace qbt;

struct Model {
  const char* name;
  uint64_t d_model, n_heads, n_layers, d_ff;
};
const Model kModels[] = {{"tiny", 384, 6, 4, 1536}, {"base", 512, 8, 6, 2048}, {"small", 768, 12, 12, 3072}};
constexpr double kFrames = 1500, kMelFrames = 3000, kMels = 80;

double pass_flops(const Model& m) {
  const double d = static_cast<double>(m.d_model), f = static_cast<double>(m.d_ff);
  const double convs = 2 * kMelFrames * d * kMels * 3 + 2 * kFrames * d * d * 3;
  const double layer = 2 * kFrames * d * (4 * d) + 2 * kFrames * d * f * 2 + 2 * 2 * kFrames * kFrames * d;
  return convs + static_cast<double>(m.n_layers) * layer;
}

// One model's store, weights and pipeline, built on first use.
struct Loaded {
  qbt::fixtures::TempDir dir{"qbt-bench-encode"};
  std::optional<gpu::Device> device;
  std::optional<weights::EncoderWeights> weights;
  std::optional<inference::WhisperPipeline> pipeline;
  std::string error;
};

Loaded& load(const Model& m) {
  static std::map<std::string, std::unique_ptr<Loaded>> cache;
  auto& slot = cache[m.name];
  if (slot) return *slot;
  slot = std::make_unique<Loaded>();
  Loaded& l = *slot;
  // The computed filterbank; the user's own files stay out of the figures.
  setenv("HOME", l.dir.path().c_str(), 1);
  qbt::fixtures::StoreSpec spec;
  spec.model = std::string("whisper-") + m.name;
  spec.d_model = m.d_model;
  spec.n_heads = m.n_heads;
  spec.n_layers = m.n_layers;
  spec.d_ff = m.d_ff;
  spec.decoder = false;
  spec.vocab = qbt::fixtures::Vocab::none;
  auto store = qbt::fixtures::write_model_store(l.dir / "store", spec);
  if (!store) return l.error = store.error(), l;
  auto manifest = weights::load_manifest(*store);
  if (!manifest) return l.error = manifest.error(), l;
  l.device = gpu::Device::system_default();
  if (!l.device) return l.error = "no device", l;
  auto w = weights::upload_encoder_weights(*manifest, *l.device);
  if (!w) return l.error = w.error(), l;
  l.weights.emplace(std::move(*w));
  auto p = inference::create_whisper_pipeline(*l.device, l.device->new_command_queue(), m.d_model, m.n_heads,
                                              m.n_layers, m.d_ff, 80);
  if (!p) return l.error = p.error().display(), l;
  l.pipeline.emplace(std::move(*p));
  return l;
}

std::vector<float> speech_like(size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = 0.2f * std::sin(0.07f * static_cast<float>(i)) + noise(rng);
  return s;
}

void BM_EncodePass(benchmark::State& state, Model m) {
  Loaded& l = load(m);
  if (!l.pipeline) return state.SkipWithError(l.error.c_str());
  const auto samples = speech_like(480000);
  for (auto _ : state) {
    auto t = inference::encode_audio(*l.pipeline, *l.weights, samples, false);
    if (!t) return state.SkipWithError(t.error().display().c_str());
    state.SetIterationTime(t->encoder_ms / 1000.0);
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(pass_flops(m), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_Sgemm(benchmark::State& state, Model m) {
  const int M = static_cast<int>(kFrames), N = static_cast<int>(m.d_ff), K = static_cast<int>(m.d_model);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(static_cast<size_t>(M) * K), b(static_cast<size_t>(N) * K), c(static_cast<size_t>(M) * N);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
}

const bool registered = [] {
  for (const Model& m : kModels) {
    benchmark::RegisterBenchmark((std::string("encode_pass/") + m.name).c_str(), BM_EncodePass, m)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
  for (const Model& m : kModels) {
    benchmark::RegisterBenchmark((std::string("sgemm_ffn1/") + m.name).c_str(), BM_Sgemm, m)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
