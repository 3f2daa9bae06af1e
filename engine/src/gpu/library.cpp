/*
 * Loads kernel libraries from memory and hands out their kernels. new_library_with_data checks the
 * ELF header, writes the bytes to a memfd and opens it with dlopen through its /proc/self/fd path,
 * then checks the exported kernel table. The LibraryImpl owns the descriptor and the handle.
 * Functions and pipeline states point into that table and share the LibraryImpl, so the library
 * stays loaded while any of them lives. A pipeline state is made only once the kernel's memory
 * needs fit the device.
 */
#include "gpu/library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gpu/device.hpp"
#include "gpu/device_impl.hpp"

namespace qbt::gpu {

namespace detail {

LibraryImpl::~LibraryImpl() {
  if (handle) {
    dlclose(handle);
    // The loader knows the library by "/proc/self/fd/N". If it is still
    // loaded (a library marked not to unload), keeping the descriptor open
    // keeps N from naming a later library, which the loader would otherwise
    // take for this one.
    std::string path = fmt::format("/proc/self/fd/{}", fd);
    if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      return;
    }
  }
  // This is reached when no handle was opened, or when the library is gone after dlclose. Returns
  // taken before dlopen succeeds close the memfd this way.
  if (fd >= 0) close(fd);
}

}  // namespace detail

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
constexpr uint16_t kMachine = EM_NONE;
#endif

// Checks only the header: 64-bit class, shared-object type and this build's machine. Anything
// deeper is left to dlopen.
std::optional<std::string> check_elf(std::span<const std::byte> bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr)) return "data is too short to be a kernel library";
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return "data is not a kernel library";
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_type != ET_DYN || h.e_machine != kMachine)
    return "kernel library is not built for this processor";
  return std::nullopt;
}

// write may take fewer bytes than asked, so this loops until all are written and retries calls
// interrupted by a signal.
bool write_all(int fd, std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> check_table(const qbt_kernel_library* t) {
  if (t->abi_version != QBT_KERNEL_ABI_VERSION)
    return fmt::format("kernel library has interface version {}, expected {}", t->abi_version,
                       QBT_KERNEL_ABI_VERSION);
  // A kernel count with no array, or any entry missing its name, entry point or extents, is
  // rejected before any lookup dereferences them.
  if (t->n_kernels && !t->kernels) return "kernel library has no kernel table";
  for (uint32_t i = 0; i < t->n_kernels; ++i) {
    const qbt_kernel& k = t->kernels[i];
    if (!k.name || !k.entry || !k.extents) return fmt::format("kernel {} of the library is incomplete", i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Library, std::string> Device::new_library_with_data(std::span<const std::byte> bytes) const {
  if (auto bad = check_elf(bytes)) return std::unexpected(*bad);
  auto impl = std::make_shared<detail::LibraryImpl>();
  impl->fd = memfd_create("qbt-kernels", MFD_CLOEXEC);
  if (impl->fd < 0) return std::unexpected(fmt::format("memfd_create failed: {}", std::strerror(errno)));
  if (!write_all(impl->fd, bytes)) return std::unexpected(fmt::format("write failed: {}", std::strerror(errno)));
  std::string path = fmt::format("/proc/self/fd/{}", impl->fd);
  // RTLD_NOW resolves every symbol now, so a missing one fails here instead of at a dispatch.
  // RTLD_LOCAL keeps this library's symbols out of the lookups of libraries loaded later.
  impl->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!impl->handle) {
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : "dlopen failed"));
  }
  auto* table = static_cast<const qbt_kernel_library*>(dlsym(impl->handle, QBT_KERNEL_LIBRARY_SYMBOL));
  if (!table) return std::unexpected(std::string("data is a shared object without a kernel table"));
  if (auto bad = check_table(table)) return std::unexpected(*bad);
  impl->table = table;
  return Library(std::move(impl));
}

// Searches the table in order, so with duplicate names the first wins. The Function keeps impl_,
// and with it the loaded library its kernel pointer points into.
std::optional<Function> Library::new_function(std::string_view name) const {
  for (uint32_t i = 0; i < impl_->table->n_kernels; ++i)
    if (name == impl_->table->kernels[i].name) return Function(impl_, &impl_->table->kernels[i]);
  return std::nullopt;
}

std::vector<std::string> Library::function_names() const {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < impl_->table->n_kernels; ++i) names.emplace_back(impl_->table->kernels[i].name);
  return names;
}

std::string_view Function::name() const { return kernel_->name; }

std::string_view ComputePipelineState::name() const { return kernel_->name; }
uint32_t ComputePipelineState::threads_per_threadgroup() const { return kernel_->threads_per_threadgroup; }
uint32_t ComputePipelineState::static_threadgroup_memory_length() const { return kernel_->threadgroup_memory; }

std::expected<ComputePipelineState, std::string> Device::new_compute_pipeline_state(const Function& f) const {
  const qbt_kernel& k = f.kernel();
  if (k.threadgroup_memory > impl_->options.max_threadgroup_memory)
    return std::unexpected(fmt::format(
        "Threadgroup memory size ({}) exceeds the maximum threadgroup memory allowed ({})", k.threadgroup_memory,
        impl_->options.max_threadgroup_memory));
  // Each worker's scratch must hold the larger of the kernel's scratch and threadgroup needs. A
  // kernel declaring 40000 scratch bytes and 16384 threadgroup bytes needs 40000, which fits the
  // default 32 MiB.
  uint64_t working = k.scratch_bytes > k.threadgroup_memory ? k.scratch_bytes : k.threadgroup_memory;
  if (working > impl_->pool.scratch_bytes())
    return std::unexpected(fmt::format("Kernel needs {} bytes of working memory per worker, the device has {}",
                                       working, impl_->pool.scratch_bytes()));
  return ComputePipelineState(f.library_, &k);
}

std::expected<Library, std::string> load_metallib(const Device& device, std::span<const std::byte> bytes,
                                                  std::string_view name) {
  auto lib = device.new_library_with_data(bytes);
  if (!lib) return std::unexpected(fmt::format("Failed to load kernel library '{}': {}", name, lib.error()));
  return lib;
}

}  // namespace qbt::gpu
