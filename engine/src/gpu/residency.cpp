/*
 * Locks buffers' pages with mlock and unlocks them. It tracks how many leading buffers are locked,
 * so a later commit resumes there.
 */
#include "gpu/residency.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace qbt::gpu {

std::optional<uint64_t> lockable_bytes() {
  rlimit r{};
  // A failed getrlimit counts as nothing lockable, so can_lock then allows only 0 bytes.
  if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return uint64_t{0};
  if (r.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(r.rlim_cur);
}

bool can_lock(uint64_t bytes) {
  auto limit = lockable_bytes();
  return !limit || bytes <= *limit;
}

ResidencySet::~ResidencySet() { remove_all_allocations(); }

// The source is left empty with locked_ at 0, so its destructor unlocks nothing the new owner now
// holds.
ResidencySet::ResidencySet(ResidencySet&& other) noexcept
    : buffers_(std::move(other.buffers_)), locked_(other.locked_) {
  other.buffers_.clear();
  other.locked_ = 0;
}

ResidencySet& ResidencySet::operator=(ResidencySet&& other) noexcept {
  if (this != &other) {
    remove_all_allocations();
    buffers_ = std::move(other.buffers_);
    locked_ = other.locked_;
    other.buffers_.clear();
    other.locked_ = 0;
  }
  return *this;
}

void ResidencySet::add_allocation(const Buffer& buffer) {
  if (buffer) buffers_.push_back(buffer);
}

std::expected<void, std::string> ResidencySet::commit() {
  // Starts at locked_, so a second commit locks only the buffers added since. Zero-length buffers
  // are passed over without an mlock call.
  for (size_t i = locked_; i < buffers_.size(); ++i) {
    if (buffers_[i].length() == 0) {
      locked_ = i + 1;
      continue;
    }
    if (mlock(buffers_[i].contents(), buffers_[i].length()) != 0) {
      int err = errno;
      // Rollback reaches every locked buffer before i, including those from earlier commits.
      for (size_t j = 0; j < i; ++j)
        if (buffers_[j].length()) munlock(buffers_[j].contents(), buffers_[j].length());
      locked_ = 0;
      return std::unexpected(fmt::format("mlock of {} bytes failed: {}", buffers_[i].length(), std::strerror(err)));
    }
    locked_ = i + 1;
  }
  return {};
}

void ResidencySet::remove_all_allocations() {
  for (size_t i = 0; i < locked_; ++i)
    if (buffers_[i].length()) munlock(buffers_[i].contents(), buffers_[i].length());
  locked_ = 0;
  buffers_.clear();
}

// Sums every added buffer, locked or not.
uint64_t ResidencySet::allocated_size() const {
  uint64_t n = 0;
  for (auto& b : buffers_) n += b.length();
  return n;
}

}  // namespace qbt::gpu
