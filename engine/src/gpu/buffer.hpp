#pragma once
// Shared storage that the host and the kernels both see: zero-filled at
// creation, 64-byte aligned. A Buffer is a counted handle (like a retained
// MTLBuffer): command buffers keep what they bind alive until they complete.
#include <cstddef>
#include <memory>

namespace qbt::gpu {

namespace detail {
struct BufferStorage;
}

class Buffer {
 public:
  Buffer() = default;
  void* contents() const;
  size_t length() const;
  explicit operator bool() const { return storage_ != nullptr; }
  bool same_storage(const Buffer& other) const { return storage_ == other.storage_; }

 private:
  friend class Device;
  explicit Buffer(std::shared_ptr<detail::BufferStorage> s) : storage_(std::move(s)) {}
  std::shared_ptr<detail::BufferStorage> storage_;
};

}  // namespace qbt::gpu
