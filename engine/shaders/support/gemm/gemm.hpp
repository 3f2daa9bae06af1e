#pragma once
// The CPU side of the tiled GEMM family: C = A · Bᵀ over f16 operands with f32
// accumulation and the shared epilogue (bias, clamped tanh GELU, residual that
// may alias C, f16 store). A kernel hands a range of output tiles to run();
// one instruction-set tier does all of them.
#include <cstddef>
#include <cstdint>

#include "support/isa.hpp"

namespace qbt::shaders::gemm {

// How the Bᵀ operand is stored.
enum class BKind : uint8_t {
  F16,  // f16 [N][ldb]
  Q4,   // 4-bit codes [N][K/2] with f16 scales [N][K/32]
};

struct Problem {
  const uint16_t* a = nullptr;  // f16 [M][lda]
  const void* b = nullptr;      // see BKind
  uint16_t* c = nullptr;        // f16 [M][ldc]
  const uint16_t* bias = nullptr;      // f16 [N], read only when apply_bias
  const uint16_t* residual = nullptr;  // f16 [M][ldc], may be c itself
  const uint16_t* b_scales = nullptr;  // Q4 only
  // When set, A's rows are layer-normalised (one pass, over K) and rounded to
  // f16 before the product: the fused layer-norm member.
  const uint16_t* ln_scale = nullptr;  // f16 [K]
  const uint16_t* ln_bias = nullptr;   // f16 [K]
  uint32_t M = 0, N = 0, K = 0;
  uint32_t lda = 0, ldb = 0, ldc = 0;
  bool apply_gelu = false, apply_bias = false, apply_residual = false;
  BKind b_kind = BKind::F16;
};

// Output tile geometry of a member and its threadgroup grid (x fastest).
struct Tiles {
  uint32_t height = 64, width = 64;
  uint32_t grid_x = 0, grid_y = 0;
};

// Per-worker working memory a range of tiles needs at most; run() adapts its
// blocking to what it is given, but never needs more than this.
constexpr size_t kScratchBytes = size_t{12} << 20;

using Tier = support::Isa;

// Computes every output tile with linear id in [first, last) (id = x + grid_x·y).
// Each tile's values are exactly those of the tile computed alone.
void run(Tier tier, const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch,
         size_t scratch_len);

// The tier entry points (one translation unit each, built with its flags).
void run_portable(const Problem&, const Tiles&, uint64_t, uint64_t, void*, size_t);
void run_avx2(const Problem&, const Tiles&, uint64_t, uint64_t, void*, size_t);
void run_avx512(const Problem&, const Tiles&, uint64_t, uint64_t, void*, size_t);

}  // namespace qbt::shaders::gemm
