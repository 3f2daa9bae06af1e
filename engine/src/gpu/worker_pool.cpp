#include "gpu/worker_pool.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QBT_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define QBT_CPU_RELAX() asm volatile("yield")
#else
#define QBT_CPU_RELAX() ((void)0)
#endif

namespace qbt::gpu::detail {

namespace {

// Some tens of microseconds of polling (pause takes 40 to 140 cycles) before a worker sleeps: long enough to
// stay awake between the back-to-back dispatches of one command buffer.
constexpr int kSpinRounds = 2000;

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads, uint64_t scratch_bytes)
    : threads_(threads == 0 ? 1 : threads), scratch_bytes_((scratch_bytes + 4095) & ~uint64_t{4095}) {
  for (unsigned i = 0; i < threads_; ++i) {
    // Anonymous mappings are committed page by page as kernels touch them.
    void* p = scratch_bytes_ ? mmap(nullptr, scratch_bytes_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                             : nullptr;
    if (p == MAP_FAILED) return;
    scratch_.push_back(p);
  }
  try {
    for (unsigned i = 1; i < threads_; ++i) helpers_.emplace_back([this, i] { worker_main(i); });
  } catch (...) {
    return;  // the destructor stops the helpers that did start
  }
  ok_ = true;
}

WorkerPool::~WorkerPool() {
  stop_.store(true);
  generation_.fetch_add(1);
  futex_wake_all(&generation_);
  for (auto& t : helpers_) t.join();
  for (void* p : scratch_)
    if (p) munmap(p, scratch_bytes_);
}

void WorkerPool::work_on(Job& job, unsigned worker) {
  for (;;) {
    uint64_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.n_chunks) return;
    qbt_call call;
    call.dispatch = job.dispatch;
    call.first = c * job.chunk;
    call.last = call.first + job.chunk < job.total ? call.first + job.chunk : job.total;
    call.scratch = scratch_[worker];
    call.scratch_len = scratch_bytes_;
    call.worker = worker;
    job.kernel->entry(&call);
    job.remaining.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void WorkerPool::worker_main(unsigned index) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t g = generation_.load(std::memory_order_acquire);
    for (int spin = 0; g == seen && spin < kSpinRounds; ++spin) {
      QBT_CPU_RELAX();
      g = generation_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      sleepers_.fetch_add(1);
      futex_wait(&generation_, seen);
      sleepers_.fetch_sub(1);
      continue;
    }
    seen = g;
    if (stop_.load()) return;
    // Registering before re-reading the generation lets run() wait for a
    // worker still looking at a job slot before it rewrites that slot.
    inflight_[g & 1].fetch_add(1);
    uint32_t now = generation_.load();
    if (now == g) work_on(jobs_[g & 1], index);
    inflight_[g & 1].fetch_sub(1);
  }
}

void WorkerPool::run(const qbt_kernel& kernel, const qbt_dispatch& dispatch) {
  uint64_t total = qbt_grid_size(&dispatch);
  if (total == 0) return;
  uint64_t grain = kernel.grain ? kernel.grain : 1;
  // Two ranges per worker balance uneven progress without paying each
  // range's fixed cost too often.
  uint64_t chunk = (total + 2 * threads_ - 1) / (2 * threads_);
  if (chunk < grain) chunk = grain;
  uint64_t n_chunks = (total + chunk - 1) / chunk;

  if (n_chunks == 1 || threads_ == 1) {
    qbt_call call{&dispatch, 0, total, scratch_[0], scratch_bytes_, 0};
    if (n_chunks == 1) {
      kernel.entry(&call);
      return;
    }
    for (uint64_t c = 0; c < n_chunks; ++c) {
      call.first = c * chunk;
      call.last = call.first + chunk < total ? call.first + chunk : total;
      kernel.entry(&call);
    }
    return;
  }

  uint32_t g = generation_.load() + 1;
  // The slot was last used two dispatches ago; only a worker descheduled
  // since then can still be looking at it.
  while (inflight_[g & 1].load() != 0) QBT_CPU_RELAX();
  Job& job = jobs_[g & 1];
  job.kernel = &kernel;
  job.dispatch = &dispatch;
  job.total = total;
  job.chunk = chunk;
  job.n_chunks = n_chunks;
  job.next.store(0, std::memory_order_relaxed);
  job.remaining.store(n_chunks, std::memory_order_relaxed);
  generation_.store(g);
  if (sleepers_.load() > 0) futex_wake_all(&generation_);

  work_on(job, 0);
  while (job.remaining.load(std::memory_order_acquire) != 0) QBT_CPU_RELAX();
}

}  // namespace qbt::gpu::detail
