// GEMM and attention kernels against OpenBLAS cblas_sgemm on the same shapes
// and threads, in one run: the encoder products of base, small and large-v3
// (M = 1500), and attention at T = 1504 with 64-wide heads. Our kernels run
// first with the best tier, then with the AVX2 tier forced (QBT_ISA=avx2 for
// a freshly loaded library), then sgemm, so OpenBLAS's spinning threads never
// share the cores with the device's workers.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kernel_runner.hpp"
#include "weights/f16.hpp"

namespace {

using qbt::fixtures::Arg;
using qbt::fixtures::KernelRunner;

// One Whisper encoder size. The attention benchmarks fix heads at 64 wide, and heads × 64 gives
// back d_model for each entry: 8×64 = 512, 12×64 = 768 and 20×64 = 1280.
struct Model {
  const char* name;
  uint32_t d_model, d_ff, heads;
};
const Model kModels[] = {{"base", 512, 2048, 8}, {"small", 768, 3072, 12}, {"large-v3", 1280, 5120, 20}};
// kFrames is M for every GEMM. kAttnLen is the attention sequence length: 1504 = 94 × 16, so the
// 16-query attention grid covers it with no partial group.
constexpr uint32_t kFrames = 1500, kAttnLen = 1504;

struct Shape {
  std::string label;
  uint32_t M, N, K;
};
// Builds three products per model, nine shapes in all, always with M = 1500. For example, base
// gives proj 1500×512×512, ffn1 1500×2048×512 and ffn2 1500×512×2048.
std::vector<Shape> shapes() {
  std::vector<Shape> s;
  for (const Model& m : kModels) {
    s.push_back({std::string(m.name) + "/proj", kFrames, m.d_model, m.d_model});
    s.push_back({std::string(m.name) + "/ffn1", kFrames, m.d_ff, m.d_model});
    s.push_back({std::string(m.name) + "/ffn2", kFrames, m.d_model, m.d_ff});
  }
  return s;
}

std::vector<uint16_t> random_f16(size_t n, float scale) {
  // The fixed seed gives the same data for the same n and scale, so both tiers and both GEMM
  // kernels time identical inputs.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = qbt::weights::f32_to_f16(u(rng));
  return v;
}

// Keeps one runner per tier for the whole process. QBT_ISA is set only while the forced runner
// loads its two libraries, then removed, so a best-tier runner built later is not affected.
KernelRunner& runner(bool avx2) {
  static std::unique_ptr<KernelRunner> best, forced;
  auto& r = avx2 ? forced : best;
  if (!r) {
    if (avx2) setenv("QBT_ISA", "avx2", 1);
    r = std::make_unique<KernelRunner>();
    r->pipeline("whisper_tiled_gemm", "tiled_gemm_f16");  // loads the libraries under this setting
    r->pipeline("whisper_flash_attn", "tiled_flash_attn_f16");
    unsetenv("QBT_ISA");
  }
  return *r;
}

// Sent to the kernel as raw bytes, so the field order and the trailing pad word make up the block
// the kernel reads, ten 32-bit words in all.
struct TiledGemmParams {
  uint32_t M, N, K, lda, ldb, ldc, apply_gelu, apply_bias, apply_residual, _pad0;
};

void gemm_kernel(benchmark::State& state, Shape s, const char* kernel, uint32_t tile, bool avx2) {
  KernelRunner& r = runner(avx2);
  auto pipe = r.pipeline("whisper_tiled_gemm", kernel);
  if (!pipe) return state.SkipWithError("no pipeline");
  auto a = r.buffer(random_f16(size_t(s.M) * s.K, 1.0f));
  // B is stored N×K with row stride K, the same transposed layout that sgemm gets through
  // CblasTrans.
  auto b = r.buffer(random_f16(size_t(s.N) * s.K, 0.05f));
  auto bias = r.buffer(random_f16(s.N, 1.0f));
  // The output is f16, so it needs 2 bytes per element.
  auto c = r.zeros(size_t(s.M) * s.N * 2);
  // lda = ldb = K and ldc = N. Bias is on, while GELU and residual are off. Because residual is
  // off, c can fill both the output slot and the residual slot in args.
  TiledGemmParams p{s.M, s.N, s.K, s.K, s.K, s.N, 0, 1, 0, 0};
  std::vector<Arg> args{a, b, c, bias, c, Arg::bytes(p)};
  // One threadgroup per tile×tile output block, rounded up. For base/proj with tile 64:
  // ceil(512/64) = 8 by ceil(1500/64) = 24.
  const qbt::gpu::Size3 grid{(s.N + tile - 1) / tile, (s.M + tile - 1) / tile, 1};
  r.time(*pipe, args, grid, 2);  // warm-up
  for (auto _ : state) state.SetIterationTime(r.time(*pipe, args, grid, 1));
  // 2·M·N·K FLOPs per iteration. kIsIterationInvariantRate multiplies this by the iteration count
  // and divides by the total time.
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * s.M * s.N * s.K, benchmark::Counter::kIsIterationInvariantRate);
}

void sgemm(benchmark::State& state, Shape s) {
  // OpenBLAS gets as many threads as the device has workers, so both sides use the same thread
  // count.
  openblas_set_num_threads(int(runner(false).device().thread_count()));
  std::vector<float> a(size_t(s.M) * s.K, 0.5f), b(size_t(s.N) * s.K, 0.01f), c(size_t(s.M) * s.N);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.M, s.N, s.K, 1.0f, a.data(), s.K, b.data(), s.K, 0.0f,
                c.data(), s.N);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * s.M * s.N * s.K, benchmark::Counter::kIsIterationInvariantRate);
}

// d_k is always passed as 64 and seq_len as kAttnLen.
struct FlashAttnParams {
  uint32_t d_model, n_heads, d_k, seq_len;
};

// FLOPs of the two attention products over every head.
double attn_flops(const Model& m) { return 4.0 * kAttnLen * kAttnLen * 64 * m.heads; }

void attention_kernel(benchmark::State& state, Model m, const char* kernel, uint32_t queries, bool avx2) {
  KernelRunner& r = runner(avx2);
  auto pipe = r.pipeline("whisper_flash_attn", kernel);
  if (!pipe) return state.SkipWithError("no pipeline");
  const size_t n = size_t(kAttnLen) * m.d_model;
  auto q = r.buffer(random_f16(n, 2.0f)), k = r.buffer(random_f16(n, 2.0f)), v = r.buffer(random_f16(n, 1.0f));
  auto o = r.zeros(n * 2);
  FlashAttnParams p{m.d_model, m.heads, 64, kAttnLen};
  std::vector<Arg> args{q, k, v, o, Arg::bytes(p)};
  // One threadgroup per `queries` query rows for each head. With 16 queries and base that is 94 ×
  // 8 threadgroups.
  const qbt::gpu::Size3 grid{(kAttnLen + queries - 1) / queries, m.heads, 1};
  r.time(*pipe, args, grid, 1);
  for (auto _ : state) state.SetIterationTime(r.time(*pipe, args, grid, 1));
  state.counters["GFLOP/s"] = benchmark::Counter(attn_flops(m), benchmark::Counter::kIsIterationInvariantRate);
}

// The same two products per head through sgemm: S = Q Kᵀ (T × T × 64) and
// O = P V (T × 64 × T), heads one after another.
void attention_sgemm(benchmark::State& state, Model m) {
  openblas_set_num_threads(int(runner(false).device().thread_count()));
  // One head's buffers are reused for every head. The score matrix s is 1504² floats, about 9 MB.
  std::vector<float> q(size_t(kAttnLen) * 64, 0.1f), k(q), v(q), s(size_t(kAttnLen) * kAttnLen), o(q.size());
  for (auto _ : state) {
    for (uint32_t h = 0; h < m.heads; ++h) {
      // alpha 0.125 is 1/√64, the score scale for 64-wide heads. No softmax runs between the two
      // products, so only the two multiplies are timed.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kAttnLen, kAttnLen, 64, 0.125f, q.data(), 64, k.data(), 64,
                  0.0f, s.data(), kAttnLen);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kAttnLen, 64, kAttnLen, 1.0f, s.data(), kAttnLen,
                  v.data(), 64, 0.0f, o.data(), 64);
    }
    benchmark::DoNotOptimize(o.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(attn_flops(m), benchmark::Counter::kIsIterationInvariantRate);
}

// The tile value passed here only sizes the grid. For base/proj, hybrid's 32 gives 16×47 = 752
// threadgroups against big's 8×24 = 192.
void register_all() {
  for (bool avx2 : {false, true}) {
    const std::string tier = avx2 ? "/avx2" : "/best";
    for (const Shape& s : shapes()) {
      benchmark::RegisterBenchmark(("tiled_gemm_big_f16/" + s.label + tier).c_str(), gemm_kernel, s,
                                   "tiled_gemm_big_f16", 64u, avx2)
          ->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("tiled_gemm_hybrid_f16/" + s.label + tier).c_str(), gemm_kernel, s,
                                   "tiled_gemm_hybrid_f16", 32u, avx2)
          ->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (const Model& m : kModels)
      benchmark::RegisterBenchmark(("warp_flash_attn_multiq_f16/" + std::string(m.name) + tier).c_str(),
                                   attention_kernel, m, "warp_flash_attn_multiq_f16", 16u, avx2)
          ->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  // The OpenBLAS runs measure wall-clock time, because the work happens on OpenBLAS's own threads
  // and not as CPU time of the calling thread.
  for (const Shape& s : shapes())
    benchmark::RegisterBenchmark(("cblas_sgemm/" + s.label).c_str(), sgemm, s)->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const Model& m : kModels)
    benchmark::RegisterBenchmark(("cblas_sgemm_attention/" + std::string(m.name)).c_str(), attention_sgemm, m)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize consumes the benchmark flags, so it runs before registration and before
  // RunSpecifiedBenchmarks.
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
