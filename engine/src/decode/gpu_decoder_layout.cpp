// The packed weight buffer's layout, the offsets inside its blocks, and the
// sizes of the decoder's buffers with the lines that report them.
#include <fmt/format.h>

#include "decode/gpu_decoder.hpp"

namespace qbt::decode {

using namespace qbt::shaders;

namespace {

// Checked arithmetic for the layout: a hostile manifest must not wrap it.
struct Checked {
  // The value so far.
  uint64_t v = 0;
  // Whether every operation that produced the value stayed within 64 bits.
  bool ok = true;
};
// Overflow spreads: once any operand is bad, every result built from it is bad too.
Checked operator*(Checked a, Checked b) {
  Checked r;
  r.ok = a.ok && b.ok && !__builtin_mul_overflow(a.v, b.v, &r.v);
  return r;
}
Checked operator+(Checked a, Checked b) {
  Checked r;
  r.ok = a.ok && b.ok && !__builtin_add_overflow(a.v, b.v, &r.v);
  return r;
}
Checked c(uint64_t v) { return {v, true}; }

}  // namespace

// All sizes are bytes of f16 values. For D=4 and F=8 the layer stride is 16·16 + 26·4 + 4·4·8 +
// 2·8 = 504: two attention blocks of 168 bytes each, then the feed-forward block of 168 bytes
// starting at 336.
std::optional<PackedLayout> packed_layout(uint64_t d_model, uint64_t d_ff, uint64_t vocab_size, uint64_t n_layers) {
  const Checked D = c(d_model), F = c(d_ff), V = c(vocab_size), L = c(n_layers);
  const Checked pos = c(2) * V * D;
  const Checked start = pos + c(2 * packed_positions) * D;
  const Checked stride = c(16) * D * D + c(26) * D + c(4) * D * F + c(2) * F;
  const Checked cross = c(8) * D * D + c(10) * D;
  const Checked ffn = c(16) * D * D + c(20) * D;
  const Checked ln_w = start + L * stride;
  const Checked ln_b = ln_w + c(2) * D;
  // The final norm's weight and bias take 2·D bytes each, hence ln_w + 4·D.
  const Checked total = ln_w + c(4) * D;
  for (const Checked& x : {pos, start, stride, cross, ffn, ln_w, ln_b, total})
    if (!x.ok) return std::nullopt;
  // The token embedding and the self-attention block both sit at offset 0 of their spans.
  return PackedLayout{0, pos.v, start.v, stride.v, 0, cross.v, ffn.v, ln_w.v, ln_b.v, total.v};
}

AttentionBlock attention_block(uint64_t D) {
  // Byte offsets in the order layout_pieces uses. With no key bias, wv sits 2·D·D bytes after wk.
  return {0, 2 * D, 4 * D, 2 * D * D + 4 * D, 2 * D * D + 6 * D, 4 * D * D + 6 * D, 6 * D * D + 6 * D,
          6 * D * D + 8 * D, 8 * D * D + 8 * D};
}

FfnBlock ffn_block(uint64_t D, uint64_t F) {
  // For D=4 and F=8: w1 is at 16, b1 at 80, w2 at 96 and b2 at 160, and the block ends at 168.
  return {0, 2 * D, 4 * D, 2 * D * F + 4 * D, 2 * D * F + 4 * D + 2 * F, 4 * D * F + 4 * D + 2 * F};
}

DecoderBufferSizes decoder_buffer_sizes(const PackedLayout& layout, uint64_t D, uint64_t F, uint64_t V, uint64_t L) {
  DecoderBufferSizes s{};
  s.packed_weights = layout.total_bytes;
  s.hidden = 4 * D;
  s.self_kv_cache = L * D * 1824;  // 2 · L · 228 · D · 4
  s.cross_kv_cache = 6000 * L * D;  // per layer 1500 frames of keys and of values, f16
  s.logits = 4 * V;
  s.result = 4;
  s.vector = 4 * D;
  s.ffn_mid = 4 * F;
  s.cross_kv_table = 2 * L * sizeof(ProjectionParams);
  return s;
}

std::string weights_line(const DecoderBufferSizes& s) {
  const uint64_t mib = 1048576;
  // The total counts only these six buffers, and integer division truncates every MB figure.
  const uint64_t total = s.packed_weights + s.cross_kv_cache + s.self_kv_cache + s.hidden + s.logits + s.result;
  return fmt::format("[decoder] weights: {} MB, cross_kv: {} MB, self_kv: {} MB, total: {} MB",
                     s.packed_weights / mib, s.cross_kv_cache / mib, s.self_kv_cache / mib, total / mib);
}

std::string residency_line(const DecoderBufferSizes& s, bool with_table) {
  const uint64_t bytes = s.packed_weights + s.hidden + s.self_kv_cache + s.cross_kv_cache + s.logits + s.result +
                         5 * s.vector + s.ffn_mid + (with_table ? s.cross_kv_table : 0);
  // Twelve buffers are the packed weights plus eleven work buffers; the table makes thirteen. The
  // byte sum includes the five vectors and ffn_mid, which weights_line leaves out.
  return fmt::format("[decoder] ResidencySet: {} buffers, {} MB", with_table ? 13 : 12, bytes / 1048576);
}

}  // namespace qbt::decode
