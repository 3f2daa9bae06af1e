#pragma once
// OpenBLAS, for the CPU decoder's cross-attention projection, loaded on its
// first use instead of with the program. Linked, OpenBLAS starts a thread per
// core before main runs, and those threads spin in sched_yield although
// nothing calls them: most of the engine's system time at start-up, on every
// start. Loaded here, it is told first to keep to the calling thread (the
// decoder spreads its products over a pool of its own), so it starts none.
#include <string>

namespace qbt::platform {

// Loads OpenBLAS once; later calls return the first answer. The error names
// what failed.
bool blas_available(std::string* why = nullptr);

// C = A · Bᵀ for row-major A (m x k), B (n x k) and C (m x n), on the calling
// thread. Only after blas_available() said yes.
void sgemm_nt(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

}  // namespace qbt::platform
