// CPU decoder: time per token at the tiny and base dimensions, next to the
// time to stream the decoder's f16 weights once with a plain read loop (the
// memory-bandwidth floor of a step), both measured in the same run.
//
// "warm" repeats back to back, so whatever of the weights the processor's
// caches hold stays there (on a machine with a last-level cache of hundreds
// of megabytes, all of tiny's); "cold" reads a buffer larger than any cache
// before every iteration (untimed), so weights come from main memory, as
// they do for the larger models.
//
//   bench_cpu_decoder --benchmark_filter=tiny
#include "decode/native_decoder.hpp"
#include "weights/f16.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace {

using qbt::decode::NativeDecoder;
using qbt::weights::DecoderWeights;

struct Dims {
  const char* name;
  std::size_t d_model, n_heads, layers, d_ff;
};

constexpr Dims tiny{"tiny", 384, 6, 4, 1536};
constexpr Dims base{"base", 512, 8, 6, 2048};
constexpr std::size_t vocab = 51865;

std::vector<std::uint16_t> random_f16(std::mt19937& rng, std::size_t n, float spread) {
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<std::uint16_t> v(n);
  for (auto& x : v) x = qbt::weights::f32_to_f16(dist(rng));
  return v;
}

DecoderWeights make_weights(const Dims& d) {
  std::mt19937 rng(1);
  const std::size_t m = d.d_model, ff = d.d_ff;
  DecoderWeights w;
  w.d_model = m;
  w.n_heads = d.n_heads;
  w.d_k = m / d.n_heads;
  w.d_ff = ff;
  w.vocab_size = vocab;
  w.token_embedding = random_f16(rng, vocab * m, 0.05f);
  w.positional_embedding = random_f16(rng, 448 * m, 0.05f);
  w.ln_w = random_f16(rng, m, 1.0f);
  w.ln_b = random_f16(rng, m, 0.05f);
  for (std::size_t l = 0; l < d.layers; ++l) {
    auto& L = w.layers.emplace_back();
    for (auto* v : {&L.sa_ln_w, &L.ca_ln_w, &L.ffn_ln_w}) *v = random_f16(rng, m, 1.0f);
    for (auto* v : {&L.sa_ln_b, &L.sa_bq, &L.sa_bv, &L.sa_bo, &L.ca_ln_b, &L.ca_bq, &L.ca_bv, &L.ca_bo, &L.ffn_ln_b,
                    &L.ffn_b2})
      *v = random_f16(rng, m, 0.05f);
    for (auto* v : {&L.sa_wq, &L.sa_wk, &L.sa_wv, &L.sa_wo, &L.ca_wq, &L.ca_wk, &L.ca_wv, &L.ca_wo})
      *v = random_f16(rng, m * m, 0.05f);
    L.ffn_w1 = random_f16(rng, ff * m, 0.05f);
    L.ffn_b1 = random_f16(rng, ff, 0.05f);
    L.ffn_w2 = random_f16(rng, m * ff, 0.05f);
  }
  return w;
}

// Every f16 array a step reads, with its length.
std::vector<std::span<const std::uint16_t>> step_arrays(const qbt::weights::DecoderWeightsView& w) {
  std::vector<std::span<const std::uint16_t>> out{w.token_embedding, w.ln_w, w.ln_b};
  for (const auto& L : w.layers)
    for (const auto* v : {&L.sa_ln_w, &L.sa_ln_b, &L.sa_wq, &L.sa_bq, &L.sa_wk, &L.sa_wv, &L.sa_bv, &L.sa_wo,
                          &L.sa_bo, &L.ca_ln_w, &L.ca_ln_b, &L.ca_wq, &L.ca_bq, &L.ca_wo, &L.ca_bo, &L.ffn_ln_w,
                          &L.ffn_ln_b, &L.ffn_w1, &L.ffn_b1, &L.ffn_w2, &L.ffn_b2})
      out.emplace_back(*v);
  return out;
}

std::size_t step_bytes(const qbt::weights::DecoderWeightsView& w) {
  std::size_t n = 0;
  for (const auto& a : step_arrays(w)) n += a.size_bytes();
  return n;
}

// The decoder with its cross caches filled from a random encoder output.
NativeDecoder& decoder_for(const Dims& d, unsigned threads) {
  static std::map<std::pair<const char*, unsigned>, std::unique_ptr<NativeDecoder>> cache;
  auto& slot = cache[{d.name, threads}];
  if (!slot) {
    slot = std::make_unique<NativeDecoder>(
        qbt::decode::create_native_decoder(make_weights(d), qbt::decode::WhisperTokenizer{}, threads));
    qbt::decode::set_native_decoder_language(*slot, "en", false);
    std::mt19937 rng(2);
    const auto enc = random_f16(rng, d.d_model * qbt::decode::encoder_frames, 1.0f);
    (void)qbt::decode::native_decode(*slot, enc);
  }
  return *slot;
}

// Pushes the decoder's data out of the caches (run with the timer paused).
void evict_caches() {
  static std::vector<std::uint64_t> big(std::size_t{1} << 27);  // 1 GiB
  static std::uint64_t salt = 0;
  std::uint64_t sum = ++salt;
  for (std::size_t i = 0; i < big.size(); i += 8) {
    big[i] += salt;
    sum += big[i];
  }
  benchmark::DoNotOptimize(sum);
}

// A step at positions 4 to 67 in turn: self-attention over a typical
// sentence's worth of tokens.
void step(benchmark::State& state, const Dims& d, unsigned threads, bool cold) {
  NativeDecoder& dec = decoder_for(d, threads);
  std::uint32_t position = 4;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict_caches();
      state.ResumeTiming();
    }
    const auto logits = qbt::decode::native_decoder_step(dec, 1000 + position, position);
    benchmark::DoNotOptimize(logits.data());
    position = position == 67 ? 4 : position + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * step_bytes(dec.weights)));
  state.counters["threads"] = dec.pool->threads();
}

// Reads every weight of a step once: 64-bit words summed, spread over the
// same threads in the same way as the products.
void floor_read(benchmark::State& state, const Dims& d, unsigned threads, bool cold) {
  NativeDecoder& dec = decoder_for(d, threads);
  const auto arrays = step_arrays(dec.weights);
  std::vector<std::uint64_t> partial(arrays.size() * 8);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict_caches();
      state.ResumeTiming();
    }
    for (std::size_t a = 0; a < arrays.size(); ++a) {
      const auto* words = reinterpret_cast<const std::uint64_t*>(arrays[a].data());
      const std::size_t n = arrays[a].size_bytes() / 8;
      std::uint64_t* out = &partial[a * 8];
      dec.pool->run(n, 2048, [&](std::size_t first, std::size_t last) {
        std::uint64_t s = 0;
        for (std::size_t i = first; i < last; ++i) s += words[i];
        benchmark::DoNotOptimize(s);
        out[0] = s;
      });
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * step_bytes(dec.weights)));
  state.counters["threads"] = dec.pool->threads();
}

// The once-per-recording part: cross-attention keys and values through
// OpenBLAS sgemm, then the four prompt steps and one step that ends the
// text (the final norm is made to point at end of text).
void recording_setup(benchmark::State& state, const Dims& d) {
  DecoderWeights w = make_weights(d);
  std::fill(w.ln_w.begin(), w.ln_w.end(), qbt::weights::f32_to_f16(0.0f));
  std::fill(w.ln_b.begin(), w.ln_b.end(), qbt::weights::f32_to_f16(1.0f));
  std::fill_n(w.token_embedding.begin() + 50257 * d.d_model, d.d_model, qbt::weights::f32_to_f16(1.0f));
  auto dec = qbt::decode::create_native_decoder(std::move(w), qbt::decode::WhisperTokenizer{});
  qbt::decode::set_native_decoder_language(dec, "en", false);
  std::mt19937 rng(3);
  const auto enc = random_f16(rng, d.d_model * qbt::decode::encoder_frames, 1.0f);
  for (auto _ : state) {
    auto text = qbt::decode::native_decode(dec, enc);
    if (!text || *text != "(no speech detected)") state.SkipWithError("end of text was not chosen first");
  }
}

const int registered = [] {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (const Dims* d : {&tiny, &base}) {
    for (const bool cold : {false, true}) {
      for (unsigned threads : {cores, std::max(1u, cores / 2), 1u}) {
        const std::string suffix = fmt::format("{}/{}_threads", cold ? "cold" : "warm", threads);
        auto* floor = benchmark::RegisterBenchmark(fmt::format("floor_read/{}/{}", d->name, suffix).c_str(),
                                                   [d, threads, cold](benchmark::State& s) { floor_read(s, *d, threads, cold); });
        auto* decode = benchmark::RegisterBenchmark(fmt::format("decoder_step/{}/{}", d->name, suffix).c_str(),
                                                    [d, threads, cold](benchmark::State& s) { step(s, *d, threads, cold); });
        for (auto* b : {floor, decode}) {
          b->Unit(benchmark::kMicrosecond)->UseRealTime();
          if (cold) b->Iterations(40);
        }
      }
    }
    benchmark::RegisterBenchmark(fmt::format("recording_setup/{}", d->name).c_str(),
                                 [d](benchmark::State& s) { recording_setup(s, *d); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
