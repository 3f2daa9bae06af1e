#pragma once
// Small helpers every kernel library uses: messages from extent functions,
// the frame range of a call, and carving the worker's scratch.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kernel_abi.h"

namespace qbt::support {

// Writes a reason for refusing a dispatch and returns the refusal code.
[[gnu::format(printf, 3, 4)]] static inline int refuse(char* why, uint32_t cap, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(why, cap, fmt, args);
  va_end(args);
  return 1;
}

// The parameter record of type P at binding `index`, or null.
template <class P>
static inline const P* params_at(const qbt_dispatch* d, uint32_t index) {
  return static_cast<const P*>(qbt_params(d, index, sizeof(P)));
}

// Threadgroups along x that a 1-D kernel runs: the first `limit` of the grid's
// first row. Threadgroups with y or z above 0 repeat a frame and do nothing.
static inline uint64_t active_x(const qbt_dispatch* d, uint64_t limit) {
  if (d->grid.y == 0 || d->grid.z == 0) return 0;
  return d->grid.x < limit ? d->grid.x : limit;
}

// The frames [first, last) of this call that do work, for a 1-D kernel
// whose threadgroups at or beyond `limit` do nothing.
struct FrameRange {
  uint64_t first, last;
  bool empty() const { return first >= last; }
};

static inline FrameRange frames_of(const qbt_call* c, uint64_t limit) {
  uint64_t end = active_x(c->dispatch, limit);
  uint64_t first = c->first < end ? c->first : end;
  uint64_t last = c->last < end ? c->last : end;
  return {first, last};
}

// Bump allocation in the worker's scratch, 64-byte aligned.
class Scratch {
 public:
  explicit Scratch(const qbt_call* c) : base_(static_cast<unsigned char*>(c->scratch)), cap_(c->scratch_len) {}
  template <class T>
  T* take(uint64_t count) {
    uint64_t bytes = (count * sizeof(T) + 63) & ~uint64_t{63};
    T* p = reinterpret_cast<T*>(base_ + used_);
    used_ += bytes;
    return p;
  }
  uint64_t left() const { return cap_ > used_ ? cap_ - used_ : 0; }

 private:
  unsigned char* base_;
  uint64_t cap_;
  uint64_t used_ = 0;
};

static inline uint64_t round64(uint64_t bytes) { return (bytes + 63) & ~uint64_t{63}; }

}  // namespace qbt::support
