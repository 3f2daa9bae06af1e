#pragma once
// The CPU decoder's arithmetic: matrix-vector products that stream f16
// weights (widened to f32 on the fly, accumulated in f32), the small vector
// helpers of attention, layer norm, softmax and GELU, and the pool of
// threads that spreads one product's rows over the cores.
//
// Every output value is computed by one thread with one fixed sequence of
// operations, whichever thread gets it and however the rows are split, so
// the results do not depend on the number of cores.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "decode/math_ops_kernels.hpp"

namespace qbt::decode {

// y[r] = row r of the f16 matrix w (rows x cols, row-major) times x, plus
// bias[r] after the sum when a bias is given (empty span: none).
void matvec_f16(std::span<const std::uint16_t> w, std::size_t rows, std::size_t cols, std::span<const float> x,
                std::span<const std::uint16_t> bias, std::span<float> y);

// The same for the rows [first, last) only; y is indexed by row. The unit of
// work that the pool hands out.
void matvec_f16_rows(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias, float* y,
                     std::size_t first, std::size_t last);

float dot_f32(const float* a, const float* b, std::size_t n);
// out[j] = sum over s < count of w[s] * rows[s * stride + j], for j < n:
// attention's weighted sum of value rows, accumulated in increasing s.
void weighted_sum_f32(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                      std::size_t n);

void f16_to_f32(const std::uint16_t* in, float* out, std::size_t n);

// Over n values with epsilon 1e-5; gain and bias are f16.
void layer_norm(const float* x, const std::uint16_t* gain, const std::uint16_t* bias, float* out, std::size_t n);

// In place; the largest score is taken ignoring NaN.
void softmax(float* scores, std::size_t n);

// Tanh form, constants in single precision.
float gelu_tanh(float v);

// Name of the instruction-set tier in use ("avx512", "avx2" or "portable").
const char* math_ops_tier();

// A fixed set of threads for fork-join loops. run() splits [0, n) into
// ranges of at least `grain` items, runs them on the workers and the caller,
// and returns when all are done. Idle workers spin briefly, then sleep.
// One thread at a time calls run() (the decoder's owner).
class ParallelFor {
 public:
  // threads == 0: one per core. The calling thread counts as one of them.
  explicit ParallelFor(unsigned threads = 0);
  ~ParallelFor();
  ParallelFor(const ParallelFor&) = delete;
  ParallelFor& operator=(const ParallelFor&) = delete;

  unsigned threads() const { return threads_; }

  template <class F>
  void run(std::size_t n, std::size_t grain, F&& body) {
    auto call = [](void* ctx, std::size_t first, std::size_t last) { (*static_cast<F*>(ctx))(first, last); };
    run_ranges(n, grain, call, &body);
  }

 private:
  using RangeFn = void (*)(void* ctx, std::size_t first, std::size_t last);
  struct Job {
    RangeFn fn = nullptr;
    void* ctx = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 0;
    std::uint32_t n_chunks = 0;
  };

  void run_ranges(std::size_t n, std::size_t grain, RangeFn fn, void* ctx);
  void worker_main();
  // Claims and runs chunks of the job of `generation` until none is left.
  void work_on(std::uint32_t generation);

  unsigned threads_;
  std::vector<std::thread> workers_;
  Job jobs_[2];  // by generation parity, so a late worker never sees a half-written job
  // High 32 bits: the generation; low 32 bits: the chunks left to claim.
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  alignas(64) std::atomic<std::uint32_t> generation_{0};
  alignas(64) std::atomic<std::uint32_t> remaining_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace qbt::decode
