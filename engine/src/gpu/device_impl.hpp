#pragma once
// What the handles of gpu/ share behind their pointers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu/device.hpp"
#include "gpu/worker_pool.hpp"
#include "kernel_abi.h"

namespace qbt::gpu::detail {

struct BufferStorage {
  void* data = nullptr;
  size_t length = 0;
  size_t mapped = 0;  // nonzero when data is an anonymous mapping of this size
  std::shared_ptr<const void> owner;  // set when the memory is someone else's
  std::shared_ptr<std::atomic<uint64_t>> allocated;  // the device's count of live bytes
  ~BufferStorage();
};

struct DeviceImpl {
  std::string name;
  DeviceOptions options;
  std::shared_ptr<std::atomic<uint64_t>> allocated = std::make_shared<std::atomic<uint64_t>>(0);
  WorkerPool pool;
  DeviceImpl(std::string n, const DeviceOptions& o, unsigned threads)
      : name(std::move(n)), options(o), pool(threads, o.scratch_bytes) {}
};

struct LibraryImpl {
  int fd = -1;
  void* handle = nullptr;
  const qbt_kernel_library* table = nullptr;
  ~LibraryImpl();
};

}  // namespace qbt::gpu::detail
