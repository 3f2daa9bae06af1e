// Model store throughput: reading a tensor file whole, the f16 transpose and
// the 4-bit packing, on large-v3 shapes; and the whole encoder upload of a
// store (a base-sized one written for the purpose, or the store named by
// QBT_BENCH_STORE, e.g. one that bench_startup keeps).
#include "fixtures/model_store.hpp"
#include "gpu/device.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/f16.hpp"
#include "weights/q4.hpp"
#include "weights/tensor_file.hpp"

#include <benchmark/benchmark.h>
#include <random>

using namespace qbt::weights;

namespace {

// The fixed seed gives the same data on every run. Each normal sample (sd 0.02) is rounded to f16
// and stored low byte first, so 0x3C00 becomes 0x00, 0x3C. The result is 2 × count bytes.
std::vector<uint8_t> random_f16(uint64_t count) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<uint8_t> out(count * 2);
  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t h = qbt::weights::f32_to_f16(normal(rng));
    out[2 * i] = static_cast<uint8_t>(h & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
  return out;
}

// The largest tensor of large-v3: the 51866 x 1280 token embedding.
void BM_ReadTokenEmbedding(benchmark::State& state) {
  qbt::fixtures::TempDir dir("qbt-bench");
  // 51866 × 1280 = 66,388,480 values, or 132,776,960 bytes. They are written to disk once, before
  // the timed loop.
  const auto bytes = random_f16(51866ull * 1280);
  qbt::fixtures::write_text_file(dir / "t.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  WhisperManifest m;
  // A one-tensor manifest whose entry names the file written above. m.dir is where that file is
  // looked up.
  m.tensors = {{"decoder.token_embedding", {51866, 1280}, "f16", "t.bin"}};
  m.dir = dir.path();
  for (auto _ : state) {
    auto units = read_tensor_f16(m, "decoder.token_embedding");
    if (!units) state.SkipWithError(units.error().c_str());
    benchmark::DoNotOptimize(units);
  }
  // Each iteration reads the whole file, so bytes per second here is read throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadTokenEmbedding)->Unit(benchmark::kMillisecond);

void BM_Transpose(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0)), cols = static_cast<uint64_t>(state.range(1));
  const auto bytes = random_f16(rows * cols);
  for (auto _ : state) benchmark::DoNotOptimize(transpose_f16(bytes, rows, cols));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// Both orientations of 5120 × 1280 are run, because a transpose's memory pattern differs with the
// shape.
BENCHMARK(BM_Transpose)->Args({1280, 1280})->Args({5120, 1280})->Args({1280, 5120})->Unit(benchmark::kMillisecond);

void BM_QuantizeQ4(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0)), cols = static_cast<uint64_t>(state.range(1));
  const auto bytes = random_f16(rows * cols);
  for (auto _ : state) benchmark::DoNotOptimize(quantize_q4(bytes, rows, cols));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// 3840 is 3 × 1280.
BENCHMARK(BM_QuantizeQ4)->Args({5120, 1280})->Args({3840, 1280})->Unit(benchmark::kMillisecond);

void BM_UploadEncoderWeights(benchmark::State& state) {
  // The optional keeps a generated store alive until the function returns, and creates one only
  // when QBT_BENCH_STORE is unset.
  std::optional<qbt::fixtures::TempDir> tmp;
  std::filesystem::path dir;
  if (const char* store = std::getenv("QBT_BENCH_STORE")) {
    dir = store;
  } else {
    tmp.emplace("qbt-bench");
    qbt::fixtures::StoreSpec spec;
    // An encoder-only store with d_model 512, six layers and d_ff 2048.
    spec.d_model = 512, spec.n_heads = 8, spec.n_layers = 6, spec.d_ff = 2048, spec.decoder = false;
    auto written = qbt::fixtures::write_model_store(tmp->path(), spec);
    if (!written) return state.SkipWithError(written.error().c_str());
    dir = tmp->path();
  }
  auto manifest = load_manifest(dir);
  if (!manifest) return state.SkipWithError(manifest.error().c_str());
  // The device is obtained once, outside the timed loop.
  auto device = qbt::gpu::Device::system_default();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto w = upload_encoder_weights(*manifest, *device);
    if (!w) return state.SkipWithError(w.error().c_str());
    // This is read while `w` still holds its buffers, so it counts the uploaded weights. Only the
    // last iteration's value is kept.
    bytes = device->current_allocated_size();
  }
  // Reported in decimal megabytes: 150,000,000 bytes shows as 150.
  state.counters["device_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_UploadEncoderWeights)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
