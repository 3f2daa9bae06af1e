#pragma once
// The online-softmax loop shared by every tier, included once by each tier's
// translation unit (internal linkage, its own flags). A tier supplies the two
// products over a group of G = 8 queries and one key block, the softmax
// step of one query's block, f16 widening and rounding (see Generic):
//   static void scores(const float* q /*[G][64]*/, const float* kt /*[64][kb]*/, uint32_t kb, float* s /*[G][kb]*/);
//   static void pv(const float* p /*[G][kb]*/, const float* v /*[kb][64]*/, uint32_t kb, float* out /*[G][64]*/);
// The vector tiers get the products and the softmax step from Blocked<V>,
// written once over the handful of vector operations V each tier defines
// with its own intrinsics.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/attn/attn.hpp"
#include "support/gemm/numerics.hpp"

namespace qbt::shaders::attn {
namespace {

constexpr uint32_t G = 8;

struct Generic {
  static void h2f(const uint16_t* src, float* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
  }
  // x[i] = the value an f16 store of x[i] keeps.
  static void round_half(float* x, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) x[i] = support::round_f16(x[i]);
  }

  static void scores(const float* q, const float* kt, uint32_t kb, float* s) {
    for (uint32_t g = 0; g < G; ++g) {
      float* row = s + g * kb;
      for (uint32_t j = 0; j < kb; ++j) row[j] = 0.0f;
      for (uint32_t d = 0; d < kHeadDim; ++d) {
        const float qd = q[g * kHeadDim + d];
        const float* kd = kt + d * kb;
        for (uint32_t j = 0; j < kb; ++j) row[j] += qd * kd[j];
      }
    }
  }
  // One query's block of scores: scaled, keys ≥ nk at −∞, the new running
  // maximum m_new = max(m_old, block maximum), and each score replaced by
  // exp(score − m_new) (0 for the masked keys) with their sum.
  static void softmax_block(float* s, uint32_t kb, uint32_t nk, float scale, float m_old, float& m_new, float& sum) {
    float b = -std::numeric_limits<float>::infinity();
    for (uint32_t j = 0; j < nk; ++j) {
      s[j] *= scale;
      b = std::max(b, s[j]);
    }
    m_new = std::max(m_old, b);
    sum = 0.0f;
    for (uint32_t j = 0; j < kb; ++j) {
      const float e = j < nk ? exp_fast(s[j] - m_new) : 0.0f;
      sum += e;
      s[j] = e;
    }
  }

  static void pv(const float* p, const float* v, uint32_t kb, float* out) {
    for (uint32_t g = 0; g < G; ++g) {
      float* o = out + g * kHeadDim;
      for (uint32_t d = 0; d < kHeadDim; ++d) o[d] = 0.0f;
      for (uint32_t j = 0; j < kb; ++j) {
        const float pj = p[g * kb + j];
        const float* vj = v + j * kHeadDim;
        for (uint32_t d = 0; d < kHeadDim; ++d) o[d] += pj * vj[d];
      }
    }
  }
};

// The products and the softmax step of a vector tier, over its operations V:
//   using reg, mask; static constexpr uint32_t W;   vector of W floats, lane mask
//   zero(), set1(float), broadcast(const float*), load(const float*), store(float*, reg),
//   fmadd(a, b, c) = a·b + c, mul, sub, add, max,
//   first(int n): lanes below n (none for n ≤ 0), select(m, a, b): a where m, else b,
//   exp(reg), hmax(reg), hsum(reg), and h2f / round_half as Generic's.
template <class V>
struct Blocked : V {
  using reg = typename V::reg;

  // s[g][j] = Σ_d q[g][d] · kt[d][j], register tiles of G queries × 2W keys.
  static void scores(const float* q, const float* kt, uint32_t kb, float* s) {
    for (uint32_t j0 = 0; j0 < kb; j0 += 2 * V::W) {
      reg a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = V::zero();
      for (uint32_t d = 0; d < kHeadDim; ++d) {
        const reg k0 = V::load(kt + d * kb + j0), k1 = V::load(kt + d * kb + j0 + V::W);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const reg qv = V::broadcast(q + g * kHeadDim + d);
          a0[g] = V::fmadd(qv, k0, a0[g]);
          a1[g] = V::fmadd(qv, k1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        V::store(s + g * kb + j0, a0[g]);
        V::store(s + g * kb + j0 + V::W, a1[g]);
      }
    }
  }

  // out[g][d] = Σ_j p[g][j] · v[j][d], register tiles of G queries × 2W dimensions.
  static void pv(const float* p, const float* v, uint32_t kb, float* out) {
    for (uint32_t d0 = 0; d0 < kHeadDim; d0 += 2 * V::W) {
      reg a0[G], a1[G];
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) a0[g] = a1[g] = V::zero();
      for (uint32_t j = 0; j < kb; ++j) {
        const reg v0 = V::load(v + j * kHeadDim + d0), v1 = V::load(v + j * kHeadDim + d0 + V::W);
#pragma GCC unroll 8
        for (uint32_t g = 0; g < G; ++g) {
          const reg pj = V::broadcast(p + g * kb + j);
          a0[g] = V::fmadd(pj, v0, a0[g]);
          a1[g] = V::fmadd(pj, v1, a1[g]);
        }
      }
#pragma GCC unroll 8
      for (uint32_t g = 0; g < G; ++g) {
        V::store(out + g * kHeadDim + d0, a0[g]);
        V::store(out + g * kHeadDim + d0 + V::W, a1[g]);
      }
    }
  }

  // As Generic::softmax_block, W keys at a time.
  static void softmax_block(float* s, uint32_t kb, uint32_t nk, float scale, float m_old, float& m_new, float& sum) {
    const reg sc = V::set1(scale);
    const reg ninf = V::set1(-std::numeric_limits<float>::infinity());
    reg mx = ninf;
    for (uint32_t j = 0; j < kb; j += V::W) {
      const reg x = V::select(V::first(int(nk) - int(j)), V::mul(V::load(s + j), sc), ninf);
      V::store(s + j, x);
      mx = V::max(mx, x);
    }
    m_new = std::max(m_old, V::hmax(mx));
    const reg m = V::set1(m_new);
    reg acc = V::zero();
    for (uint32_t j = 0; j < kb; j += V::W) {
      const reg e = V::exp(V::sub(V::load(s + j), m));
      acc = V::add(acc, e);
      V::store(s + j, e);
    }
    sum = V::hsum(acc);
  }
};

template <class T>
void attend_impl(const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t key_begin, uint32_t key_end,
                 State& st, float* scratch) {
  const uint32_t kb = p.key_block;
  const uint32_t w = std::min(p.width, kHeadDim);
  const uint32_t groups = (nq + G - 1) / G;
  float* qf = scratch;                           // [groups · G][64]
  float* kt = qf + size_t(kMaxQueries) * kHeadDim;  // [64][kb]
  float* vb = kt + 64 * 64;                      // [kb][64]
  float* s = vb + 64 * 64;                       // [G][kb]
  float* pvout = s + G * 64;                     // [G][64], then one row

  const float neg_inf = -std::numeric_limits<float>::infinity();
  float* row = pvout + G * kHeadDim;  // [64]
  for (uint32_t i = 0; i < groups * G; ++i) {
    float* qrow = qf + size_t(i) * kHeadDim;
    std::fill_n(qrow, kHeadDim, 0.0f);
    if (i < nq) T::h2f(p.q + size_t(q0 + i) * p.d_model + col0, qrow, w);
    if (i < kMaxQueries) {
      st.m[i] = neg_inf;
      st.l[i] = 0.0f;
      std::fill_n(st.acc[i], kHeadDim, 0.0f);
    }
  }

  for (uint32_t k0 = key_begin; k0 < key_end; k0 += kb) {
    const uint32_t nk = std::min(kb, key_end - k0);
    // The block, widened: keys transposed for the score product, values as rows.
    std::fill_n(kt, size_t(kHeadDim) * kb, 0.0f);
    std::fill_n(vb, size_t(kb) * kHeadDim, 0.0f);
    for (uint32_t j = 0; j < nk; ++j) {
      T::h2f(p.k + size_t(k0 + j) * p.d_model + col0, row, w);
      for (uint32_t d = 0; d < w; ++d) kt[d * kb + j] = row[d];
      T::h2f(p.v + size_t(k0 + j) * p.d_model + col0, vb + j * kHeadDim, w);
    }

    for (uint32_t g0 = 0; g0 < nq; g0 += G) {
      T::scores(qf + size_t(g0) * kHeadDim, kt, kb, s);
      const uint32_t rows = std::min(G, nq - g0);
      for (uint32_t r = 0; r < rows; ++r) {
        float* sr = s + r * kb;
        const uint32_t qi = g0 + r;
        float m_new, sum;
        T::softmax_block(sr, kb, nk, p.scale, st.m[qi], m_new, sum);
        const float c = exp_fast(st.m[qi] - m_new);
        if (p.p_half) T::round_half(sr, kb);
        st.m[qi] = m_new;
        st.l[qi] = st.l[qi] * c + sum;
        float* acc = st.acc[qi];
        for (uint32_t d = 0; d < kHeadDim; ++d) acc[d] *= c;
        if (p.acc_half) T::round_half(acc, kHeadDim);
      }
      for (uint32_t r = rows; r < G; ++r) std::fill_n(s + r * kb, kb, 0.0f);
      T::pv(s, vb, kb, pvout);
      for (uint32_t r = 0; r < rows; ++r) {
        float* acc = st.acc[g0 + r];
        const float* add = pvout + r * kHeadDim;
        for (uint32_t d = 0; d < kHeadDim; ++d) acc[d] += add[d];
        if (p.acc_half) T::round_half(acc, kHeadDim);
      }
    }
  }
}

}  // namespace
}  // namespace qbt::shaders::attn
