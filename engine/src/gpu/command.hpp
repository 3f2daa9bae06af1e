#pragma once
// Command queue, command buffers and compute encoders. A queue runs its
// committed command buffers in order on a thread of its own; each dispatch
// runs after the previous one has finished, its threadgroups spread over the
// device's workers. Every dispatch is checked against the bytes its kernel
// declares it will touch: one that would pass a bound buffer's end fails its
// command buffer, and a command buffer that failed while being encoded runs
// nothing at all.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gpu/buffer.hpp"
#include "gpu/library.hpp"

namespace qbt::gpu {

namespace detail {
struct DeviceImpl;
struct QueueImpl;
struct CommandBufferImpl;
}  // namespace detail

struct Size3 {
  uint32_t x = 1, y = 1, z = 1;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Completed, Error };

class ComputeEncoder {
 public:
  void set_pipeline(const ComputePipelineState& pipeline);
  // Binds buffer bytes [offset, length) at `index`.
  void set_buffer(const Buffer& buffer, size_t offset, uint32_t index);
  // Copies `length` bytes now; later changes to `data` are not seen.
  void set_bytes(const void* data, size_t length, uint32_t index);
  void dispatch_threadgroups(Size3 threadgroups_per_grid, Size3 threads_per_threadgroup);
  // Dispatches already run one after another; kept so the encoding reads as
  // the ordering it relies on.
  void memory_barrier();
  void end_encoding();

 private:
  friend class CommandBuffer;
  explicit ComputeEncoder(std::shared_ptr<detail::CommandBufferImpl> cb) : cb_(std::move(cb)) {}
  std::shared_ptr<detail::CommandBufferImpl> cb_;
};

class CommandBuffer {
 public:
  ComputeEncoder compute_command_encoder();
  void commit();
  void wait_until_completed();
  CommandBufferStatus status() const;
  // Seconds on the monotonic clock when execution began and ended (0 before).
  double gpu_start_time() const;
  double gpu_end_time() const;
  // Why the command buffer failed, when it did.
  std::optional<std::string> error() const;

 private:
  friend class CommandQueue;
  explicit CommandBuffer(std::shared_ptr<detail::CommandBufferImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::CommandBufferImpl> impl_;
};

class CommandQueue {
 public:
  CommandBuffer command_buffer();

 private:
  friend class Device;
  explicit CommandQueue(std::shared_ptr<detail::QueueImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::QueueImpl> impl_;
};

}  // namespace qbt::gpu
