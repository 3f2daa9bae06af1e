/*
 * Creates devices and buffers, and runs host work on the device's worker pool. Buffers of one
 * device share the DeviceImpl's atomic byte counter. new_buffer and the no-copy path add each
 * buffer's requested length (not its rounded size), and BufferStorage's destructor subtracts it
 * when the last handle goes. allocate picks an anonymous mapping or the heap by rounded size.
 * No-copy buffers keep an owner alive and free nothing.
 */
#include "gpu/device.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "gpu/device_impl.hpp"

namespace qbt::gpu {

namespace detail {

// Memory with an owner is not freed here; releasing the owner member afterwards is what may free
// it.
BufferStorage::~BufferStorage() {
  if (allocated) allocated->fetch_sub(length);
  if (owner) return;
  if (mapped)
    munmap(data, mapped);
  else
    std::free(data);
}

}  // namespace detail

namespace {

// Returns the value of the first "model name" line with its leading blanks and tabs removed, so
// "model name : X" gives "X". Without such a line it returns the uname machine string.
std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        if (first != std::string::npos) return value.substr(first);
      }
    }
  }
  utsname u{};
  if (uname(&u) == 0) return u.machine;
  return "unknown processor";
}

// Counts the CPUs in this thread's affinity mask, so a process confined to some cores gets that
// many workers. Otherwise it uses hardware_concurrency, and it never returns 0.
unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Large buffers come straight from the kernel, zeroed and committed lazily;
// small ones from the heap.
constexpr size_t kMapThreshold = 1 << 20;

std::shared_ptr<detail::BufferStorage> allocate(size_t length, uint64_t max_length) {
  if (length > max_length) return nullptr;
  auto s = std::make_shared<detail::BufferStorage>();
  s->length = length;
  // Rounds up to a multiple of 64, as aligned_alloc needs for 64-byte alignment: 100 becomes 128.
  // A length near SIZE_MAX wraps below itself and is refused, and length 0 still gets 64 bytes.
  size_t rounded = (length + 63) & ~size_t{63};
  if (rounded < length) return nullptr;
  if (rounded == 0) rounded = 64;
  if (rounded >= kMapThreshold) {
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    s->data = p;
    s->mapped = rounded;
  } else {
    void* p = std::aligned_alloc(64, rounded);
    if (!p) return nullptr;
    std::memset(p, 0, rounded);
    s->data = p;
  }
  return s;
}

}  // namespace

void* Buffer::contents() const { return storage_ ? storage_->data : nullptr; }
size_t Buffer::length() const { return storage_ ? storage_->length : 0; }

std::optional<Device> Device::system_default() { return create(DeviceOptions{}); }

std::optional<Device> Device::create(const DeviceOptions& options) {
  unsigned threads = options.threads ? options.threads : available_cores();
  std::shared_ptr<detail::DeviceImpl> impl;
  try {
    impl = std::make_shared<detail::DeviceImpl>(processor_name(), options, threads);
  } catch (...) {
    return std::nullopt;
  }
  // If the pool is short of any worker's scratch mapping or helper thread, creation fails.
  if (!impl->pool.ok()) return std::nullopt;
  return Device(std::move(impl));
}

const std::string& Device::name() const { return impl_->name; }
uint64_t Device::max_threadgroup_memory() const { return impl_->options.max_threadgroup_memory; }
uint64_t Device::max_buffer_length() const { return impl_->options.max_buffer_length; }
unsigned Device::thread_count() const { return impl_->pool.threads(); }
uint64_t Device::current_allocated_size() const { return impl_->allocated->load(); }

std::optional<Buffer> Device::new_buffer(size_t length) const {
  std::shared_ptr<detail::BufferStorage> s;
  try {
    s = allocate(length, impl_->options.max_buffer_length);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!s) return std::nullopt;
  s->allocated = impl_->allocated;
  s->allocated->fetch_add(length);
  return Buffer(std::move(s));
}

std::optional<Buffer> Device::new_buffer_with_bytes(const void* bytes, size_t length) const {
  auto b = new_buffer(length);
  if (b && length) std::memcpy(b->contents(), bytes, length);
  return b;
}

std::optional<Buffer> Device::new_buffer_with_bytes_no_copy(const void* bytes, size_t length,
                                                            std::shared_ptr<const void> owner) const {
  // Refuses empty, null, ownerless, over-long or unaligned memory before anything is allocated, so
  // a rejected call adds nothing to the counter.
  if (length == 0 || !bytes || !owner || length > impl_->options.max_buffer_length ||
      reinterpret_cast<uintptr_t>(bytes) % 64 != 0)
    return std::nullopt;
  std::shared_ptr<detail::BufferStorage> s;
  try {
    s = std::make_shared<detail::BufferStorage>();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  s->data = const_cast<void*>(bytes);
  s->length = length;
  s->owner = std::move(owner);
  s->allocated = impl_->allocated;
  s->allocated->fetch_add(length);
  return Buffer(std::move(s));
}

namespace {

struct HostTasks {
  const std::function<void(size_t)>* task;
  size_t n;
  std::atomic<size_t> next{0};
};

// One threadgroup per worker; each takes tasks until none is left, so tasks
// of very different sizes still spread evenly.
void run_host_tasks(const qbt_call* call) {
  // Each call covers threadgroups [first, last). Every threadgroup drains the same shared counter,
  // so once it passes n the remaining groups do no work.
  auto* tasks = static_cast<HostTasks*>(call->dispatch->bindings[0].data);
  for (uint64_t g = call->first; g < call->last; ++g)
    for (size_t i = tasks->next.fetch_add(1); i < tasks->n; i = tasks->next.fetch_add(1)) (*tasks->task)(i);
}

const qbt_kernel kHostTasks = {"host_tasks", 0, 0, 0, 1, nullptr, run_host_tasks};

}  // namespace

void Device::parallel_for(size_t n, const std::function<void(size_t)>& task) const {
  if (n == 0) return;
  HostTasks tasks{&task, n};
  qbt_dispatch d{};
  d.bindings[0].data = &tasks;
  d.n_bindings = 1;
  // At most one threadgroup per worker. With 4 workers and n = 10, four groups each pull indices
  // from the shared counter until it reaches 10; with n = 2, there are two groups.
  const uint32_t groups = static_cast<uint32_t>(std::min<size_t>(n, impl_->pool.threads()));
  d.grid = {groups, 1, 1};
  d.threads = {1, 1, 1};
  // Holding the run lock keeps this from interleaving with a command buffer's dispatches. run
  // returns only after every threadgroup is done, so tasks on this stack outlives its use.
  std::lock_guard lock(impl_->pool.run_lock());
  impl_->pool.run(kHostTasks, d);
}

}  // namespace qbt::gpu
