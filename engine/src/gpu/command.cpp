/*
 * Runs compute work on the host in the manner of a GPU command queue. An encoder records each
 * dispatch with its buffer and byte bindings into a command buffer, checking its shape and
 * extents. `commit` hands the command buffer to its queue's thread, which runs the dispatches in
 * order on the device pool, checks them again, and then sets the status and wakes waiters.
 * Failures are sticky: the first error is kept, a failed command buffer runs nothing, and its
 * status ends as `Error`.
 */
#include "gpu/command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/device_impl.hpp"

namespace qbt::gpu {

namespace detail {

namespace {

// Seconds on the steady clock, used only for the `gpu_start_time` and `gpu_end_time` stamps.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Slot {
  Buffer buffer;          // when bound with set_buffer
  size_t offset = 0;      // into the buffer, or into the byte arena
  size_t length = 0;      // bytes set with set_bytes
  enum Kind : uint8_t { Empty, BufferRange, Bytes } kind = Empty;
};

struct Recorded {
  const qbt_kernel* kernel;
  qbt_dispatch dispatch;  // byte bindings hold arena offsets until commit
  // Bit i set means `bindings[i].data` holds an arena offset in place of a pointer.
  uint32_t bytes_mask;    // which bindings point into the arena
};

}  // namespace

struct QueueCore;

struct CommandBufferImpl {
  std::shared_ptr<DeviceImpl> device;
  std::shared_ptr<QueueCore> queue;

  // Encoding state.
  Slot slots[QBT_MAX_BINDINGS];
  std::shared_ptr<LibraryImpl> pipeline_library;
  const qbt_kernel* pipeline = nullptr;
  bool encoding = false;
  bool committed = false;

  std::vector<Recorded> dispatches;
  std::vector<Buffer> retained;
  std::vector<std::shared_ptr<LibraryImpl>> libraries;
  // Bytes copied by `set_bytes`, all kept in one vector so that resizing it cannot leave earlier
  // bindings pointing at freed memory.
  std::vector<unsigned char> arena;

  mutable std::mutex mu;
  std::condition_variable cv;
  CommandBufferStatus status = CommandBufferStatus::NotEnqueued;
  std::string error;        // set while encoding or running
  double start = 0, end = 0;

  // Keeps only the first failure, so later calls cannot hide the cause.
  void fail(std::string why) {
    std::lock_guard lock(mu);
    if (error.empty()) error = std::move(why);
  }
  bool failed() const {
    std::lock_guard lock(mu);
    return !error.empty();
  }
};

// What command buffers and the queue's thread share. The thread keeps it alive
// on its own, so no command buffer ever releases the thread that runs it.
struct QueueCore {
  std::shared_ptr<DeviceImpl> device;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<CommandBufferImpl>> pending;
  bool stop = false;

  void main() {
    for (;;) {
      std::shared_ptr<CommandBufferImpl> cb;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !pending.empty(); });
        // After `stop` is set, the loop still drains every queued buffer and returns only when
        // nothing is pending.
        if (pending.empty()) return;  // stopping, and everything committed has run
        cb = std::move(pending.front());
        pending.pop_front();
      }
      execute(*cb);
    }
  }

  void execute(CommandBufferImpl& cb);
};

// Held by the CommandQueue handles: releasing the last one finishes the
// committed work and stops the thread.
struct QueueImpl {
  std::shared_ptr<QueueCore> core;
  std::thread thread;

  explicit QueueImpl(std::shared_ptr<DeviceImpl> d) : core(std::make_shared<QueueCore>()) {
    core->device = std::move(d);
    // The thread's own copy of `core` keeps the shared state alive for as long as the loop runs.
    thread = std::thread([c = core] { c->main(); });
  }
  // Blocks until every command buffer committed before `stop` was set has run.
  ~QueueImpl() {
    {
      std::lock_guard lock(core->mu);
      core->stop = true;
    }
    core->cv.notify_all();
    thread.join();
  }
};

namespace {

// Checks one dispatch against what its kernel declares it will touch.
std::optional<std::string> check_extents(const qbt_kernel& k, const qbt_dispatch& d) {
  uint64_t need[QBT_MAX_BINDINGS] = {};
  char why[256] = {};
  // `extents` fills `need` with the bytes each binding index must hold; a nonzero return rejects
  // the dispatch outright. The last byte of `why` is forced to 0 in case the kernel filled the
  // whole array.
  if (k.extents(&d, need, why, sizeof why) != 0) {
    why[sizeof why - 1] = 0;
    return fmt::format("kernel '{}' cannot run this dispatch: {}", k.name, why[0] ? why : "outside its limits");
  }
  for (uint32_t i = 0; i < QBT_MAX_BINDINGS; ++i) {
    // A zero need means the kernel does not touch that index, so whatever is bound there is not
    // checked.
    if (need[i] == 0) continue;
    if (i >= d.n_bindings || d.bindings[i].data == nullptr)
      return fmt::format("kernel '{}' needs {} bytes at buffer index {}, nothing is bound there", k.name, need[i], i);
    // For example, a need of 4096 bytes at an index bound with 1024 bytes fails here.
    if (d.bindings[i].length < need[i])
      return fmt::format("kernel '{}' needs {} bytes at buffer index {}, only {} are bound", k.name, need[i], i,
                         d.bindings[i].length);
  }
  return std::nullopt;
}

}  // namespace

void QueueCore::execute(CommandBufferImpl& cb) {
  // A buffer that failed while encoding is marked `Error` without running any dispatch.
  if (cb.failed()) {
    std::lock_guard lock(cb.mu);
    cb.status = CommandBufferStatus::Error;
    cb.cv.notify_all();
    return;
  }
  // Byte bindings become pointers now that the arena no longer grows.
  for (auto& r : cb.dispatches) {
    for (uint32_t i = 0; i < QBT_MAX_BINDINGS; ++i)
      if (r.bytes_mask & (1u << i))
        r.dispatch.bindings[i].data = cb.arena.data() + reinterpret_cast<uintptr_t>(r.dispatch.bindings[i].data);
  }
  std::string error;
  double start = now_seconds();
  {
    // The pool's run lock is held for the whole command buffer, not per dispatch.
    std::lock_guard pool_lock(device->pool.run_lock());
    for (auto& r : cb.dispatches) {
      // Checked again: a record bound from a buffer may have been rewritten
      // by an earlier dispatch.
      if (auto bad = check_extents(*r.kernel, r.dispatch)) {
        error = *bad;
        // The first bad dispatch stops the run; the dispatches after it are not executed.
        break;
      }
      device->pool.run(*r.kernel, r.dispatch);
    }
  }
  double end = now_seconds();
  // Release what the command buffer held before waking waiters.
  cb.retained.clear();
  cb.libraries.clear();
  {
    std::lock_guard lock(cb.mu);
    cb.start = start;
    cb.end = end;
    if (!error.empty()) cb.error = error;
    cb.status = error.empty() ? CommandBufferStatus::Completed : CommandBufferStatus::Error;
  }
  cb.cv.notify_all();
}

}  // namespace detail

using detail::CommandBufferImpl;

// ---- encoder ---------------------------------------------------------------

void ComputeEncoder::set_pipeline(const ComputePipelineState& pipeline) {
  // Each encoder call after `end_encoding` records a failure and changes nothing.
  if (!cb_->encoding) return cb_->fail("compute encoder used after end_encoding");
  cb_->pipeline = &pipeline.kernel();
  // Holding the library keeps the kernel that `pipeline` points into alive.
  cb_->pipeline_library = pipeline.library_;
}

void ComputeEncoder::set_buffer(const Buffer& buffer, size_t offset, uint32_t index) {
  if (!cb_->encoding) return cb_->fail("compute encoder used after end_encoding");
  if (index >= QBT_MAX_BINDINGS) return cb_->fail(fmt::format("buffer index {} is out of range", index));
  if (!buffer) return cb_->fail(fmt::format("no buffer given for index {}", index));
  // An offset equal to the length is allowed and binds zero bytes.
  if (offset > buffer.length())
    return cb_->fail(fmt::format("offset {} at buffer index {} is past the buffer's {} bytes", offset, index,
                                 buffer.length()));
  auto& s = cb_->slots[index];
  s.kind = detail::Slot::BufferRange;
  s.buffer = buffer;
  s.offset = offset;
}

void ComputeEncoder::set_bytes(const void* data, size_t length, uint32_t index) {
  if (!cb_->encoding) return cb_->fail("compute encoder used after end_encoding");
  if (index >= QBT_MAX_BINDINGS) return cb_->fail(fmt::format("buffer index {} is out of range", index));
  auto& arena = cb_->arena;
  // Rounds the start up to 16 bytes. For example, an arena of 20 bytes places the data at 32 and
  // grows to 32 + length + 16, leaving 16 spare bytes after it.
  size_t at = (arena.size() + 15) & ~size_t{15};
  arena.resize(at + length + 16);
  if (length) std::memcpy(arena.data() + at, data, length);
  auto& s = cb_->slots[index];
  s.kind = detail::Slot::Bytes;
  s.buffer = Buffer();
  s.offset = at;
  s.length = length;
}

void ComputeEncoder::dispatch_threadgroups(Size3 grid, Size3 threads) {
  auto& cb = *cb_;
  if (!cb.encoding) return cb.fail("compute encoder used after end_encoding");
  if (!cb.pipeline) return cb.fail("dispatch without a compute pipeline state");
  const qbt_kernel& k = *cb.pipeline;
  // The product is taken in 64 bits so large dimensions cannot wrap. For example, 32×4×1 gives
  // 128, which passes the 1024 limit.
  uint64_t tpt = uint64_t{threads.x} * threads.y * threads.z;
  if (tpt == 0 || tpt > 1024)
    return cb.fail(fmt::format("kernel '{}' dispatched with {}x{}x{} threads per threadgroup", k.name, threads.x,
                               threads.y, threads.z));
  // A kernel whose `threads_per_threadgroup` is 0 accepts any count up to 1024.
  if (k.threads_per_threadgroup && tpt != k.threads_per_threadgroup)
    return cb.fail(fmt::format("kernel '{}' is written for {} threads per threadgroup, dispatched with {}", k.name,
                               k.threads_per_threadgroup, tpt));

  // Value-initialised, so unbound indexes below the highest bound one stay zero, with null data
  // and length 0.
  detail::Recorded r{};
  r.kernel = &k;
  r.dispatch.grid = {grid.x, grid.y, grid.z};
  r.dispatch.threads = {threads.x, threads.y, threads.z};
  qbt_dispatch now = r.dispatch;  // with real pointers, for the check
  for (uint32_t i = 0; i < QBT_MAX_BINDINGS; ++i) {
    const auto& s = cb.slots[i];
    if (s.kind == detail::Slot::Empty) continue;
    // `n_bindings` ends as one past the highest bound index.
    r.dispatch.n_bindings = now.n_bindings = i + 1;
    if (s.kind == detail::Slot::BufferRange) {
      auto* base = static_cast<unsigned char*>(s.buffer.contents());
      r.dispatch.bindings[i] = now.bindings[i] = {base + s.offset, s.buffer.length() - s.offset};
    } else {
      // The recorded binding keeps the arena offset disguised as a pointer, while `now` gets the
      // real address for the check just below.
      r.dispatch.bindings[i] = {reinterpret_cast<void*>(static_cast<uintptr_t>(s.offset)), s.length};
      now.bindings[i] = {cb.arena.data() + s.offset, s.length};
      r.bytes_mask |= 1u << i;
    }
  }
  // The extent check is skipped when `qbt_grid_size` reports zero.
  if (qbt_grid_size(&now) != 0) {
    if (auto bad = detail::check_extents(k, now)) return cb.fail(*bad);
  }
  // Buffers and the library are retained only once the checks pass, so a rejected dispatch holds
  // nothing and is not recorded.
  for (uint32_t i = 0; i < QBT_MAX_BINDINGS; ++i)
    if (cb.slots[i].kind == detail::Slot::BufferRange) cb.retained.push_back(cb.slots[i].buffer);
  cb.libraries.push_back(cb.pipeline_library);
  cb.dispatches.push_back(r);
}

void ComputeEncoder::memory_barrier() {
  // Dispatches already run one after another on the queue thread, so this only enforces the
  // encoding rule.
  if (!cb_->encoding) cb_->fail("compute encoder used after end_encoding");
}

void ComputeEncoder::end_encoding() {
  cb_->encoding = false;
  cb_->pipeline = nullptr;
  cb_->pipeline_library.reset();
  // Clearing the slots keeps bindings from carrying over into the next encoder on this command
  // buffer.
  for (auto& s : cb_->slots) s = detail::Slot{};
}

// ---- command buffer ----------------------------------------------------------

ComputeEncoder CommandBuffer::compute_command_encoder() {
  // An encoder is returned even when the request fails; the failure makes the whole command buffer
  // end as `Error`.
  if (impl_->committed) impl_->fail("encoder requested after commit");
  else if (impl_->encoding) impl_->fail("encoder requested while another is still encoding");
  else impl_->encoding = true;
  return ComputeEncoder(impl_);
}

void CommandBuffer::commit() {
  // Committing twice does nothing the second time.
  if (impl_->committed) return;
  // A buffer committed while encoding is still queued, but its recorded failure makes the queue
  // thread mark it `Error` without running it.
  if (impl_->encoding) impl_->fail("command buffer committed before end_encoding");
  impl_->committed = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->status = CommandBufferStatus::Committed;
  }
  auto& q = *impl_->queue;
  {
    std::lock_guard lock(q.mu);
    if (!q.stop) {
      q.pending.push_back(impl_);
      q.cv.notify_one();
      return;
    }
  }
  // The queue is stopping, so the buffer can never run and ends as `Error` right away.
  impl_->fail("command queue was released");
  std::lock_guard lock(impl_->mu);
  impl_->status = CommandBufferStatus::Error;
}

void CommandBuffer::wait_until_completed() {
  std::unique_lock lock(impl_->mu);
  // A command buffer that was never committed returns at once instead of waiting forever.
  if (impl_->status == CommandBufferStatus::NotEnqueued) return;
  impl_->cv.wait(lock, [&] {
    return impl_->status == CommandBufferStatus::Completed || impl_->status == CommandBufferStatus::Error;
  });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

double CommandBuffer::gpu_start_time() const {
  std::lock_guard lock(impl_->mu);
  return impl_->start;
}

double CommandBuffer::gpu_end_time() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end;
}

std::optional<std::string> CommandBuffer::error() const {
  std::lock_guard lock(impl_->mu);
  // An error text is reported only once the status is `Error`; a failure recorded while encoding
  // is not reported before commit.
  if (impl_->status != CommandBufferStatus::Error || impl_->error.empty()) return std::nullopt;
  return impl_->error;
}

CommandBuffer CommandQueue::command_buffer() {
  auto cb = std::make_shared<CommandBufferImpl>();
  cb->device = impl_->core->device;
  // The buffer shares the queue's core, so committing reaches the same thread that every other
  // buffer from this queue uses.
  cb->queue = impl_->core;
  return CommandBuffer(std::move(cb));
}

// Each queue starts its own worker thread, so buffers from different queues run on separate
// threads.
CommandQueue Device::new_command_queue() const { return CommandQueue(std::make_shared<detail::QueueImpl>(impl_)); }

}  // namespace qbt::gpu
