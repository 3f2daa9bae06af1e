// GPU decoder on the compute device, in one run:
//   gpu_token/<model>   one generation step (one command buffer of 10·L + 4
//                       dispatches and the read-back of one id);
//   floor/<model>       the packed decoder weights streamed once by a plain
//                       read loop on every core: the memory-bandwidth floor;
//   step_floor/<model>  only what a step reads (every weight but the cross
//                       key/value projections and the positional rows, plus
//                       the cross-attention cache);
//   cpu_token/<model>   the CPU decoder's step on the same weights;
//   cross_kv/<model>    one cross-attention projection (1500 × D × D) by
//                       cross_kv_tiled_gemm, next to cblas_sgemm/<model>;
//   dispatch/...        the device's cost per dispatch inside one command
//                       buffer, and per command buffer round trip.
// "cold" variants push the data out of the caches before every iteration.
//
//   bench_gpu_decoder --benchmark_filter=small
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "decode/gpu_decoder.hpp"
#include "decode/math_ops.hpp"
#include "decode/native_decoder.hpp"
#include "fixtures/kernel_runner.hpp"
#include "weights/f16.hpp"

namespace {

using namespace qbt;
using decode::GpuDecoder;

// For all three sizes, d_model / n_heads is 64: 384/6, 512/8 and 768/12.
struct Dims {
  const char* name;
  uint64_t d_model, n_heads, layers, d_ff;
};
constexpr Dims kTiny{"tiny", 384, 6, 4, 1536};
constexpr Dims kBase{"base", 512, 8, 6, 2048};
constexpr Dims kSmall{"small", 768, 12, 12, 3072};
constexpr uint64_t kVocab = 51865;

// Fast fill: values in ±spread (the numbers do not matter to the timing).
std::vector<uint16_t> values(uint64_t n, float spread, uint64_t& state) {
  // The state is taken by reference, so successive calls continue one stream. Starting from the
  // same seed therefore reproduces the same tensors.
  std::vector<uint16_t> v(n);
  for (auto& x : v) {
    // A 64-bit linear congruential step.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 32 bits, read as a signed int and scaled by 2⁻³¹, give u in [−1, 1).
    const float u = float(int32_t(state >> 32)) * (1.0f / 2147483648.0f);
    x = weights::f32_to_f16(u * spread);
  }
  return v;
}

// Every tensor is drawn from one stream seeded with 1, in a fixed order, so each call for the same
// Dims yields the same weights. There are 448 positional rows.
weights::DecoderWeights make_weights(const Dims& d) {
  uint64_t s = 1;
  const uint64_t m = d.d_model, ff = d.d_ff;
  weights::DecoderWeights w;
  w.d_model = m, w.n_heads = d.n_heads, w.d_k = m / d.n_heads, w.d_ff = ff, w.vocab_size = kVocab;
  w.token_embedding = values(kVocab * m, 0.05f, s);
  w.positional_embedding = values(448 * m, 0.05f, s);
  w.ln_w = values(m, 1.0f, s), w.ln_b = values(m, 0.05f, s);
  for (uint64_t l = 0; l < d.layers; ++l) {
    auto& L = w.layers.emplace_back();
    // Norm weights get spread 1.0; biases and projections get 0.05.
    for (auto* v : {&L.sa_ln_w, &L.ca_ln_w, &L.ffn_ln_w}) *v = values(m, 1.0f, s);
    for (auto* v : {&L.sa_ln_b, &L.sa_bq, &L.sa_bv, &L.sa_bo, &L.ca_ln_b, &L.ca_bq, &L.ca_bv, &L.ca_bo, &L.ffn_ln_b,
                    &L.ffn_b2})
      *v = values(m, 0.05f, s);
    for (auto* v : {&L.sa_wq, &L.sa_wk, &L.sa_wv, &L.sa_wo, &L.ca_wq, &L.ca_wk, &L.ca_wv, &L.ca_wo})
      *v = values(m * m, 0.05f, s);
    L.ffn_w1 = values(ff * m, 0.05f, s), L.ffn_b1 = values(ff, 0.05f, s);
    L.ffn_w2 = values(m * ff, 0.05f, s);
  }
  return w;
}

// Process-wide state that builds things lazily. The maps are keyed by the address of the constexpr
// Dims, so only &kTiny, &kBase and &kSmall share entries. Weights are built once and shared by
// both decoders.
struct Models {
  gpu::Device device = *gpu::Device::system_default();
  gpu::CommandQueue queue = device.new_command_queue();
  std::map<const Dims*, std::unique_ptr<GpuDecoder>> gpu;
  std::map<const Dims*, std::unique_ptr<decode::NativeDecoder>> cpu;
  std::map<const Dims*, weights::DecoderWeights> weights;
  decode::ParallelFor readers{0};

  const weights::DecoderWeights& weights_of(const Dims* d) {
    auto it = weights.find(d);
    if (it == weights.end()) it = weights.emplace(d, make_weights(*d)).first;
    return it->second;
  }

  // The decoder with its cross-attention cache filled from a random
  // encoder output.
  GpuDecoder* gpu_of(const Dims* d) {
    // operator[] inserts an empty slot. If creation fails, the slot stays empty and nullptr is
    // returned, so a later call tries to build the decoder again.
    auto& slot = gpu[d];
    if (!slot) {
      auto made = decode::create_gpu_decoder(device, queue, weights_of(d), decode::WhisperTokenizer{});
      if (!made) return nullptr;
      slot = std::make_unique<GpuDecoder>(std::move(*made));
      decode::set_gpu_decoder_language(*slot, "en", false);
      // One discarded decode over a random 1500×d_model encoder output, seeded with 2, fills the
      // cross-attention cache before any step is timed.
      uint64_t s = 2;
      const auto enc = values(1500 * d->d_model, 1.0f, s);
      auto buffer = *device.new_buffer_with_bytes(enc.data(), enc.size() * 2);
      (void)decode::gpu_decode(*slot, buffer);
    }
    return slot.get();
  }

  decode::NativeDecoder* cpu_of(const Dims* d) {
    auto& slot = cpu[d];
    if (!slot) {
      // Unlike gpu_of, this has no failure path: create_native_decoder's result is stored
      // directly.
      slot = std::make_unique<decode::NativeDecoder>(
          decode::create_native_decoder(weights_of(d), decode::WhisperTokenizer{}));
      decode::set_native_decoder_language(*slot, "en", false);
      uint64_t s = 2;
      (void)decode::native_decode(*slot, values(1500 * d->d_model, 1.0f, s));
    }
    return slot.get();
  }
};

Models& models() {
  // A function-local static, so the device, decoders and weights are built on first use inside a
  // benchmark, not while benchmarks are registered.
  static Models m;
  return m;
}

// The buffer holds 2²⁷ words, which is 1 GiB. Stepping 8 words (64 bytes) touches every 64-byte
// line. Adding a salt that changes each call makes every pass a real write, and summing into
// DoNotOptimize keeps the loop from being removed.
void evict_caches() {
  static std::vector<uint64_t> big(uint64_t{1} << 27);  // 1 GiB
  static uint64_t salt = 0;
  uint64_t sum = ++salt;
  for (uint64_t i = 0; i < big.size(); i += 8) {
    big[i] += salt;
    sum += big[i];
  }
  benchmark::DoNotOptimize(sum);
}

// What one step reads from the packed weights: [begin, end) byte ranges.
std::vector<std::pair<uint64_t, uint64_t>> step_ranges(const GpuDecoder& d) {
  const auto& lay = d.layout;
  const auto a = decode::attention_block(d.d_model);
  // Keeps everything before the positional rows and everything from the final norm to the end.
  // This leaves out [pos_emb_off, final_ln_w_off).
  std::vector<std::pair<uint64_t, uint64_t>> r{{0, lay.pos_emb_off}, {lay.final_ln_w_off, lay.total_bytes}};
  for (uint64_t l = 0; l < d.n_layers; ++l) {
    const uint64_t base = lay.layers_start + l * lay.layer_stride, ca = base + lay.cross_attn_off;
    // In each layer, the range [ca + a.wk, ca + a.wo) is skipped, which holds the cross key/value
    // projections that a step does not read.
    r.push_back({base, ca + a.wk});                            // self-attention, cross norm and query
    r.push_back({ca + a.wo, base + lay.layer_stride});         // cross output and feed-forward
  }
  return r;
}

uint64_t step_bytes(const GpuDecoder& d) {
  // Counts the ranges plus the cross-attention cache. Both token and step_floor throughput use
  // this figure.
  uint64_t n = d.cross_kv_cache.length();
  for (auto [b, e] : step_ranges(d)) n += e - b;
  return n;
}

// Sums 64-bit words of [p, p + bytes) on every core.
void stream(const unsigned char* p, uint64_t bytes) {
  // Sums bytes/8 words, so any trailing bytes that do not fill a whole word are not read. Work is
  // handed out in 4096-word (32 KiB) chunks.
  const auto* words = reinterpret_cast<const uint64_t*>(p);
  models().readers.run(bytes / 8, 4096, [&](size_t first, size_t last) {
    uint64_t s = 0;
    for (size_t i = first; i < last; ++i) s += words[i];
    // Each chunk's sum goes into DoNotOptimize so the reads are not optimised away.
    benchmark::DoNotOptimize(s);
  });
}

void gpu_token(benchmark::State& state, const Dims* dims, bool cold) {
  GpuDecoder* d = models().gpu_of(dims);
  if (!d) return state.SkipWithError("decoder not built");
  // pos runs 4, 5, …, 67 and wraps back to 4, 64 positions in all. The token id is always 1000 +
  // pos.
  uint32_t pos = 4;
  for (auto _ : state) {
    if (cold) {
      // Cache eviction is excluded from the timed part of the iteration.
      state.PauseTiming();
      evict_caches();
      state.ResumeTiming();
    }
    // One command buffer per step. Waiting for completion puts the GPU work and the return to the
    // CPU inside each iteration.
    auto cb = d->queue.command_buffer();
    auto enc = cb.compute_command_encoder();
    (void)decode::encode_decode_step(*d, enc, 1000 + pos, pos, 1000 + pos);
    enc.end_encoding();
    cb.commit();
    cb.wait_until_completed();
    // The volatile read of the result id forces the one-id read-back to be counted.
    benchmark::DoNotOptimize(*static_cast<volatile uint32_t*>(d->result.contents()));
    pos = pos == 67 ? 4 : pos + 1;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * step_bytes(*d)));
  // 10 per layer plus 4, for example 44 for tiny's 4 layers.
  state.counters["dispatches"] = double(10 * d->n_layers + 4);
  state.counters["n_tgs"] = d->n_tgs;
}

void floor_read(benchmark::State& state, const Dims* dims, bool step_only, bool cold) {
  GpuDecoder* d = models().gpu_of(dims);
  if (!d) return state.SkipWithError("decoder not built");
  const auto* packed = static_cast<const unsigned char*>(d->packed_weights.contents());
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict_caches();
      state.ResumeTiming();
    }
    if (step_only) {
      // Streams only the step's ranges and then the cross-attention cache, the same bytes that
      // step_bytes counts.
      for (auto [b, e] : step_ranges(*d)) stream(packed + b, e - b);
      stream(static_cast<const unsigned char*>(d->cross_kv_cache.contents()), d->cross_kv_cache.length());
    } else {
      stream(packed, d->packed_weights.length());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (step_only ? step_bytes(*d) : d->packed_weights.length())));
}

void cpu_token(benchmark::State& state, const Dims* dims, bool cold) {
  decode::NativeDecoder* d = models().cpu_of(dims);
  uint32_t pos = 4;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict_caches();
      state.ResumeTiming();
    }
    // The logits are passed to DoNotOptimize so the step cannot be dropped.
    auto logits = decode::native_decoder_step(*d, 1000 + pos, pos);
    benchmark::DoNotOptimize(logits.data());
    pos = pos == 67 ? 4 : pos + 1;
  }
}

// One cross-attention projection of 1500 frames, D × D.
void cross_kv(benchmark::State& state, uint32_t D) {
  // One runner shared by both D values.
  static qbt::fixtures::KernelRunner runner;
  auto pipe = runner.pipeline("decoder_gemv", "cross_kv_tiled_gemm");
  if (!pipe) return state.SkipWithError("no pipeline");
  uint64_t s = 3;
  auto e = runner.buffer(values(1500ull * D, 1.0f, s));
  auto w = runner.buffer(values(uint64_t(D) * D, 0.05f, s));
  auto bias = runner.buffer(values(D, 0.05f, s));
  auto out = runner.zeros(1500ull * D * 2);
  const shaders::CrossKvTiledParams p{1500, D, D, D, D, D, 1, D / 64, 64, 1500};
  const std::vector<qbt::fixtures::Arg> args{e, w, out, bias, qbt::fixtures::Arg::bytes(p)};
  // One threadgroup per 64×64 output block. For D = 768 that is 12 × ceil(1500/64) = 12 × 24.
  const gpu::Size3 grid{(D + 63) / 64, (1500 + 63) / 64, 1};
  // A first untimed run. If it reports an error, the benchmark is skipped with that message.
  if (auto err = runner.run(*pipe, args, grid)) return state.SkipWithError(err->c_str());
  for (auto _ : state) state.SetIterationTime(runner.time(*pipe, args, grid, 1));
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 1500 * D * D, benchmark::Counter::kIsIterationInvariantRate);
}

void cross_kv_sgemm(benchmark::State& state, uint32_t D) {
  openblas_set_num_threads(int(models().device.thread_count()));
  std::vector<float> a(1500ull * D, 0.5f), b(uint64_t(D) * D, 0.01f), c(1500ull * D);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1500, D, D, 1.0f, a.data(), D, b.data(), D, 0.0f, c.data(),
                D);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 1500 * D * D, benchmark::Counter::kIsIterationInvariantRate);
  // Leaves OpenBLAS at one thread, so later benchmarks do not start with its pool at the device's
  // size.
  openblas_set_num_threads(1);
}

// One matrix-vector product of M × K f16 weights over `groups` threadgroups,
// in GB/s of weights streamed.
void gemv(benchmark::State& state, uint32_t M, uint32_t K, uint32_t groups) {
  static qbt::fixtures::KernelRunner runner;
  auto pipe = runner.pipeline("decoder_gemv", "decoder_gemv");
  if (!pipe) return state.SkipWithError("no pipeline");
  uint64_t s = 4;
  auto w = runner.buffer(values(uint64_t(M) * K, 0.05f, s));
  const shaders::DecoderGemvParams p{M, K, 1, 0};
  // The output holds M f32 values, 4 bytes each. The input vector is K floats of 0.5.
  const std::vector<qbt::fixtures::Arg> args{w, runner.buffer(std::vector<float>(K, 0.5f)), runner.zeros(M * 4ull),
                                        runner.buffer(values(M, 1.0f, s)), qbt::fixtures::Arg::bytes(p)};
  if (auto err = runner.run(*pipe, args, {groups, 1, 1})) return state.SkipWithError(err->c_str());
  for (auto _ : state) state.SetIterationTime(runner.time(*pipe, args, {groups, 1, 1}, 1));
  // Only the weights are counted, M·K·2 bytes. For small_ffn1 that is 3072×768×2 = 4,718,592 bytes
  // per iteration.
  state.SetBytesProcessed(int64_t(state.iterations() * uint64_t(M) * K * 2));
}

// The device's fixed costs: `count` dispatches of a kernel that does almost
// nothing in one command buffer (per dispatch), and one command buffer with
// a single dispatch (the round trip).
void dispatch_cost(benchmark::State& state, bool pool_wide, int count) {
  static qbt::fixtures::KernelRunner runner;
  // pool_wide dispatches the gemv kernel over 20 threadgroups; otherwise decoder_kv_write runs as
  // one group.
  const char* library = pool_wide ? "decoder_gemv" : "decoder_kv_write";
  auto pipe = runner.pipeline(library, library);
  if (!pipe) return state.SkipWithError("no pipeline");
  std::vector<qbt::fixtures::Arg> args;
  gpu::Size3 grid{1, 1, 1};
  if (pool_wide) {
    // 40 rows over 20 threadgroups: every worker gets a range.
    const shaders::DecoderGemvParams p{40, 64, 0, 0};
    args = {runner.zeros(40 * 64 * 2), runner.zeros(64 * 4), runner.zeros(40 * 4), runner.zeros(80),
            qbt::fixtures::Arg::bytes(p)};
    grid = {20, 1, 1};
  } else {
    // The kv_write arguments are small zero-filled buffers.
    const shaders::DecoderKvWriteParams p{64, 0, 0, 1, 1, 0, 0, 0};
    args = {runner.zeros(256), runner.zeros(256), runner.zeros(1024), qbt::fixtures::Arg::bytes(p)};
  }
  if (auto err = runner.run(*pipe, args, grid)) return state.SkipWithError(err->c_str());
  for (auto _ : state) {
    // Wall-clock time around the whole time() call, divided by count. With count 200 this gives
    // the cost per dispatch inside one buffer; with count 1 it gives a whole command-buffer round
    // trip.
    const auto start = std::chrono::steady_clock::now();
    runner.time(*pipe, args, grid, count);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count);
  }
}

// Runs during static initialisation, so every benchmark is registered before BENCHMARK_MAIN's main
// starts.
const int registered = [] {
  for (const Dims* d : {&kTiny, &kBase, &kSmall}) {
    for (bool cold : {false, true}) {
      if (cold && d == &kSmall) continue;  // small never fits a cache anyway
      const std::string suffix = fmt::format("{}/{}", d->name, cold ? "cold" : "warm");
      auto* a = benchmark::RegisterBenchmark(("gpu_token/" + suffix).c_str(),
                                             [d, cold](benchmark::State& s) { gpu_token(s, d, cold); });
      auto* b = benchmark::RegisterBenchmark(("floor/" + suffix).c_str(),
                                             [d, cold](benchmark::State& s) { floor_read(s, d, false, cold); });
      auto* c = benchmark::RegisterBenchmark(("step_floor/" + suffix).c_str(),
                                             [d, cold](benchmark::State& s) { floor_read(s, d, true, cold); });
      auto* e = benchmark::RegisterBenchmark(("cpu_token/" + suffix).c_str(),
                                             [d, cold](benchmark::State& s) { cpu_token(s, d, cold); });
      for (auto* x : {a, b, c, e}) {
        x->Unit(benchmark::kMicrosecond)->UseRealTime();
        // Cold runs are capped at 20 iterations, because each one writes 1 GiB to evict the
        // caches.
        if (cold) x->Iterations(20);
      }
    }
  }
  // 768 is small's width.
  for (uint32_t D : {768u, 1280u}) {
    benchmark::RegisterBenchmark(fmt::format("cross_kv/D{}", D).c_str(), cross_kv, D)
        ->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("cblas_sgemm/D{}", D).c_str(), cross_kv_sgemm, D)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  // small's two feed-forward shapes, 3072×768 and 768×3072, each at four group counts.
  for (uint32_t groups : {10u, 20u, 40u, 160u}) {
    benchmark::RegisterBenchmark(fmt::format("gemv/small_ffn1/{}_groups", groups).c_str(), gemv, 3072u, 768u, groups)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("gemv/small_ffn2/{}_groups", groups).c_str(), gemv, 768u, 3072u, groups)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  for (bool wide : {false, true}) {
    const char* what = wide ? "gemv_20_groups" : "single_group";
    // 200 dispatches per measured buffer give the in-buffer figure, and 1 gives the round trip.
    benchmark::RegisterBenchmark(fmt::format("dispatch/{}/in_buffer", what).c_str(), dispatch_cost, wide, 200)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("dispatch/{}/round_trip", what).c_str(), dispatch_cost, wide, 1)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  return 0;
}();

}  // namespace

// Expands to a main that parses the flags and runs the benchmarks registered above.
BENCHMARK_MAIN();
