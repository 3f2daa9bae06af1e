#pragma once
// The compute device that stands in for the GPU: kernels run on the
// processor's cores through a pool of worker threads, one per core.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gpu/buffer.hpp"
#include "gpu/command.hpp"
#include "gpu/library.hpp"

namespace qbt::gpu {

struct DeviceOptions {
  unsigned threads = 0;                        // workers; 0 = one per available core
  uint64_t max_threadgroup_memory = 32768;     // bytes a kernel may declare
  uint64_t scratch_bytes = 32ull << 20;        // working memory per worker (committed as used)
  uint64_t max_buffer_length = 1ull << 40;     // longer buffers cannot be created
};

class Device {
 public:
  // The system default device: every core, the 32768-byte threadgroup limit.
  static std::optional<Device> system_default();
  static std::optional<Device> create(const DeviceOptions& options);

  // The processor's model name.
  const std::string& name() const;
  uint64_t max_threadgroup_memory() const;
  uint64_t max_buffer_length() const;
  unsigned thread_count() const;
  // Bytes held by this device's live buffers.
  uint64_t current_allocated_size() const;

  // Zero-filled storage, or none when it cannot be created.
  std::optional<Buffer> new_buffer(size_t length) const;
  // Storage holding a copy of `length` bytes, or none.
  std::optional<Buffer> new_buffer_with_bytes(const void* bytes, size_t length) const;
  // A buffer over memory that `owner` keeps alive (a file mapping, say),
  // without a copy; the buffer holds `owner` as long as it lives. The bytes
  // must be 64-byte aligned. Memory mapped read-only must not be bound where
  // a kernel writes.
  std::optional<Buffer> new_buffer_with_bytes_no_copy(const void* bytes, size_t length,
                                                      std::shared_ptr<const void> owner) const;

  // Runs task(i) for every i in [0, n) on the device's workers, each task
  // taken by the next free worker, and returns when all have run. For host
  // work such as preparing weights; not while a command buffer runs.
  void parallel_for(size_t n, const std::function<void(size_t)>& task) const;

  // A library from the bytes of a compiled kernel library; the error text
  // describes why the bytes are not one.
  std::expected<Library, std::string> new_library_with_data(std::span<const std::byte> bytes) const;
  // Fails when the kernel needs more threadgroup memory than the device has.
  std::expected<ComputePipelineState, std::string> new_compute_pipeline_state(const Function& function) const;
  CommandQueue new_command_queue() const;

 private:
  explicit Device(std::shared_ptr<detail::DeviceImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::DeviceImpl> impl_;
};

}  // namespace qbt::gpu
