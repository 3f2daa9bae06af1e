// Library "whisper_encoder": the encoder's per-frame kernels. Each call runs
// a range of frames as blocks: the blocks' layer norms are rows of one matrix
// and every projection is one product with the input-major weights, so the
// weights stream once per block instead of once per frame. Attention works
// per head on the whole key sequence at once: scores for the block, a
// softmax over each query's column, then the weighted sum of the values.
#include <cstring>

#include "kernel_abi.h"
#include "support/f16.hpp"
#include "support/gemm.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;

// Per-layer parameters read by every kernel here: d_model is the frame width, d_ff the
// feed-forward width, seq_len the number of frames (each frame is also a key in attention), and
// n_heads the count of 64-wide heads.
struct WhisperLayerParams {
  uint32_t d_model;
  uint32_t d_ff;
  uint32_t seq_len;
  uint32_t n_heads;
  uint32_t layer_idx;  // not read
  uint32_t _pad0, _pad1, _pad2;
};
// The 32 bytes match the size layer_params records in need[] and names in its refusal.
static_assert(sizeof(WhisperLayerParams) == 32);

constexpr uint32_t kMaxWidth = 1280;  // the threadgroup arrays of the frame
constexpr uint32_t kMaxFf = 5120;
// Head width; attend's score scale 0.125 is 1/√64, and check_params requires n_heads · 64 to equal
// d_model.
constexpr uint32_t kHead = 64;
// Upper limit on rows per block chosen by fit, even when more frames are in range and scratch
// would hold them.
constexpr uint64_t kMaxBlock = 128;
// Scratch reserved by the projection and attention kernels (8 MiB); attention_part refuses any
// seq_len whose single-row working memory exceeds it.
constexpr uint64_t kScratch = 8u << 20;

// ---- limits and extents --------------------------------------------------------

enum Needs : unsigned { kFf = 1, kAttention = 2 };

// Returns 0 when the parameters pass, otherwise refuse's result with a message in why. `needs`
// adds the d_ff and head checks only for kernels that use them.
int check_params(const WhisperLayerParams& p, unsigned needs, char* why, uint32_t cap) {
  if (p.d_model == 0 || p.d_model > kMaxWidth || p.d_model % 2)
    return refuse(why, cap, "d_model %u must be even and within 2..%u", p.d_model, kMaxWidth);
  if ((needs & kFf) && (p.d_ff == 0 || p.d_ff > kMaxFf || p.d_ff % 2))
    return refuse(why, cap, "d_ff %u must be even and within 2..%u", p.d_ff, kMaxFf);
  // The product is formed in 64 bits so a huge n_heads cannot wrap around and match d_model; for
  // example d_model 1280 passes only with n_heads 20.
  if ((needs & kAttention) && (p.n_heads == 0 || uint64_t{p.n_heads} * kHead != p.d_model))
    return refuse(why, cap, "n_heads %u of width 64 must make up d_model %u", p.n_heads, p.d_model);
  return 0;
}

// Fetches the parameter block at `index` and records its 32 bytes in need[index], so the binding
// is size-checked like the others.
const WhisperLayerParams* layer_params(const qbt_dispatch* d, uint32_t index, uint64_t* need, char* why,
                                       uint32_t cap) {
  auto* p = params_at<WhisperLayerParams>(d, index);
  if (!p) {
    refuse(why, cap, "WhisperLayerParams (32 bytes) not bound at index %u", index);
    return nullptr;
  }
  need[index] = sizeof(WhisperLayerParams);
  return p;
}

// Bytes of `rows` f16 rows of `width` halves; for example 1500 frames of 1280 give 3,840,000
// bytes.
uint64_t rows_bytes(uint64_t rows, uint64_t width) { return qbt_mul3(rows, width, 2); }

// Working memory of an attention block of `rows` queries over `t` keys.
uint64_t attention_bytes(uint64_t rows, uint64_t d, uint64_t t) {
  // The terms follow take_attention's takes in order: xn and q, one head's keys (t × 64), the
  // transposed queries, the t × rows scores, l, and packing room sized for the larger of rows and
  // t.
  return 2 * round64(rows * d * 4) + round64(t * kHead * 4) + round64(kHead * rows * 4) + round64(t * rows * 4) +
         round64(rows * 4) + round64(gemm_work_floats(rows > t ? rows : t) * 4);
}

int init_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 3, need, why, cap);
  if (!p) return 1;
  // When active_x gives zero, success is returned with only the parameter binding sized and
  // d_model left unchecked.
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, 0, why, cap)) return bad;
  // Binding 0 is the sum of bindings 1 and 2, so all three share one size.
  need[0] = need[1] = need[2] = rows_bytes(n, p->d_model);
  return 0;
}

int final_ln_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 4, need, why, cap);
  if (!p) return 1;
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, 0, why, cap)) return bad;
  need[0] = need[1] = rows_bytes(n, p->d_model);
  // Bindings 2 and 3 are the norm's scale and bias, one row each.
  need[2] = need[3] = rows_bytes(1, p->d_model);
  return 0;
}

int kv_proj_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 7, need, why, cap);
  if (!p) return 1;
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, 0, why, cap)) return bad;
  const uint64_t dm = p->d_model;
  need[0] = rows_bytes(n, dm);
  // Bindings 1 and 2 are the norm's scale and bias and 5 the value bias; 3 and 4 are the key and
  // value weights.
  need[1] = need[2] = need[5] = rows_bytes(1, dm);
  need[3] = need[4] = rows_bytes(dm, dm);
  // Each kv row holds the frame's key in its first d_model halves and its value in the second.
  need[6] = rows_bytes(n, 2 * dm);
  return 0;
}

// The attention half's bindings: hidden, norm, query, output, key/value scratch.
int attention_part(const WhisperLayerParams& p, uint64_t n, uint64_t* need, char* why, uint32_t cap) {
  const uint64_t dm = p.d_model;
  // One row is the smallest block fit can return, so if it does not fit in kScratch no block will.
  if (attention_bytes(1, dm, p.seq_len) > kScratch)
    return refuse(why, cap, "seq_len %u is beyond the kernel's working memory", p.seq_len);
  need[0] = rows_bytes(n, dm);
  need[1] = need[2] = need[4] = need[6] = rows_bytes(1, dm);
  need[3] = need[5] = rows_bytes(dm, dm);
  need[7] = rows_bytes(p.seq_len, 2 * dm);  // every key frame, whatever the grid
  return 0;
}

int attn_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 8, need, why, cap);
  if (!p) return 1;
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, kAttention, why, cap)) return bad;
  return attention_part(*p, n, need, why, cap);
}

// Writes six sizes starting at `first`; ffn_extents uses 1..6 and attn_ffn_extents 8..13, after
// the attention half's 0..7.
void ffn_part(const WhisperLayerParams& p, uint64_t* need, uint32_t first) {
  // first: index of the norm scale; then bias, W1, b1, W2, b2.
  need[first] = need[first + 1] = need[first + 5] = rows_bytes(1, p.d_model);
  need[first + 2] = need[first + 4] = rows_bytes(p.d_model, p.d_ff);
  need[first + 3] = rows_bytes(1, p.d_ff);
}

int ffn_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 7, need, why, cap);
  if (!p) return 1;
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, kFf, why, cap)) return bad;
  need[0] = rows_bytes(n, p->d_model);
  ffn_part(*p, need, 1);
  return 0;
}

int attn_ffn_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = layer_params(d, 14, need, why, cap);
  if (!p) return 1;
  uint64_t n = active_x(d, p->seq_len);
  if (n == 0) return 0;
  if (int bad = check_params(*p, kFf | kAttention, why, cap)) return bad;
  if (int bad = attention_part(*p, n, need, why, cap)) return bad;
  ffn_part(*p, need, 8);
  return 0;
}

// ---- shared pieces ---------------------------------------------------------------

template <class T>
const T* in(const qbt_dispatch* d, int i) {
  // The ABI binding pointer is cast with no size check; the extents functions are what size these
  // bindings.
  return static_cast<const T*>(d->bindings[i].data);
}
template <class T>
T* out(const qbt_dispatch* d, int i) {
  return static_cast<T*>(d->bindings[i].data);
}

// Picks the rows per block: min(range, kMaxBlock) halved with rounding up while bytes(rows)
// exceeds `left`. For instance 100 goes 50, 25, 13, 7, 4 and so on. It stops at 1 even if one row
// still does not fit.
uint64_t fit(uint64_t left, uint64_t range, uint64_t (*bytes)(uint64_t rows, const void* ctx), const void* ctx) {
  uint64_t rows = range < kMaxBlock ? range : kMaxBlock;
  while (rows > 1 && bytes(rows, ctx) > left) rows = (rows + 1) / 2;
  return rows;
}

// y[rows][n] = x[rows][k] * w[k][n].
inline void project(int rows, int k, int n, const float* x, const uint16_t* w, float* y, float* work) {
  // The weights are f16 stored [k][n], input-major, so each block streams them once.
  gemm_f32a_f16b(rows, n, k, x, k, 1, w, n, y, n, false, work);
}

// Scaled dot-product attention of `rows` queries (q: rows x d, biased, not
// scaled) over every key frame; att (rows x d) receives each head's
// normalised weighted sum of the values.
struct AttentionScratch {
  float* k32;  // [t][64] one head's keys
  float* qt;   // [64][rows] one head's queries, transposed
  float* s;    // [t][rows] scores, then weights
  float* l;    // [rows]
  float* work;  // packing room for the products of the block and of the keys
};

void attend(const WhisperLayerParams& p, const uint16_t* kv, int rows, const float* q, float* att,
            const AttentionScratch& w) {
  const uint64_t dm = p.d_model, t = p.seq_len;
  // Each head owns columns 64h..64h+63 of the queries, of both kv halves, and of att.
  for (uint32_t h = 0; h < p.n_heads; ++h) {
    const uint64_t col = uint64_t{h} * kHead;
    // Keys sit at stride 2·d_model in kv; with d_model 1280 and h 3, frame u's key slice starts at
    // u·2560 + 192.
    for (uint64_t u = 0; u < t; ++u) f16_to_f32_array(kv + u * 2 * dm + col, w.k32 + u * kHead, kHead);
    for (int i = 0; i < rows; ++i)
      for (uint32_t j = 0; j < kHead; ++j) w.qt[j * rows + i] = q[i * dm + col + j];
    // s[t][rows] = K · Qᵀ, the unscaled dot product of every key with every query in the block.
    gemm_f32a_f32b(static_cast<int>(t), rows, kHead, w.k32, kHead, 1, w.qt, rows, w.s, rows, false, w.work);
    // The 0.125 scale is applied here, with l[i] receiving a per-column value that finishes the
    // normalisation below.
    vmath().softmax_columns(w.s, static_cast<int>(t), rows, 0.125f, w.l);
    // s is read with strides (1, rows), i.e. transposed to rows × t. The values start d_model
    // halves into each kv row at stride 2·d_model, and the result lands in this head's columns of
    // att.
    gemm_f32a_f16b(rows, kHead, static_cast<int>(t), w.s, 1, rows, kv + dm + col, 2 * dm, att + col, dm, false,
                   w.work);
    for (int i = 0; i < rows; ++i) {
      // Rows whose l is not above 1e-9, NaN included, are left undivided.
      if (!(w.l[i] > 1e-9f)) continue;
      float inv = w.l[i];
      float* a = att + i * dm + col;
      for (uint32_t j = 0; j < kHead; ++j) a[j] /= inv;
    }
  }
}

// ---- whisper_encoder_init ------------------------------------------------------------

void init_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 3);
  // The call's frame range; rows outside it are neither read nor written.
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const uint64_t dm = p.d_model, at = fr.first * dm;
  // The rows of a range are contiguous: one element-wise pass.
  uint64_t total = (fr.last - fr.first) * dm;
  // The element count is cut into chunks of 2^20 so each length fits add_f16's int. For example
  // 1500 × 1280 = 1,920,000 elements runs as 1,048,576 then 871,424.
  for (uint64_t off = 0; off < total; off += 1u << 20) {
    int len = static_cast<int>(total - off < (1u << 20) ? total - off : (1u << 20));
    vmath().add_f16(in<uint16_t>(d, 1) + at + off, in<uint16_t>(d, 2) + at + off, len,
                    out<uint16_t>(d, 0) + at + off);
  }
}

// ---- whisper_encoder_final_ln ----------------------------------------------------------

void final_ln_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 4);
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const int dm = static_cast<int>(p.d_model);
  // One float row is the only scratch, matching the kMaxWidth · 4 bytes that final_ln reserves in
  // the table.
  float* row = Scratch(c).take<float>(dm);
  for (uint64_t t = fr.first; t < fr.last; ++t) {
    vmath().layer_norm_f16(in<uint16_t>(d, 0) + t * dm, dm, in<uint16_t>(d, 2), in<uint16_t>(d, 3), row);
    vmath().store_f16(row, nullptr, dm, out<uint16_t>(d, 1) + t * dm);
  }
}

// ---- whisper_encoder_kv_proj ------------------------------------------------------------

uint64_t kv_bytes(uint64_t rows, const void* ctx) {
  uint64_t dm = static_cast<const WhisperLayerParams*>(ctx)->d_model;
  // Mirrors kv_proj_entry's three takes: xn, y and the packing room.
  return 2 * round64(rows * dm * 4) + round64(gemm_work_floats(rows) * 4);
}

void kv_proj_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 7);
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const int dm = static_cast<int>(p.d_model);
  Scratch s(c);
  uint64_t block = fit(s.left(), fr.last - fr.first, kv_bytes, &p);
  // The takes come in the order kv_bytes sums them, so the block fit chose fits what is taken.
  float* xn = s.take<float>(block * dm);
  float* y = s.take<float>(block * dm);
  float* work = s.take<float>(gemm_work_floats(block));
  auto* hidden = in<uint16_t>(d, 0);
  auto* kv = out<uint16_t>(d, 6);
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    // The last block may be shorter; a range of 300 with block 128 runs 128, 128 and 44 rows.
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    for (int r = 0; r < rows; ++r)
      vmath().layer_norm_f16(hidden + (t0 + r) * dm, dm, in<uint16_t>(d, 1), in<uint16_t>(d, 2), xn + r * dm);
    project(rows, dm, dm, xn, in<uint16_t>(d, 3), y, work);
    // The key is stored with no bias (nullptr); y is then reused for the value projection, whose
    // bias is binding 5.
    for (int r = 0; r < rows; ++r) vmath().store_f16(y + r * dm, nullptr, dm, kv + (t0 + r) * 2 * dm);
    project(rows, dm, dm, xn, in<uint16_t>(d, 4), y, work);
    for (int r = 0; r < rows; ++r)
      vmath().store_f16(y + r * dm, in<uint16_t>(d, 5), dm, kv + (t0 + r) * 2 * dm + dm);
  }
}

// ---- whisper_encoder_attn -------------------------------------------------------------

uint64_t attn_bytes(uint64_t rows, const void* ctx) {
  auto* p = static_cast<const WhisperLayerParams*>(ctx);
  return attention_bytes(rows, p->d_model, p->seq_len);
}

struct AttnBlock {
  float* xn;  // the normalised rows, then the attention output
  float* q;   // the queries, then the output projection
  AttentionScratch w;
};

// The takes match attention_bytes term by term, so a block sized by fit with attn_bytes fits.
AttnBlock take_attention(Scratch& s, uint64_t block, const WhisperLayerParams& p) {
  AttnBlock b;
  b.xn = s.take<float>(block * p.d_model);
  b.q = s.take<float>(block * p.d_model);
  b.w.k32 = s.take<float>(uint64_t{p.seq_len} * kHead);
  b.w.qt = s.take<float>(kHead * block);
  b.w.s = s.take<float>(uint64_t{p.seq_len} * block);
  b.w.l = s.take<float>(block);
  b.w.work = s.take<float>(gemm_work_floats(block > p.seq_len ? block : p.seq_len));
  return b;
}

// Norm, queries, heads and the output projection of `rows` frames whose
// normalised rows are already in b.xn; leaves the projection (without its
// bias) in b.q.
void attention_block(const qbt_dispatch* d, const WhisperLayerParams& p, int rows, AttnBlock& b) {
  const int dm = static_cast<int>(p.d_model);
  // xn holds the normalised rows only until here; attend then overwrites it with the heads'
  // output.
  project(rows, dm, dm, b.xn, in<uint16_t>(d, 3), b.q, b.w.work);
  for (int r = 0; r < rows; ++r) vmath().bias_add(b.q + r * dm, in<uint16_t>(d, 4), dm);
  // Keys and values come from binding 7, never from hidden, so in-place updates of hidden rows do
  // not change what any query attends to.
  attend(p, in<uint16_t>(d, 7), rows, b.q, b.xn, b.w);
  // The output projection's bias is not added here; callers pass it to the residual step.
  project(rows, dm, dm, b.xn, in<uint16_t>(d, 5), b.q, b.w.work);
}

void attn_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 8);
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const int dm = static_cast<int>(p.d_model);
  Scratch s(c);
  uint64_t block = fit(s.left(), fr.last - fr.first, attn_bytes, &p);
  AttnBlock b = take_attention(s, block, p);
  // Hidden is read and updated in place: each block's rows are normed, then receive the residual.
  auto* hidden = out<uint16_t>(d, 0);
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    for (int r = 0; r < rows; ++r)
      vmath().layer_norm_f16(hidden + (t0 + r) * dm, dm, in<uint16_t>(d, 1), in<uint16_t>(d, 2), b.xn + r * dm);
    attention_block(d, p, rows, b);
    // Adds the projection and the output bias (binding 6) into the f16 hidden rows.
    for (int r = 0; r < rows; ++r) vmath().residual_f16(hidden + (t0 + r) * dm, b.q + r * dm, in<uint16_t>(d, 6), dm);
  }
}

// ---- whisper_encoder_ffn ----------------------------------------------------------------

uint64_t ffn_bytes(uint64_t rows, const void* ctx) {
  auto* p = static_cast<const WhisperLayerParams*>(ctx);
  // Mirrors ffn_entry's takes: xn, y, act and the packing room.
  return 2 * round64(rows * p->d_model * 4) + round64(rows * p->d_ff * 4) + round64(gemm_work_floats(rows) * 4);
}

// The feed-forward block of `rows` normalised rows xn: act (rows x d_ff) and
// the second product (without its bias) in y. `round_act` stores the
// activation as halves, as the separate kernel's threadgroup vector does.
void ffn_block(const qbt_dispatch* d, const WhisperLayerParams& p, uint32_t first, int rows, const float* xn,
               float* act, float* y, bool round_act, float* work) {
  const int dm = static_cast<int>(p.d_model), ff = static_cast<int>(p.d_ff);
  // xn (rows × d_model) times W1 (d_model × d_ff) gives act.
  project(rows, dm, ff, xn, in<uint16_t>(d, first + 2), act, work);
  for (int r = 0; r < rows; ++r) vmath().bias_gelu_sigmoid(act + r * ff, in<uint16_t>(d, first + 3), ff, round_act);
  // act times W2 gives y; the b2 binding at first + 5 is left to the caller's residual.
  project(rows, ff, dm, act, in<uint16_t>(d, first + 4), y, work);
}

void ffn_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 7);
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const int dm = static_cast<int>(p.d_model);
  Scratch s(c);
  uint64_t block = fit(s.left(), fr.last - fr.first, ffn_bytes, &p);
  float* xn = s.take<float>(block * dm);
  float* y = s.take<float>(block * dm);
  float* act = s.take<float>(block * p.d_ff);
  float* work = s.take<float>(gemm_work_floats(block));
  auto* hidden = out<uint16_t>(d, 0);
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    for (int r = 0; r < rows; ++r)
      vmath().layer_norm_f16(hidden + (t0 + r) * dm, dm, in<uint16_t>(d, 1), in<uint16_t>(d, 2), xn + r * dm);
    // round_act is true here, unlike the fused kernel, which keeps act in f32.
    ffn_block(d, p, 1, rows, xn, act, y, true, work);
    for (int r = 0; r < rows; ++r) vmath().residual_f16(hidden + (t0 + r) * dm, y + r * dm, in<uint16_t>(d, 6), dm);
  }
}

// ---- whisper_encoder_attn_ffn ------------------------------------------------------------

uint64_t attn_ffn_bytes(uint64_t rows, const void* ctx) {
  auto* p = static_cast<const WhisperLayerParams*>(ctx);
  // The feed-forward half reuses b.q for its output and b.w.work for packing, so only x and act
  // are added to the attention's memory.
  return attention_bytes(rows, p->d_model, p->seq_len) + round64(rows * p->d_model * 4) +
         round64(rows * p->d_ff * 4);
}

// Both blocks with the frame kept in f32 between them.
void attn_ffn_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto& p = *in<WhisperLayerParams>(d, 14);
  FrameRange fr = frames_of(c, p.seq_len);
  if (fr.empty()) return;
  const int dm = static_cast<int>(p.d_model);
  Scratch s(c);
  uint64_t block = fit(s.left(), fr.last - fr.first, attn_ffn_bytes, &p);
  AttnBlock b = take_attention(s, block, p);
  float* x = s.take<float>(block * dm);
  float* act = s.take<float>(block * p.d_ff);
  auto* hidden = out<uint16_t>(d, 0);
  for (uint64_t t0 = fr.first; t0 < fr.last; t0 += block) {
    int rows = static_cast<int>(fr.last - t0 < block ? fr.last - t0 : block);
    // The block is converted to f32 once and rounded back to f16 only after both residuals.
    f16_to_f32_array(hidden + t0 * dm, x, uint64_t(rows) * dm);
    for (int r = 0; r < rows; ++r)
      vmath().layer_norm_f32(x + r * dm, dm, in<uint16_t>(d, 1), in<uint16_t>(d, 2), b.xn + r * dm);
    attention_block(d, p, rows, b);
    // The attention residual with output bias 6 goes into x; hidden is untouched until the final
    // store.
    for (int r = 0; r < rows; ++r) vmath().residual_f32(x + r * dm, b.q + r * dm, in<uint16_t>(d, 6), dm);
    for (int r = 0; r < rows; ++r)
      vmath().layer_norm_f32(x + r * dm, dm, in<uint16_t>(d, 8), in<uint16_t>(d, 9), b.xn + r * dm);
    // The feed-forward output lands in b.q, free again once the attention residual has been added.
    ffn_block(d, p, 8, rows, b.xn, act, b.q, false, b.w.work);
    for (int r = 0; r < rows; ++r) {
      // b2 is binding 13, the last of the six that start at 8.
      vmath().residual_f32(x + r * dm, b.q + r * dm, in<uint16_t>(d, 13), dm);
      vmath().store_f16(x + r * dm, nullptr, dm, hidden + (t0 + r) * dm);
    }
  }
}

constexpr uint32_t kGrain = 16;

// Each row pairs an extents function, which checks the parameters and sizes bindings, with the
// entry that runs a range of frames; the kernels that use Scratch's blocks reserve kScratch, and
// init takes none.
const qbt_kernel kernels[] = {
    {"whisper_encoder_init", 256, 0, 0, kGrain, init_extents, init_entry},
    {"whisper_encoder_ffn", 256, 15392, kScratch, kGrain, ffn_extents, ffn_entry},
    {"whisper_encoder_kv_proj", 256, 5152, kScratch, kGrain, kv_proj_extents, kv_proj_entry},
    {"whisper_encoder_attn", 256, 15392, kScratch, kGrain, attn_extents, attn_entry},
    {"whisper_encoder_attn_ffn", 256, 40992, kScratch, kGrain, attn_ffn_extents, attn_ffn_entry},
    {"whisper_encoder_final_ln", 256, 32, kMaxWidth * 4, kGrain, final_ln_extents, final_ln_entry},
};

}  // namespace

// Exposes the table above through the kernel ABI's export macro.
QBT_EXPORT_KERNELS(kernels);
