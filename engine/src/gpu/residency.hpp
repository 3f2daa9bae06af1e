#pragma once
// Keeping buffers resident: their pages are locked in memory (mlock), so the
// decoder's weights are never paged out between tokens.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gpu/buffer.hpp"

namespace qbt::gpu {

// Bytes this process may lock (RLIMIT_MEMLOCK), none when unlimited.
std::optional<uint64_t> lockable_bytes();

// True when `bytes` more can be locked under the process's limit.
bool can_lock(uint64_t bytes);

class ResidencySet {
 public:
  ResidencySet() = default;
  ~ResidencySet();
  ResidencySet(ResidencySet&& other) noexcept;
  ResidencySet& operator=(ResidencySet&& other) noexcept;
  ResidencySet(const ResidencySet&) = delete;
  ResidencySet& operator=(const ResidencySet&) = delete;

  void add_allocation(const Buffer& buffer);
  // Locks every added buffer; on failure nothing stays locked.
  std::expected<void, std::string> commit();
  // Unlocks and forgets every buffer.
  void remove_all_allocations();
  uint64_t allocated_size() const;

 private:
  std::vector<Buffer> buffers_;
  size_t locked_ = 0;  // buffers_[0, locked_) are locked
};

}  // namespace qbt::gpu
