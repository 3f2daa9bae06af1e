/* The contract between the compute device (engine/src/gpu) and a kernel
 * library. A library is a shared object built from one engine/shaders/<name>.cpp;
 * it includes only this header (and the support folder) and exports one
 * symbol, QBT_KERNEL_LIBRARY_SYMBOL, of type qbt_kernel_library. Plain C so
 * the layout is the same on both sides of the dlopen boundary; a library never
 * calls back into the engine.
 *
 * A kernel is written as "what threadgroups [first, last) produce": the device
 * splits a dispatch's grid into ranges and runs them on its worker threads.
 * Before any range runs, the kernel's extent function says how many bytes it
 * will touch through each binding; a dispatch whose bound ranges are shorter
 * never runs. */
#ifndef QBT_KERNEL_ABI_H
#define QBT_KERNEL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QBT_KERNEL_ABI_VERSION 1u
#define QBT_MAX_BINDINGS 31u
#define QBT_KERNEL_LIBRARY_SYMBOL "qbt_kernels"

typedef struct qbt_uint3 {
  uint32_t x, y, z;
} qbt_uint3;

/* One bound buffer range (buffer contents + offset, up to the buffer's end) or
 * the bytes copied by set_bytes. Unbound slots have data == NULL, length 0. */
typedef struct qbt_binding {
  void* data;
  uint64_t length;
} qbt_binding;

typedef struct qbt_dispatch {
  qbt_binding bindings[QBT_MAX_BINDINGS];
  uint32_t n_bindings; /* highest bound index + 1 */
  qbt_uint3 grid;      /* threadgroups per grid */
  qbt_uint3 threads;   /* threads per threadgroup */
} qbt_dispatch;

/* One piece of a dispatch: threadgroups with linear ids [first, last), where
 * id = x + grid.x * (y + grid.y * z). scratch is the worker's own memory
 * (threadgroup memory and any working space), at least the kernel's declared
 * threadgroup_memory and scratch_bytes, 64-byte aligned, contents undefined. */
typedef struct qbt_call {
  const qbt_dispatch* dispatch;
  uint64_t first;
  uint64_t last;
  void* scratch;
  uint64_t scratch_len;
  uint32_t worker;
} qbt_call;

/* Fills need[i] (n_bindings entries, zeroed by the device) with the bytes the
 * dispatch will read or write through binding i, and returns 0. Returns
 * nonzero with a message in why when the dispatch is outside the kernel's
 * limits (a parameter record too short, a width the kernel cannot handle).
 * It must only read the parameter bytes, never a buffer's contents. */
typedef int (*qbt_extent_fn)(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t why_cap);

typedef void (*qbt_entry_fn)(const qbt_call* call);

typedef struct qbt_kernel {
  const char* name;
  uint32_t threads_per_threadgroup; /* the size dispatches must use; 0 = any */
  uint32_t threadgroup_memory;      /* static threadgroup memory, held to the device limit */
  uint64_t scratch_bytes;           /* per-worker working memory the CPU code needs */
  uint32_t grain;                   /* threadgroups a range should hold at least (0 = any) */
  qbt_extent_fn extents;
  qbt_entry_fn entry;
} qbt_kernel;

typedef struct qbt_kernel_library {
  uint32_t abi_version;
  uint32_t n_kernels;
  const qbt_kernel* kernels;
} qbt_kernel_library;

/* ---- helpers for kernel code ---------------------------------------------- */

/* Saturating products and sums, so an extent computed from hostile parameters
 * cannot wrap around to a small number. */
static inline uint64_t qbt_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
static inline uint64_t qbt_mul3(uint64_t a, uint64_t b, uint64_t c) { return qbt_mul(qbt_mul(a, b), c); }
static inline uint64_t qbt_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

static inline uint64_t qbt_grid_size(const qbt_dispatch* d) {
  return qbt_mul3(d->grid.x, d->grid.y, d->grid.z);
}

static inline qbt_uint3 qbt_threadgroup_id(const qbt_dispatch* d, uint64_t linear) {
  qbt_uint3 id;
  id.x = (uint32_t)(linear % d->grid.x);
  linear /= d->grid.x;
  id.y = (uint32_t)(linear % d->grid.y);
  id.z = (uint32_t)(linear / d->grid.y);
  return id;
}

/* The parameter record at binding index `index`, or NULL when fewer bytes
 * than the record's size are bound there. */
static inline const void* qbt_params(const qbt_dispatch* d, uint32_t index, uint64_t size) {
  if (index >= d->n_bindings || d->bindings[index].data == NULL || d->bindings[index].length < size) return NULL;
  return d->bindings[index].data;
}

#ifdef __cplusplus
}
/* Exports a library's table: QBT_EXPORT_KERNELS(kernels) after
 * `const qbt_kernel kernels[] = {...};`. */
#define QBT_EXPORT_KERNELS(array)                                                            \
  extern "C" __attribute__((visibility("default"))) const qbt_kernel_library qbt_kernels = { \
      QBT_KERNEL_ABI_VERSION, sizeof(array) / sizeof((array)[0]), (array)}
#endif

#endif /* QBT_KERNEL_ABI_H */
