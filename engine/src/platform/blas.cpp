#include "platform/blas.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace qbt::platform {
namespace {

// cblas_sgemm's enums, as cblas.h numbers them.
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                         int);
using SetThreadsFn = void (*)(int);

struct Blas {
  SgemmFn sgemm = nullptr;
  std::string error;
};

const Blas& blas() {
  static const Blas loaded = [] {
    Blas b;
    // Read by OpenBLAS when it loads: no thread pool of its own. Set only
    // when the user has not chosen; the call below holds it to one anyway.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    void* lib = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = ::dlerror();
      b.error = e ? e : "libopenblas.so.0 cannot be loaded";
      return b;
    }
    b.sgemm = reinterpret_cast<SgemmFn>(::dlsym(lib, "cblas_sgemm"));
    if (auto set_threads = reinterpret_cast<SetThreadsFn>(::dlsym(lib, "openblas_set_num_threads")))
      set_threads(1);
    if (!b.sgemm) b.error = "cblas_sgemm not found in libopenblas.so.0";
    return b;  // the library stays loaded for the rest of the run
  }();
  return loaded;
}

}  // namespace

bool blas_available(std::string* why) {
  const Blas& b = blas();
  if (!b.sgemm && why) *why = b.error;
  return b.sgemm != nullptr;
}

void sgemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  blas().sgemm(kRowMajor, kNoTrans, kTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

}  // namespace qbt::platform
