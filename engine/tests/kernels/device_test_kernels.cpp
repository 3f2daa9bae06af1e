// Kernels that exercise the compute device itself: coverage of the grid,
// ordering of dispatches, parallel workers, limits. Embedded in the tests only.
#include <chrono>
#include <cstring>

#include "kernel_abi.h"

namespace {

struct FillParams {
  uint32_t n;
  float value;
};

// out[i] = value for i < n; threadgroup g covers elements [256 g, 256 g + 256).
int fill_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = static_cast<const FillParams*>(qbt_params(d, 1, sizeof(FillParams)));
  if (!p) {
    std::strncpy(why, "parameter record missing or short", cap);
    return 1;
  }
  uint64_t covered = qbt_mul(d->grid.x, 256);
  need[0] = qbt_mul(covered < p->n ? covered : p->n, 4);
  return 0;
}

void fill_entry(const qbt_call* c) {
  auto* p = static_cast<const FillParams*>(c->dispatch->bindings[1].data);
  auto* out = static_cast<float*>(c->dispatch->bindings[0].data);
  for (uint64_t id = c->first; id < c->last; ++id) {
    qbt_uint3 tg = qbt_threadgroup_id(c->dispatch, id);
    if (tg.y || tg.z) continue;
    for (uint64_t i = uint64_t{tg.x} * 256; i < uint64_t{tg.x} * 256 + 256 && i < p->n; ++i) out[i] = p->value;
  }
}

// out[linear id] += 1 for every threadgroup of a 3-D grid (u32 counters):
// every threadgroup runs exactly once, and dispatches run in order.
int count_extents(const qbt_dispatch* d, uint64_t* need, char*, uint32_t) {
  need[0] = qbt_mul(qbt_grid_size(d), 4);
  return 0;
}

void count_entry(const qbt_call* c) {
  auto* out = static_cast<uint32_t*>(c->dispatch->bindings[0].data);
  for (uint64_t id = c->first; id < c->last; ++id) out[id] += 1;
}

// out[2 + id] = worker + 1. Every threadgroup first counts itself in out[0]
// and waits (up to two seconds) until a second one has arrived: that can only
// happen when two workers run at the same time. Time-outs count in out[1].
int rendezvous_extents(const qbt_dispatch* d, uint64_t* need, char*, uint32_t) {
  need[0] = qbt_mul(qbt_add(qbt_grid_size(d), 2), 4);
  return 0;
}

void rendezvous_entry(const qbt_call* c) {
  auto* out = static_cast<uint32_t*>(c->dispatch->bindings[0].data);
  for (uint64_t id = c->first; id < c->last; ++id) {
    __atomic_add_fetch(&out[0], 1, __ATOMIC_SEQ_CST);
    auto start = std::chrono::steady_clock::now();
    while (__atomic_load_n(&out[0], __ATOMIC_SEQ_CST) < 2) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {  // generous: a loaded machine may not run a second worker for a while
        __atomic_add_fetch(&out[1], 1, __ATOMIC_SEQ_CST);
        break;
      }
    }
    out[2 + id] = c->worker + 1;
  }
}

// Scratch is the worker's own: fill it, read it back, report mismatches.
void scratch_entry(const qbt_call* c) {
  auto* out = static_cast<uint32_t*>(c->dispatch->bindings[0].data);
  auto* s = static_cast<uint32_t*>(c->scratch);
  for (uint64_t id = c->first; id < c->last; ++id) {
    for (uint32_t i = 0; i < 1024; ++i) s[i] = static_cast<uint32_t>(id) * 1024 + i;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < 1024; ++i) bad += s[i] != static_cast<uint32_t>(id) * 1024 + i;
    out[id] = bad;
  }
}

int never_runs_extents(const qbt_dispatch*, uint64_t*, char*, uint32_t) { return 0; }
void never_runs_entry(const qbt_call*) {}

const qbt_kernel kernels[] = {
    {"fill_f32", 256, 0, 0, 1, fill_extents, fill_entry},
    {"count_threadgroups", 0, 0, 0, 1, count_extents, count_entry},
    {"rendezvous", 32, 0, 0, 1, rendezvous_extents, rendezvous_entry},
    {"scratch_private", 64, 4096, 0, 1, count_extents, scratch_entry},
    {"needs_40992_bytes", 256, 40992, 0, 1, never_runs_extents, never_runs_entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
