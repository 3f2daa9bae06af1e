// Preloaded into programs under test (LD_PRELOAD): the first open of the
// path in QBT_GATE_PATH waits until the FIFO in QBT_GATE reaches its end,
// that is until the test closes its end. Programs that have opened the gate
// (seen in /proc/PID/fd) all go on at the same moment, right at that open:
// the way to start several at once at a point past their own start-up.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char*, int, ...);

bool passed = false;

void wait_at_gate(OpenFn real_open, const char* path) {
  const char* gated = std::getenv("QBT_GATE_PATH");
  const char* gate = std::getenv("QBT_GATE");
  if (passed || !gated || !gate || !path || std::strcmp(path, gated) != 0) return;
  passed = true;
  const int saved = errno;
  const int fd = real_open(gate, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char c;
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }
  errno = saved;
}

int gated_open(OpenFn real, const char* path, int flags, mode_t mode) {
  wait_at_gate(real, path);
  return real(path, flags, mode);
}

OpenFn next(const char* symbol) { return reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, symbol)); }

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// open and open64 alike: the mode argument is there only with O_CREAT or
// O_TMPFILE.
#define QBT_GATED_OPEN(name)                                                     \
  extern "C" int name(const char* path, int flags, ...) {                       \
    va_list args;                                                                \
    va_start(args, flags);                                                       \
    const mode_t mode = mode_argument(flags, args);                              \
    va_end(args);                                                                \
    static const OpenFn real = next(#name);                                      \
    return gated_open(real, path, flags, mode);                                  \
  }

QBT_GATED_OPEN(open)
QBT_GATED_OPEN(open64)
