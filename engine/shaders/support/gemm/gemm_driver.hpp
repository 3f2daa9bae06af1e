#pragma once
// The blocking shared by every tier, included once by each tier's translation
// unit (internal linkage, compiled with that tier's flags). A tier supplies
// `Traits`, its one register tile and the packing around it:
//   static constexpr uint32_t MR, NR;              register tile (rows, columns)
//   static void micro(uint32_t rows, uint32_t cols, size_t kc, const float* a, const float* b,
//                     float* c, size_t ldc, bool add);
//       c[r][j] = (add ? c[r][j] : 0) + Σ_k a[k][r]·b[k][j] for r < rows, j < cols (a panel
//       stride MR, b panel stride NR), each element one multiply-add chain that starts from
//       c, so a product taken in K slices equals the product taken whole
//   static void pack_f16(const uint16_t* src, size_t ld, uint32_t rows, uint32_t width,
//                        uint32_t k0, uint32_t kc, float* dst);
//       rows (≤ width, lanes past them 0) of f16 src, columns k0..k0+kc, as f32 [kc][width]
//   static void pack_f32(const float* src, uint64_t rs, uint64_t cs, uint32_t rows, uint32_t kc,
//                        float* dst);
//       A(r, k) = src[r·rs + k·cs] for r < rows (lanes up to MR 0), as f32 [kc][MR]
//   static void widen(const uint16_t* src, float* dst, uint32_t cols);
//   static void widen(const float* src, float* dst, uint32_t cols);
//       one row of a row-major B, NR lanes of dst, lanes past cols 0
//   static void h2f(const uint16_t* src, float* dst, uint32_t n);
//   static void f2h(const float* src, uint16_t* dst, uint32_t n);
//
// Two drivers use them. run_tiles() serves the tiled library, C = A · Bᵀ over
// f16 operands with its epilogue. Work order inside a range: tiles are
// visited column by column within bands of kBand tile rows, so a packed Bᵀ
// panel serves the band's rows below it, and the packed A of the band's rows
// is kept while the range stays in the band (with K too large for that, K is
// split and each tile packs its own). dense() serves the per-frame kernels'
// products of f32 rows with row-major weights (support/gemm.hpp).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/gemm.hpp"
#include "support/gemm/gemm.hpp"
#include "support/gemm/numerics.hpp"

namespace qbt::shaders::gemm {
namespace {

inline size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }

// f.template operator()<rows>() for rows in 1 .. MR: a tier's register tile is
// instantiated for every row count, so partial row blocks keep their
// accumulators in registers too.
template <uint32_t MR, class F>
inline void with_rows(uint32_t rows, F&& f) {
  [&]<uint32_t... R>(std::integer_sequence<uint32_t, R...>) {
    (void)((rows == R + 1 && (f.template operator()<R + 1>(), true)) || ...);
  }(std::make_integer_sequence<uint32_t, MR>{});
}

constexpr uint32_t kBand = 4;  // tile rows per band of the traversal

template <class T>
struct Driver {
  const Problem& p;
  const Tiles& t;
  uint32_t th_pad;   // tile height rounded to MR
  uint32_t tw_pad;   // tile width rounded to NR
  uint32_t kc_max;   // K chunk
  bool cache;        // A of a whole band and one Bᵀ panel fit at full K
  float* a_pack;     // [kBand tile rows][th_pad / MR panels][kc][MR]
  float* b_pack;     // [tw_pad / NR panels][kc][NR]
  float* stage;      // [height][tw_pad]
  float* row_tmp;    // epilogue rows: bias and residual, 2 × tw_pad

  size_t a_tile_floats(uint32_t kc) const { return size_t(th_pad) * kc; }

  // Rows [m0, m0 + rows) of A, columns [k0, k0 + kc), as MR-row panels.
  void pack_a(uint32_t m0, uint32_t rows, uint32_t k0, uint32_t kc, float* dst) {
    for (uint32_t r = 0; r < rows; r += T::MR) {
      const uint32_t n = std::min<uint32_t>(T::MR, rows - r);
      float* panel = dst + size_t(r) * kc;
      if (p.ln_scale == nullptr) {
        T::pack_f16(p.a + size_t(m0 + r) * p.lda, p.lda, n, T::MR, k0, kc, panel);
      } else {
        pack_a_layernorm(m0 + r, n, k0, kc, panel);
      }
    }
  }

  // The fused member normalises each row in one pass over its K columns and
  // rounds the result to f16, as its threadgroup memory would. Only the
  // benchmark experiments use it, so plain scalar code does.
  void pack_a_layernorm(uint32_t m0, uint32_t rows, uint32_t k0, uint32_t kc, float* panel) {
    for (uint32_t r = 0; r < rows; ++r) {
      const uint16_t* x = p.a + size_t(m0 + r) * p.lda;
      float sum = 0.0f, sq = 0.0f;
      for (uint32_t k = 0; k < p.K; ++k) {
        const float v = f16_to_f32(x[k]);
        sum += v;
        sq += v * v;
      }
      const float mean = sum / float(p.K);
      const float inv = 1.0f / std::sqrt(sq / float(p.K) + 1e-5f - mean * mean);
      for (uint32_t k = 0; k < kc; ++k) {
        const uint32_t kk = k0 + k;
        const float v = ((f16_to_f32(x[kk]) - mean) * inv) * f16_to_f32(p.ln_scale[kk]) +
                        f16_to_f32(p.ln_bias[kk]);
        panel[size_t(k) * T::MR + r] = support::round_f16(v);
      }
    }
    for (uint32_t r = rows; r < T::MR; ++r)
      for (uint32_t k = 0; k < kc; ++k) panel[size_t(k) * T::MR + r] = 0.0f;
  }

  // Columns [n0, n0 + cols) of the output: rows of Bᵀ as NR-column panels.
  void pack_b(uint32_t n0, uint32_t cols, uint32_t k0, uint32_t kc) {
    for (uint32_t j = 0; j < tw_pad; j += T::NR) {
      float* panel = b_pack + size_t(j) * kc;
      const uint32_t n = j < cols ? std::min<uint32_t>(T::NR, cols - j) : 0;
      if (p.b_kind == BKind::F16) {
        const auto* b = static_cast<const uint16_t*>(p.b);
        T::pack_f16(b + size_t(n0 + j) * p.ldb, p.ldb, n, T::NR, k0, kc, panel);
      } else {
        pack_b_q4(n0 + j, n, k0, kc, panel);
      }
    }
  }

  // Dequantised while staged: ((code − 8) × scale) in f32, stored as f16.
  void pack_b_q4(uint32_t n0, uint32_t cols, uint32_t k0, uint32_t kc, float* panel) {
    const auto* codes = static_cast<const uint8_t*>(p.b);
    const size_t row_bytes = p.K / 2, groups = p.K / 32;
    for (uint32_t k = 0; k < kc; ++k) {
      float* out = panel + size_t(k) * T::NR;
      const uint32_t kk = k0 + k;
      for (uint32_t j = 0; j < T::NR; ++j) {
        float v = 0.0f;
        if (j < cols) {
          const size_t n = n0 + j;
          const uint8_t byte = codes[n * row_bytes + kk / 2];
          const int code = (kk & 1u) ? (byte >> 4) : (byte & 0xf);
          const float scale = f16_to_f32(p.b_scales[n * groups + kk / 32]);
          v = support::round_f16(float(code - 8) * scale);
        }
        out[j] = v;
      }
    }
  }

  void epilogue(uint32_t m0, uint32_t rows, uint32_t n0, uint32_t cols) {
    float* bias = row_tmp;
    float* res = row_tmp + tw_pad;
    if (p.apply_bias) T::h2f(p.bias + n0, bias, cols);
    for (uint32_t r = 0; r < rows; ++r) {
      float* v = stage + size_t(r) * tw_pad;
      if (p.apply_bias)
        for (uint32_t j = 0; j < cols; ++j) v[j] += bias[j];
      if (p.apply_gelu)
        for (uint32_t j = 0; j < cols; ++j) v[j] = gelu_tanh_clamped(v[j]);
      uint16_t* out = p.c + size_t(m0 + r) * p.ldc + n0;
      if (p.apply_residual) {
        // Read before the write below: the residual may be C itself.
        T::h2f(p.residual + size_t(m0 + r) * p.ldc + n0, res, cols);
        for (uint32_t j = 0; j < cols; ++j) v[j] += res[j];
      }
      T::f2h(v, out, cols);
    }
  }

  // One tile's product into `stage`, over K chunks; packed A comes from `a_rows`
  // when the whole K is one chunk (already packed), else it is packed here.
  void tile(uint32_t x, uint32_t y, const float* a_rows, bool b_ready) {
    const uint32_t m0 = y * t.height, rows = std::min(t.height, p.M - m0);
    const uint32_t n0 = x * t.width, cols = std::min(t.width, p.N - n0);
    bool first = true;
    for (uint32_t k0 = 0; k0 < p.K; k0 += kc_max) {
      const uint32_t kc = std::min(kc_max, p.K - k0);
      if (!b_ready) pack_b(n0, cols, k0, kc);
      const float* a = a_rows;
      if (a == nullptr) {
        pack_a(m0, rows, k0, kc, a_pack);
        a = a_pack;
      }
      for (uint32_t r = 0; r < rows; r += T::MR) {
        const uint32_t mr = std::min<uint32_t>(T::MR, rows - r);
        for (uint32_t j = 0; j < cols; j += T::NR)
          T::micro(mr, T::NR, kc, a + size_t(r) * kc, b_pack + size_t(j) * kc, stage + size_t(r) * tw_pad + j,
                   tw_pad, !first);
      }
      first = false;
    }
    if (first)  // K = 0: the accumulators stay 0 and the epilogue still runs
      for (uint32_t r = 0; r < rows; ++r) std::fill_n(stage + size_t(r) * tw_pad, tw_pad, 0.0f);
    epilogue(m0, rows, n0, cols);
  }

  // Which tile a call's linear id stands for. Threadgroups are independent,
  // so the order in which ids name tiles is this device's own choice: ids
  // run down bands of kBand tile rows column by column, so that the
  // contiguous id range of one call touches few columns and few rows, and
  // their packed operands serve many tiles.
  struct Segment {
    uint32_t x, y0, y1;  // tiles (x, y0 .. y1 - 1)
    uint32_t band;       // the band's first tile row
  };
  Segment segment_at(uint64_t id, uint64_t last) const {
    const uint64_t gx = t.grid_x, gy = t.grid_y;
    const uint64_t band = id / (kBand * gx);
    const uint64_t rows = std::min<uint64_t>(kBand, gy - band * kBand);
    const uint64_t local = id - band * kBand * gx;
    const uint64_t x = local / rows, r = local % rows;
    const uint64_t n = std::min<uint64_t>(rows - r, last - id);
    return {uint32_t(x), uint32_t(band * kBand + r), uint32_t(band * kBand + r + n), uint32_t(band * kBand)};
  }

  void run(uint64_t first, uint64_t last) {
    uint64_t packed_band = UINT64_MAX;
    uint32_t packed_rows = 0;  // bit y - band: that tile row's A is packed
    for (uint64_t id = first; id < last;) {
      const Segment sg = segment_at(id, last);
      id += sg.y1 - sg.y0;
      if (uint64_t(sg.x) * t.width >= p.N) continue;
      if (sg.band != packed_band) packed_band = sg.band, packed_rows = 0;
      const uint32_t n0 = sg.x * t.width;
      bool b_ready = false;
      for (uint32_t y = sg.y0; y < sg.y1; ++y) {
        if (uint64_t(y) * t.height >= p.M) break;  // rows past M have nothing to do
        const uint32_t m0 = y * t.height;
        const float* a = nullptr;
        if (cache) {
          float* slot = a_pack + size_t(y - sg.band) * a_tile_floats(p.K);
          if (!(packed_rows >> (y - sg.band) & 1u)) {
            pack_a(m0, std::min(t.height, p.M - m0), 0, p.K, slot);
            packed_rows |= 1u << (y - sg.band);
          }
          a = slot;
          if (!b_ready && p.K > 0) pack_b(n0, std::min(t.width, p.N - n0), 0, p.K);
          b_ready = true;
        }
        tile(sg.x, y, a, b_ready);
      }
    }
  }
};

template <class T>
void run_tiles(const Problem& p, const Tiles& t, uint64_t first, uint64_t last, void* scratch, size_t len) {
  if (first >= last || t.grid_x == 0 || t.grid_y == 0 || p.M == 0 || p.N == 0) return;
  Driver<T> d{p, t};
  d.th_pad = uint32_t(round_up(t.height, T::MR));
  d.tw_pad = uint32_t(round_up(t.width, T::NR));
  // Scratch: staging and row buffers first, then packed Bᵀ and A.
  const size_t tmp_floats = 2 * size_t(d.tw_pad);
  const size_t fixed = (size_t(t.height) * d.tw_pad + tmp_floats) * sizeof(float) + 256;
  const size_t avail = len > fixed ? (len - fixed) / sizeof(float) : 0;
  // Full K when a band's A and one Bᵀ panel fit, else K chunks of one tile.
  const size_t per_k = size_t(kBand) * d.th_pad + d.tw_pad;
  if (avail < per_k * 16) return;  // the device always gives the declared scratch
  size_t kc = std::max<size_t>(p.K, 1);
  d.cache = per_k * kc <= avail;
  if (!d.cache) kc = std::min<size_t>(kc, avail / (size_t(d.th_pad) + d.tw_pad) / 16 * 16);
  d.kc_max = uint32_t(kc);
  auto* base = static_cast<float*>(scratch);
  d.stage = base;
  d.row_tmp = d.stage + size_t(t.height) * d.tw_pad;
  d.b_pack = reinterpret_cast<float*>(round_up(reinterpret_cast<uintptr_t>(d.row_tmp + tmp_floats), 64));
  d.a_pack = d.b_pack + size_t(d.tw_pad) * kc;
  d.run(first, last);
}

// C[i][j] = (acc ? C[i][j] : 0) + Σ_p A(i, p)·b[p][j] with A(i, p) = a[i·rs + p·cs]
// in f32 and b row-major (f16 or f32): A packed per kGemmDepth-deep slice into
// MR-row panels, B widened once per slice into an NR-column panel that stays
// in the first-level cache while every A panel streams past. The slices
// continue each element's chain, so every value is independent of how the
// rows are blocked and of the slicing.
template <class T, class B>
void dense(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const B* b, uint64_t ldb, float* c,
           uint64_t ldc, bool acc, float* work) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    if (!acc)
      for (int i = 0; i < m; ++i) std::memset(c + i * ldc, 0, sizeof(float) * n);
    return;
  }
  constexpr int kMr = int(T::MR), kNr = int(T::NR), kKc = support::kGemmDepth;
  static_assert(kMr <= support::kGemmMaxRows && kNr <= support::kGemmMaxCols);
  const int blocks = (m + kMr - 1) / kMr;
  float* apack = reinterpret_cast<float*>(round_up(reinterpret_cast<uintptr_t>(work), 64));
  float* bpack = apack + size_t(blocks) * kMr * kKc;
  for (int k0 = 0; k0 < k; k0 += kKc) {
    const int kc = std::min(kKc, k - k0);
    for (int blk = 0; blk < blocks; ++blk) {
      const int i0 = blk * kMr;
      T::pack_f32(a + i0 * rs + uint64_t(k0) * cs, rs, cs, uint32_t(std::min(kMr, m - i0)), uint32_t(kc),
                  apack + size_t(blk) * kMr * kKc);
    }
    for (int n0 = 0; n0 < n; n0 += kNr) {
      const int nr = std::min(kNr, n - n0);
      const B* bsrc = b + uint64_t(k0) * ldb + n0;
      for (int p = 0; p < kc; ++p) T::widen(bsrc + p * ldb, bpack + p * kNr, uint32_t(nr));
      for (int blk = 0; blk < blocks; ++blk) {
        const int i0 = blk * kMr;
        T::micro(uint32_t(std::min(kMr, m - i0)), uint32_t(nr), size_t(kc), apack + size_t(blk) * kMr * kKc, bpack,
                 c + i0 * ldc + n0, ldc, acc || k0 > 0);
      }
    }
  }
}

// A(r, k) = src[r·rs + k·cs] as [kc][MR], element by element; a full panel
// without the zero lanes' test, which would cost as much as the copy.
template <uint32_t MR>
void pack_f32_strided(const float* src, uint64_t rs, uint64_t cs, uint32_t rows, uint32_t kc, float* dst) {
  if (rows == MR) {
    for (uint32_t p = 0; p < kc; ++p)
      for (uint32_t i = 0; i < MR; ++i) dst[p * MR + i] = src[i * rs + p * cs];
    return;
  }
  for (uint32_t p = 0; p < kc; ++p)
    for (uint32_t i = 0; i < MR; ++i) dst[p * MR + i] = i < rows ? src[i * rs + p * cs] : 0.0f;
}

}  // namespace
}  // namespace qbt::shaders::gemm

// A tier's per-frame products (declared in support/tiers.hpp), defined in the
// tier's own translation unit by its dense driver.
#define QBT_GEMM_DENSE_ENTRIES(tier, Traits)                                                                      \
  namespace qbt::support::tier {                                                                                  \
  void gemm_f32a_f16b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const uint16_t* b,           \
                      uint64_t ldb, float* c, uint64_t ldc, bool acc, float* work) {                             \
    shaders::gemm::dense<shaders::gemm::Traits>(m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);                  \
  }                                                                                                               \
  void gemm_f32a_f32b(int m, int n, int k, const float* a, uint64_t rs, uint64_t cs, const float* b, uint64_t ldb, \
                      float* c, uint64_t ldc, bool acc, float* work) {                                           \
    shaders::gemm::dense<shaders::gemm::Traits>(m, n, k, a, rs, cs, b, ldb, c, ldc, acc, work);                  \
  }                                                                                                               \
  }
