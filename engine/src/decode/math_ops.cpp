/*
 * Provides the CPU decoder's arithmetic. On first use one kernel table is chosen from the
 * processor's features (AVX-512 or AVX2 on x86-64, otherwise portable), and every matrix-vector
 * product, dot product, weighted sum and f16 widening goes through it. Layer norm, softmax and
 * GELU are plain scalar loops. ParallelFor is a fork-join pool. The caller writes the job into the
 * slot matching the parity of a new generation, publishes a 64-bit ticket holding the generation
 * and the count of unclaimed chunks, then bumps the generation. Workers that spin, or sleep on the
 * generation, then claim chunks by decrementing the ticket alongside the caller, and the caller
 * waits until the count of unfinished chunks reaches zero.
 */
#include "decode/math_ops.hpp"

#include "weights/f16.hpp"

#include <cmath>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// A spin-wait hint: pause on x86, yield on AArch64, and nothing elsewhere.
#define QBT_DECODE_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define QBT_DECODE_RELAX() asm volatile("yield")
#else
#define QBT_DECODE_RELAX() ((void)0)
#endif

namespace qbt::decode {

namespace detail {
namespace {

// Eight interleaved partial sums: the shape the vector tiers use, written so
// that a compiler for any processor can map it onto its registers.
constexpr std::size_t lanes = 8;

// Lane l sums the columns whose index is congruent to l mod 8. The lanes are added in order, then
// the tail columns one by one. With cols = 10, columns 0 to 7 go through the lanes and 8 and 9
// through the tail.
float row_dot_portable(const std::uint16_t* w, const float* x, std::size_t cols) {
  float acc[lanes] = {};
  std::size_t k = 0;
  for (; k + lanes <= cols; k += lanes)
    for (std::size_t l = 0; l < lanes; ++l) acc[l] += weights::f16_to_f32(w[k + l]) * x[k + l];
  float sum = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) sum += acc[l];
  for (; k < cols; ++k) sum += weights::f16_to_f32(w[k]) * x[k];
  return sum;
}

// The bias is added after the full dot product of each row.
void matvec_rows_portable(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias,
                          float* y, std::size_t first, std::size_t last) {
  for (std::size_t r = first; r < last; ++r) {
    float v = row_dot_portable(w + r * cols, x, cols);
    if (bias) v += weights::f16_to_f32(bias[r]);
    y[r] = v;
  }
}

float dot_portable(const float* a, const float* b, std::size_t n) {
  float acc[lanes] = {};
  std::size_t k = 0;
  for (; k + lanes <= n; k += lanes)
    for (std::size_t l = 0; l < lanes; ++l) acc[l] += a[k + l] * b[k + l];
  float sum = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) sum += acc[l];
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// Zeroes the output first, then adds the rows in increasing s, the order the header requires.
void weighted_sum_portable(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                           std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) out[j] = 0.0f;
  for (std::size_t s = 0; s < count; ++s)
    for (std::size_t j = 0; j < n; ++j) out[j] += w[s] * rows[s * stride + j];
}

void widen_portable(const std::uint16_t* in, float* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = weights::f16_to_f32(in[k]);
}

}  // namespace

// The static table is built once, and its construction is thread-safe under the language's rules.
const MathKernels& portable_kernels() {
  static const MathKernels k{matvec_rows_portable, dot_portable, weighted_sum_portable, widen_portable, "portable"};
  return k;
}

}  // namespace detail

namespace {

// Decided once, on the first call. The AVX-512 tier needs all four subsets, and the AVX2 tier
// needs FMA and F16C as well. The lambda returns a reference, so chosen binds to one of the static
// tables.
const detail::MathKernels& best_kernels() {
  static const detail::MathKernels& chosen = [] () -> const detail::MathKernels& {
#if defined(__x86_64__)
    // Initializes the feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
      return detail::avx512_kernels();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
      return detail::avx2_kernels();
#endif
    return detail::portable_kernels();
  }();
  return chosen;
}

}  // namespace

void matvec_f16(std::span<const std::uint16_t> w, std::size_t rows, std::size_t cols, std::span<const float> x,
                std::span<const std::uint16_t> bias, std::span<float> y) {
  // An empty bias span becomes nullptr, which every kernel treats as no bias.
  best_kernels().matvec_rows(w.data(), cols, x.data(), bias.empty() ? nullptr : bias.data(), y.data(), 0, rows);
}

void matvec_f16_rows(const std::uint16_t* w, std::size_t cols, const float* x, const std::uint16_t* bias, float* y,
                     std::size_t first, std::size_t last) {
  best_kernels().matvec_rows(w, cols, x, bias, y, first, last);
}

float dot_f32(const float* a, const float* b, std::size_t n) { return best_kernels().dot(a, b, n); }

void weighted_sum_f32(const float* w, const float* rows, std::size_t stride, std::size_t count, float* out,
                      std::size_t n) {
  best_kernels().weighted_sum(w, rows, stride, count, out, n);
}

void f16_to_f32(const std::uint16_t* in, float* out, std::size_t n) { best_kernels().widen(in, out, n); }

const char* math_ops_tier() { return best_kernels().name; }

// Works in two passes: the mean, then the population variance (divided by n), with epsilon added
// inside the square root.
void layer_norm(const float* x, const std::uint16_t* gain, const std::uint16_t* bias, float* out, std::size_t n) {
  const float count = static_cast<float>(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  const float mean = sum / count;
  float squares = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    squares += d * d;
  }
  // For x = {1, 3} the mean is 2 and the variance is 1, so inv is about 0.999995 and the outputs
  // before gain and bias are about -1 and 1.
  const float inv = 1.0f / std::sqrt(squares / count + 1e-5f);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = (x[i] - mean) * inv * weights::f16_to_f32(gain[i]) + weights::f16_to_f32(bias[i]);
}

// Subtracting the largest score keeps every exp argument at or below zero, so exp cannot overflow.
// For example, {0, 0, 0, 0} gives 0.25 each.
void softmax(float* scores, std::size_t n) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    if (scores[i] > m) m = scores[i];  // NaN never compares greater
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    scores[i] = std::exp(scores[i] - m);
    sum += scores[i];
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) scores[i] *= inv;
}

float gelu_tanh(float v) {
  constexpr float c = 0.7978845f;
  constexpr float a = 0.044715f;
  return 0.5f * v * (1.0f + std::tanh(c * (v + a * v * v * v)));
}

// ---- ParallelFor -------------------------------------------------------

namespace {
// Tens of microseconds: long enough to stay awake between the back-to-back
// products of one decoder step, short enough not to burn a shared machine.
constexpr int spin_rounds = 4000;
}  // namespace

// With threads = 0 it uses the core count, raised to at least 1. It starts threads_ - 1 workers,
// since the caller is the last thread.
ParallelFor::ParallelFor(unsigned threads) : threads_(threads) {
  if (threads_ == 0) threads_ = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads_; ++i) {
    try {
      workers_.emplace_back([this] { worker_main(); });
    } catch (...) {
      break;  // fewer threads only make it slower
    }
  }
  // Recounts after any failed thread start, so threads_ matches the threads actually running.
  threads_ = static_cast<unsigned>(workers_.size()) + 1;
}

// stop_ is set before the generation bump, so a woken worker sees the flag. notify_all wakes the
// sleepers before the joins.
ParallelFor::~ParallelFor() {
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : workers_) t.join();
}

// Each claim decrements the low half of the ticket with compare-exchange, so chunks go out from
// last to first. With 13 chunks of 8 over n = 100, the first claim gets index 12, the range [96,
// 100). remaining_ drops only after fn returns.
void ParallelFor::work_on(std::uint32_t generation) {
  for (;;) {
    std::uint64_t t = ticket_.load(std::memory_order_acquire);
    // Chunks are claimed counting down, so a claim needs no knowledge of the
    // job; the job is read only once a chunk is ours, when it cannot change.
    if (static_cast<std::uint32_t>(t >> 32) != generation || static_cast<std::uint32_t>(t) == 0) return;
    if (!ticket_.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) continue;
    // The slot is picked by generation parity, matching the slot run_ranges wrote.
    const Job& job = jobs_[generation & 1];
    const std::size_t index = static_cast<std::uint32_t>(t) - 1;
    const std::size_t first = index * job.chunk;
    const std::size_t last = std::min(job.n, first + job.chunk);
    job.fn(job.ctx, first, last);
    remaining_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ParallelFor::worker_main() {
  // seen is the last generation this worker has handled. Any other value means a new job, or
  // shutdown.
  std::uint32_t seen = generation_.load();
  for (;;) {
    // A pool can be destroyed before this thread first runs; its last
    // generation change is then already in `seen`, and only the flag tells.
    if (stop_.load()) return;
    std::uint32_t g = generation_.load(std::memory_order_acquire);
    for (int spin = 0; g == seen && spin < spin_rounds; ++spin) {
      QBT_DECODE_RELAX();
      g = generation_.load(std::memory_order_acquire);
    }
    // After spin_rounds with no change, the worker sleeps on the generation. sleepers_ lets
    // run_ranges skip the notify when nobody sleeps.
    if (g == seen) {
      sleepers_.fetch_add(1);
      generation_.wait(seen);
      sleepers_.fetch_sub(1);
      continue;
    }
    seen = g;
    // Checked again because the destructor's bump also changes the generation.
    if (stop_.load()) return;
    work_on(g);
  }
}

// With n = 1000, four threads and grain 8: chunk = ceil(1000 / 64) = 16, which is already a
// multiple of 8, so n_chunks = 63. With grain 40, chunk becomes 40 and n_chunks 25. One thread or
// one chunk runs inline.
void ParallelFor::run_ranges(std::size_t n, std::size_t grain, RangeFn fn, void* ctx) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  // Many small ranges per thread: a thread that loses its core for a while
  // holds up the whole loop only by the one range it took.
  std::size_t chunk = (n + 16 * threads_ - 1) / (16 * threads_);
  chunk = (chunk + grain - 1) / grain * grain;
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  if (threads_ == 1 || n_chunks == 1) {
    fn(ctx, 0, n);
    return;
  }

  // The job and the remaining count are written before the ticket's release store and the
  // generation store that publish them.
  const std::uint32_t g = generation_.load(std::memory_order_relaxed) + 1;
  jobs_[g & 1] = Job{fn, ctx, n, chunk, static_cast<std::uint32_t>(n_chunks)};
  remaining_.store(static_cast<std::uint32_t>(n_chunks), std::memory_order_relaxed);
  ticket_.store((static_cast<std::uint64_t>(g) << 32) | n_chunks, std::memory_order_release);
  generation_.store(g);
  if (sleepers_.load() > 0) generation_.notify_all();

  // The caller claims chunks too, then waits for remaining_ to reach zero, which counts finished
  // chunks rather than claimed ones. It spins first, then yields.
  work_on(g);
  for (int spin = 0; remaining_.load(std::memory_order_acquire) != 0; ++spin) {
    if (spin < spin_rounds) QBT_DECODE_RELAX();
    else std::this_thread::yield();  // a worker holding a range lost its core
  }
}

}  // namespace qbt::decode
