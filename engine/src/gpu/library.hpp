#pragma once
// Kernel libraries (one shared object per kernel family, loaded from memory),
// their functions by exact name, and compute pipeline states.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct qbt_kernel;

namespace qbt::gpu {

class Device;

namespace detail {
struct LibraryImpl;
}

class Function {
 public:
  std::string_view name() const;
  const qbt_kernel& kernel() const { return *kernel_; }

 private:
  friend class Library;
  friend class Device;
  Function(std::shared_ptr<detail::LibraryImpl> lib, const qbt_kernel* k) : library_(std::move(lib)), kernel_(k) {}
  std::shared_ptr<detail::LibraryImpl> library_;
  const qbt_kernel* kernel_;
};

class Library {
 public:
  // The kernel called exactly `name`, or none.
  std::optional<Function> new_function(std::string_view name) const;
  std::vector<std::string> function_names() const;

 private:
  friend class Device;
  explicit Library(std::shared_ptr<detail::LibraryImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::LibraryImpl> impl_;
};

class ComputeEncoder;

class ComputePipelineState {
 public:
  std::string_view name() const;
  // The threads per threadgroup dispatches must use (0: any).
  uint32_t threads_per_threadgroup() const;
  uint32_t static_threadgroup_memory_length() const;
  const qbt_kernel& kernel() const { return *kernel_; }

 private:
  friend class Device;
  friend class ComputeEncoder;
  ComputePipelineState(std::shared_ptr<detail::LibraryImpl> lib, const qbt_kernel* k)
      : library_(std::move(lib)), kernel_(k) {}
  std::shared_ptr<detail::LibraryImpl> library_;
  const qbt_kernel* kernel_;
};

// Creates the library `name` from embedded bytes (which outlive the program's
// use of them). The error reads "Failed to load kernel library '{name}': {reason}".
std::expected<Library, std::string> load_metallib(const Device& device, std::span<const std::byte> bytes,
                                                  std::string_view name);

}  // namespace qbt::gpu
