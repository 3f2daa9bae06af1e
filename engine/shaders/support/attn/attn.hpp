#pragma once
// The CPU side of the flash-attention family: one pass over a head's keys in
// fixed blocks with an online (running maximum) softmax, for a run of queries
// at once. The members differ only in what attend() is told: key block size,
// scale, whether P is rounded to f16 before P · V, whether the output
// accumulator is held in f16, and which keys a split covers.
#include <cstddef>
#include <cstdint>

#include "support/gemm/gemm.hpp"

namespace qbt::shaders::attn {

using gemm::Tier;

struct Problem {
  const uint16_t* q = nullptr;  // f16 [seq_len][d_model]
  const uint16_t* k = nullptr;
  const uint16_t* v = nullptr;
  uint32_t d_model = 0;
  uint32_t seq_len = 0;
  uint32_t width = 64;      // head dimensions that enter the product (≤ 64)
  float scale = 0.125f;
  uint32_t key_block = 32;  // 32 or 64
  bool p_half = false;      // P converted to f16 before P · V
  bool acc_half = false;    // output accumulator held in f16 between blocks
};

constexpr uint32_t kMaxQueries = 256;  // queries one attend() call takes
constexpr uint32_t kHeadDim = 64;

// Running softmax state of kMaxQueries rows: max m, sum l, output acc [64].
struct State {
  float m[kMaxQueries];
  float l[kMaxQueries];
  alignas(64) float acc[kMaxQueries][kHeadDim];
};

// Scratch attend() needs besides the State.
constexpr size_t kScratchBytes = sizeof(State) + (kMaxQueries + 4 * 64) * kHeadDim * sizeof(float) + 4096;

// Queries [q0, q0 + nq) (nq ≤ kMaxQueries, all < seq_len) of the head whose
// columns start at col0, over keys [key_begin, key_end) taken in key blocks
// aligned to key_begin. Starts from the empty state (m = −∞, l = 0, acc = 0);
// leaves the final state in st. scratch: kScratchBytes minus sizeof(State).
void attend(Tier tier, const Problem& p, uint32_t col0, uint32_t q0, uint32_t nq, uint32_t key_begin,
            uint32_t key_end, State& st, float* scratch);

void attend_portable(const Problem&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, State&, float*);
void attend_avx2(const Problem&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, State&, float*);
void attend_avx512(const Problem&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, State&, float*);

}  // namespace qbt::shaders::attn
