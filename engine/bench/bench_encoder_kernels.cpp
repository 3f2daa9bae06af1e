// The mel, stem and per-frame encoder kernels at the tiny model's dimensions
// (d_model 384, d_ff 1536, 6 heads, T = 1500) on all cores, each next to
// OpenBLAS cblas_sgemm on the equivalent matrix products in the same run.
// The device's kernels run first, then sgemm, so OpenBLAS's spinning threads
// never share the cores with the device's workers. GFLOP/s counts the
// products' multiply-adds as two operations each. Run with QBT_ISA=avx2 or
// portable to measure a lower tier, and with QBT_BENCH_THREADS=n to give
// both sides n cores (1 gives per-core figures on a busy machine).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "support/f16.hpp"

namespace {

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;
using qbt::gpu::Buffer;

constexpr uint32_t kD = 384, kFf = 1536, kHeads = 6, kT = 1500, kMelFrames = 3000, kMels = 80, kSamples = 480000;

// The field order and 32-bit widths must match what the kernels read from the bytes argument; the
// three pad fields round the struct up to eight words, and layer_idx stays 0 in every use here.
struct LayerParams {
  uint32_t d_model, d_ff, seq_len, n_heads, layer_idx, pad0, pad1, pad2;
};
struct MelParams {
  uint32_t n_samples, n_frames, n_mels, n_fft, hop, window;
  float dither, preemph;
};
struct MelNormParams {
  uint32_t n_frames, n_mels;
};
struct StemParams {
  uint32_t d_model, n_mels, t_mel, t_enc;
};

// The generator is static and seeded once, so every draw continues one sequence and the values
// depend on call order; each value is uniform in offset ± scale before rounding to half precision,
// so ln_w (scale 0.1, offset 1) lies near 0.9 to 1.1.
std::vector<uint16_t> random_f16(size_t n, float scale, float offset = 0) {
  static std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = qbt::support::f32_to_f16(offset + u(rng));
  return v;
}

// A separate static generator; BM_Sgemm draws from it too, so its matrices depend on which
// benchmarks ran earlier.
std::vector<float> random_f32(size_t n, float scale) {
  static std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Every buffer of one layer and the front end, made once.
unsigned bench_threads() {
  // Unset or non-numeric gives 0, which goes as the device's thread count and makes register_all
  // leave OpenBLAS's thread count alone.
  const char* n = std::getenv("QBT_BENCH_THREADS");
  return n ? static_cast<unsigned>(std::atoi(n)) : 0;
}

// The zeros sizes are element counts times 4 for the float mel and times 2 for the half-precision
// l1, stem and out.
struct Setup {
  KernelRunner k{qbt::gpu::DeviceOptions{.threads = bench_threads(), .max_threadgroup_memory = 65536}};
  Buffer audio = k.buffer(random_f32(kSamples, 0.3f));
  Buffer fb = k.buffer(random_f32(kMels * 201, 0.01f));
  Buffer mel = k.zeros(4ull * kMels * kMelFrames);
  Buffer w1c = k.buffer(random_f16(3ull * kMels * kD, 0.05f)), b1c = k.buffer(random_f16(kD, 0.1f));
  Buffer w2c = k.buffer(random_f16(3ull * kD * kD, 0.03f)), b2c = k.buffer(random_f16(kD, 0.1f));
  Buffer l1 = k.zeros(2ull * kMelFrames * kD), stem = k.zeros(2ull * kT * kD);
  Buffer pos = k.buffer(random_f16(size_t(kT) * kD, 0.5f));
  Buffer hidden = k.buffer(random_f16(size_t(kT) * kD, 1.0f)), out = k.zeros(2ull * kT * kD);
  Buffer kv = k.zeros(4ull * kT * kD);
  Buffer ln_w = k.buffer(random_f16(kD, 0.1f, 1.0f)), ln_b = k.buffer(random_f16(kD, 0.1f));
  Buffer wq = k.buffer(random_f16(kD * kD, 0.1f)), wk = k.buffer(random_f16(kD * kD, 0.1f));
  Buffer wv = k.buffer(random_f16(kD * kD, 0.1f)), wo = k.buffer(random_f16(kD * kD, 0.05f));
  Buffer bias = k.buffer(random_f16(kD, 0.1f));
  Buffer w1 = k.buffer(random_f16(size_t(kD) * kFf, 0.05f)), b1 = k.buffer(random_f16(kFf, 0.1f));
  Buffer w2 = k.buffer(random_f16(size_t(kFf) * kD, 0.03f));
  LayerParams lp{kD, kFf, kT, kHeads, 0, 0, 0, 0};
  StemParams sp{kD, kMels, kMelFrames, kT};
};

// One Setup shared by every device benchmark and built on first call, so outputs left by one stage
// stay in place as another's inputs.
Setup& setup() {
  static Setup s;
  return s;
}

// grid and threads go straight to run and time; flops of 0 means no GFLOP/s counter; args builds
// the argument list from the shared Setup.
struct Stage {
  const char* kernel;
  const char* library;
  qbt::gpu::Size3 grid, threads;
  double flops;
  std::vector<Arg> (*args)(Setup&);
};

// Two operations per multiply-add: mm(1500, 384, 384) = 2 × 1500 × 384 × 384 = 442,368,000, about
// 0.44 GFLOP.
double mm(double m, double n, double k) { return 2 * m * n * k; }

// BM_Kernel reaches kv_proj as kStages[6], so inserting or reordering entries before it breaks the
// attention benchmark.
const Stage kStages[] = {
    {"mel_compute", "mel_preprocess", {kMelFrames, 1, 1}, {256, 1, 1},
     mm(kMelFrames, 402, 400) + mm(kMelFrames, kMels, 201),
     [](Setup& s) -> std::vector<Arg> {
       // Dither and preemph are both 0 in this run.
       return {s.audio, s.fb, s.mel, Arg::bytes(MelParams{kSamples, kMelFrames, kMels, 400, 160, 400, 0, 0})};
     }},
    {"mel_normalize", "mel_preprocess", {1, 1, 1}, {kMels, 1, 1}, 0,
     [](Setup& s) -> std::vector<Arg> { return {s.mel, Arg::bytes(MelNormParams{kMelFrames, kMels})}; }},
    {"whisper_conv_stem_l1", "whisper_conv_stem", {kMelFrames, 1, 1}, {256, 1, 1}, mm(kMelFrames, kD, 3 * kMels),
     [](Setup& s) -> std::vector<Arg> { return {s.mel, s.w1c, s.b1c, s.l1, Arg::bytes(s.sp)}; }},
    {"whisper_conv_stem_l2", "whisper_conv_stem", {kT, 1, 1}, {256, 1, 1}, mm(kT, kD, 3 * kD),
     [](Setup& s) -> std::vector<Arg> { return {s.l1, s.w2c, s.b2c, s.stem, Arg::bytes(s.sp)}; }},
    {"fused_conv_stem", "whisper_conv_stem", {kT, 1, 1}, {256, 1, 1}, mm(kT, kD, 3 * kD) + mm(kMelFrames, kD, 3 * kMels),
     [](Setup& s) -> std::vector<Arg> { return {s.mel, s.w1c, s.b1c, s.w2c, s.b2c, s.stem, Arg::bytes(s.sp)}; }},
    {"whisper_encoder_init", "whisper_encoder", {kT, 1, 1}, {256, 1, 1}, 0,
     [](Setup& s) -> std::vector<Arg> { return {s.out, s.stem, s.pos, Arg::bytes(s.lp)}; }},
    {"whisper_encoder_kv_proj", "whisper_encoder", {kT, 1, 1}, {256, 1, 1}, 2 * mm(kT, kD, kD),
     [](Setup& s) -> std::vector<Arg> {
       return {s.hidden, s.ln_w, s.ln_b, s.wk, s.wv, s.bias, s.kv, Arg::bytes(s.lp)};
     }},
    {"whisper_encoder_attn", "whisper_encoder", {kT, 1, 1}, {256, 1, 1}, 2 * mm(kT, kD, kD) + 2 * mm(kT, kT, kD),
     [](Setup& s) -> std::vector<Arg> {
       // s.bias is passed twice, once for each projection, and kv holds the keys and values
       // kv_proj wrote.
       return {s.out, s.ln_w, s.ln_b, s.wq, s.bias, s.wo, s.bias, s.kv, Arg::bytes(s.lp)};
     }},
    {"whisper_encoder_ffn", "whisper_encoder", {kT, 1, 1}, {256, 1, 1}, 2 * mm(kT, kFf, kD),
     [](Setup& s) -> std::vector<Arg> {
       return {s.out, s.ln_w, s.ln_b, s.w1, s.b1, s.w2, s.bias, Arg::bytes(s.lp)};
     }},
    {"whisper_encoder_attn_ffn", "whisper_encoder", {kT, 1, 1}, {256, 1, 1},
     2 * mm(kT, kD, kD) + 2 * mm(kT, kT, kD) + 2 * mm(kT, kFf, kD),
     [](Setup& s) -> std::vector<Arg> {
       // One ln_w/ln_b pair serves both norms of the fused stage.
       return {s.out, s.ln_w, s.ln_b, s.wq, s.bias, s.wo, s.bias, s.kv, s.ln_w, s.ln_b, s.w1, s.b1, s.w2, s.bias,
               Arg::bytes(s.lp)};
     }},
    {"whisper_encoder_final_ln", "whisper_encoder", {kT, 1, 1}, {256, 1, 1}, 0,
     [](Setup& s) -> std::vector<Arg> { return {s.hidden, s.out, s.ln_w, s.ln_b, Arg::bytes(s.lp)}; }},
};

// An untimed dispatch runs first and also reports any error; then each iteration times one
// dispatch. The counter multiplies flops by the iteration count and divides by the total manual
// time.
void BM_Kernel(benchmark::State& state, const Stage* stage) {
  Setup& s = setup();
  auto p = s.k.pipeline(stage->library, stage->kernel);
  if (!p) return state.SkipWithError("no pipeline");
  auto args = stage->args(s);
  if (std::string(stage->kernel) == "whisper_encoder_attn") {  // realistic keys and values first
    // Its result is not checked; only the contents it leaves in kv matter.
    s.k.run(*s.k.pipeline("whisper_encoder", "whisper_encoder_kv_proj"), kStages[6].args(s), {kT, 1, 1}, {256, 1, 1});
  }
  if (auto e = s.k.run(*p, args, stage->grid, stage->threads)) return state.SkipWithError(e->c_str());
  // Each iteration reports the time of one dispatch as that iteration's time.
  for (auto _ : state) state.SetIterationTime(s.k.time(*p, args, stage->grid, stage->threads, 1));
  if (stage->flops > 0)
    state.counters["GFLOP/s"] = benchmark::Counter(stage->flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// What one dispatch costs the device beyond its work: back-to-back
// dispatches of a one-frame final norm (run on the queue's thread) and of a
// 64-frame one (spread over the pool), 1000 per command buffer; the time
// shown is that of 1000 dispatches.
void BM_DispatchOverhead(benchmark::State& state) {
  Setup& s = setup();
  auto p = s.k.pipeline("whisper_encoder", "whisper_encoder_final_ln");
  if (!p) return state.SkipWithError("no pipeline");
  // The frame count becomes the grid width and seq_len, so the 1-frame and 64-frame cases differ
  // only in work spread.
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  std::vector<Arg> args = {s.hidden, s.out, s.ln_w, s.ln_b, Arg::bytes(LayerParams{kD, kFf, frames, kHeads, 0, 0, 0, 0})};
  double total = 0;
  for (auto _ : state) {
    double t = s.k.time(*p, args, {frames, 1, 1}, {256, 1, 1}, 1000);
    total += t;
    state.SetIterationTime(t);
  }
  // Total is the summed time of iterations of 1000 dispatches each; for example 0.002 s per
  // iteration gives 0.002 / 1000 × 1e6 = 2 us per dispatch.
  state.counters["us_per_dispatch"] = total / static_cast<double>(state.iterations()) / 1000 * 1e6;
}

// sgemm on the products a kernel computes: row-major M x K times K x N.
struct Product {
  // times is how often the product repeats per iteration, such as once per head.
  int m, n, k, times;
};
struct Equivalent {
  const char* name;
  std::vector<Product> products;
};

// Names match the device kernels so rows pair up; 64 is kD / kHeads (384 / 6), the per-head width
// of the score and value products.
const Equivalent kEquivalents[] = {
    {"mel_compute", {{kMelFrames, 402, 400, 1}, {kMelFrames, kMels, 201, 1}}},
    {"whisper_conv_stem_l1", {{kMelFrames, kD, 3 * kMels, 1}}},
    {"whisper_conv_stem_l2", {{kT, kD, 3 * kD, 1}}},
    {"whisper_encoder_kv_proj", {{kT, kD, kD, 2}}},
    {"whisper_encoder_attn", {{kT, kD, kD, 2}, {kT, kT, 64, kHeads}, {kT, 64, kT, kHeads}}},
    {"whisper_encoder_attn/products_only", {{kT, kT, 64, kHeads}, {kT, 64, kT, kHeads}}},
    {"whisper_encoder_ffn", {{kT, kFf, kD, 1}, {kT, kD, kFf, 1}}},
};

// B is stored K x N and not transposed; flops sums mm × times, so the attention entry counts 2
// projections plus 6 score and 6 value products per iteration.
void BM_Sgemm(benchmark::State& state, const Equivalent* eq) {
  std::vector<std::vector<float>> a, b, c;
  double flops = 0;
  for (const Product& p : eq->products) {
    a.push_back(random_f32(size_t(p.m) * p.k, 1));
    b.push_back(random_f32(size_t(p.k) * p.n, 1));
    c.emplace_back(size_t(p.m) * p.n);
    flops += mm(p.m, p.n, p.k) * p.times;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < eq->products.size(); ++i) {
      const Product& p = eq->products[i];
      for (int t = 0; t < p.times; ++t)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, a[i].data(), p.k, b[i].data(),
                    p.n, 0.0f, c[i].data(), p.n);
    }
    // Keeps the writes to c from being treated as dead so the calls are not optimised away.
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Registration order is run order: all device benchmarks first, then sgemm, and the OpenBLAS
// thread count is set before any sgemm runs.
int register_all() {
  if (unsigned n = bench_threads()) openblas_set_num_threads(static_cast<int>(n));
  for (const Stage& s : kStages)
    benchmark::RegisterBenchmark((std::string("device/") + s.kernel).c_str(), BM_Kernel, &s)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  // Ranges 1 and 64 become state.range(0), the frame count of the timed norm.
  benchmark::RegisterBenchmark("device/dispatch_overhead_frames", BM_DispatchOverhead)
      ->Arg(1)
      ->Arg(64)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  for (const Equivalent& e : kEquivalents)
    benchmark::RegisterBenchmark((std::string("sgemm/") + e.name).c_str(), BM_Sgemm, &e)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  return 0;
}
// Initialising this constant runs the registration before BENCHMARK_MAIN parses arguments.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
