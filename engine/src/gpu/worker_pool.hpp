#pragma once
// The device's workers. One dispatch = one wake-up: the caller publishes the
// job, wakes sleepers only if there are any, takes ranges itself, and spins
// until the last range is done. Idle workers spin briefly, then sleep on a
// futex, so a small machine shared with other work is not kept busy. Nothing
// in a dispatch allocates, locks or makes a system call unless a worker has
// gone to sleep.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_abi.h"

namespace qbt::gpu::detail {

class WorkerPool {
 public:
  // `threads` workers in all, the calling thread of run() included; each
  // has `scratch_bytes` of its own working memory.
  WorkerPool(unsigned threads, uint64_t scratch_bytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool ok() const { return ok_; }
  unsigned threads() const { return threads_; }
  uint64_t scratch_bytes() const { return scratch_bytes_; }

  // Runs every threadgroup of `dispatch` through `kernel`. Callers hold
  // run_lock() for as long as they use the pool (one command buffer).
  void run(const qbt_kernel& kernel, const qbt_dispatch& dispatch);
  std::mutex& run_lock() { return run_lock_; }

 private:
  struct Job {
    const qbt_kernel* kernel = nullptr;
    const qbt_dispatch* dispatch = nullptr;
    uint64_t total = 0;
    uint64_t chunk = 1;
    uint64_t n_chunks = 0;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> remaining{0};
  };

  void worker_main(unsigned index);
  void work_on(Job& job, unsigned worker);

  unsigned threads_;
  uint64_t scratch_bytes_;
  bool ok_ = false;
  std::vector<void*> scratch_;
  std::vector<std::thread> helpers_;
  std::mutex run_lock_;

  Job jobs_[2];  // by generation parity: a late worker may still read the previous one
  alignas(64) std::atomic<uint32_t> generation_{0};
  alignas(64) std::atomic<uint32_t> sleepers_{0};
  alignas(64) std::atomic<uint32_t> inflight_[2] = {0, 0};  // workers looking at each job slot
  std::atomic<bool> stop_{false};
};

}  // namespace qbt::gpu::detail
