#include "weights/encoder_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "weights/q4.hpp"
#include "weights/tensor_file.hpp"

namespace qbt::weights {

namespace {

using Bytes = std::vector<uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

constexpr uint64_t kEncoderFrames = 1500;

// The store's tensors are concatenated and transposed by the dimensions, so
// a tensor of another size would shift or misread everything after it in
// its block: each is held to the size the dimensions give it.
Result<Bytes> read_sized(const WhisperManifest& m, std::string_view name, uint64_t rows, uint64_t cols = 1) {
  auto bytes = read_tensor(m, name);
  if (!bytes) return bytes;
  uint64_t count = 0, need = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &need))
    return std::unexpected(fmt::format("Tensor '{}' is too large for the model's dimensions", name));
  if (bytes->size() != need)
    return std::unexpected(fmt::format("Tensor '{}' holds {} bytes, the model's dimensions need {} ({} f16 values)",
                                       name, bytes->size(), need, count));
  return bytes;
}

std::string block_name(uint64_t block, std::string_view leaf) {
  return fmt::format("encoder.blocks.{}.{}", block, leaf);
}

Result<gpu::Buffer> upload_bytes(const gpu::Device& device, const Bytes& bytes) {
  return new_gpu_buffer_with_bytes(device, bytes.data(), bytes.size());
}

Result<gpu::Buffer> upload_sized(const WhisperManifest& m, const gpu::Device& device, std::string_view name,
                                 uint64_t rows, uint64_t cols = 1) {
  auto bytes = read_sized(m, name, rows, cols);
  if (!bytes) return std::unexpected(bytes.error());
  return upload_bytes(device, *bytes);
}

// Reads a [rows, cols] weight and transposes it to [cols, rows].
Result<Bytes> read_transposed(const WhisperManifest& m, std::string_view name, uint64_t rows, uint64_t cols) {
  auto bytes = read_sized(m, name, rows, cols);
  if (!bytes) return bytes;
  return transpose_f16(*bytes, rows, cols);
}

void append(Bytes& to, const Bytes& piece) { to.insert(to.end(), piece.begin(), piece.end()); }

// Codes and scales of a [rows, cols] f16 matrix into two lists.
std::optional<std::string> upload_q4(const gpu::Device& device, const Bytes& f16, uint64_t rows, uint64_t cols,
                                     std::vector<gpu::Buffer>& codes, std::vector<gpu::Buffer>& scales) {
  auto packed = quantize_q4(f16, rows, cols);
  if (!packed) return packed.error();
  auto c = upload_bytes(device, packed->codes);
  if (!c) return c.error();
  auto s = upload_bytes(device, packed->scales);
  if (!s) return s.error();
  codes.push_back(*c);
  scales.push_back(*s);
  return std::nullopt;
}

#define QBT_TRY(var, expr)                               \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(std::move(var.error()))

std::optional<std::string> upload_block(const WhisperManifest& m, const gpu::Device& device, uint64_t i,
                                        bool q4_enabled, EncoderWeights& w) {
  const uint64_t d = m.d_model, ff = m.d_ff;
  auto name = [&](std::string_view leaf) { return block_name(i, leaf); };
  auto fail = [](std::string e) { return std::optional<std::string>(std::move(e)); };

  auto attn = pack_encoder_attn_block(m, device, d, i);
  if (!attn) return fail(attn.error());
  w.attn_block.push_back(*attn);
  auto ffn = pack_encoder_ffn_block(m, device, d, ff, i);
  if (!ffn) return fail(ffn.error());
  w.ffn_block.push_back(*ffn);

  auto wq = read_sized(m, name("attn.query.weight"), d, d);
  if (!wq) return fail(wq.error());
  auto wk = read_sized(m, name("attn.key.weight"), d, d);
  if (!wk) return fail(wk.error());
  auto wv = read_sized(m, name("attn.value.weight"), d, d);
  if (!wv) return fail(wv.error());
  for (auto [bytes, list] : {std::pair{&*wq, &w.w_q}, std::pair{&*wk, &w.w_k}, std::pair{&*wv, &w.w_v}}) {
    auto b = upload_bytes(device, *bytes);
    if (!b) return fail(b.error());
    list->push_back(*b);
  }
  auto wo = upload_sized(m, device, name("attn.out.weight"), d, d);
  if (!wo) return fail(wo.error());
  w.w_o.push_back(*wo);

  auto bq = read_sized(m, name("attn.query.bias"), d);
  if (!bq) return fail(bq.error());
  auto bv = read_sized(m, name("attn.value.bias"), d);
  if (!bv) return fail(bv.error());
  for (auto [bytes, list] : {std::pair{&*bq, &w.b_q}, std::pair{&*bv, &w.b_v}}) {
    auto b = upload_bytes(device, *bytes);
    if (!b) return fail(b.error());
    list->push_back(*b);
  }
  struct Stored {
    const char* leaf;
    uint64_t rows, cols;
    std::vector<gpu::Buffer>* list;
  };
  for (const Stored& s : {Stored{"attn.out.bias", d, 1, &w.b_o}, Stored{"attn_ln.weight", d, 1, &w.attn_ln_w},
                          Stored{"attn_ln.bias", d, 1, &w.attn_ln_b}}) {
    auto b = upload_sized(m, device, name(s.leaf), s.rows, s.cols);
    if (!b) return fail(b.error());
    s.list->push_back(*b);
  }

  Bytes qkv;
  qkv.reserve(wq->size() * 3);
  append(qkv, *wq);
  append(qkv, *wk);
  append(qkv, *wv);
  auto qkv_buf = upload_bytes(device, qkv);
  if (!qkv_buf) return fail(qkv_buf.error());
  w.w_qkv.push_back(*qkv_buf);

  Bytes bqkv;
  bqkv.reserve(6 * d);
  append(bqkv, *bq);
  bqkv.resize(bqkv.size() + 2 * d, 0);  // the key projection has no bias
  append(bqkv, *bv);
  auto bqkv_buf = upload_bytes(device, bqkv);
  if (!bqkv_buf) return fail(bqkv_buf.error());
  w.b_qkv.push_back(*bqkv_buf);

  for (const Stored& s : {Stored{"mlp.0.weight", ff, d, &w.w1}, Stored{"mlp.2.weight", d, ff, &w.w2},
                          Stored{"mlp.0.bias", ff, 1, &w.b1}, Stored{"mlp.2.bias", d, 1, &w.b2},
                          Stored{"mlp_ln.weight", d, 1, &w.ffn_ln_w}, Stored{"mlp_ln.bias", d, 1, &w.ffn_ln_b}}) {
    auto b = upload_sized(m, device, name(s.leaf), s.rows, s.cols);
    if (!b) return fail(b.error());
    s.list->push_back(*b);
  }

  if (q4_enabled) {
    auto w1 = read_sized(m, name("mlp.0.weight"), ff, d);
    if (!w1) return fail(w1.error());
    if (auto e = upload_q4(device, *w1, ff, d, w.w1_q4, w.w1_scales)) return e;
    auto w2 = read_sized(m, name("mlp.2.weight"), d, ff);
    if (!w2) return fail(w2.error());
    if (auto e = upload_q4(device, *w2, d, ff, w.w2_q4, w.w2_scales)) return e;
    if (auto e = upload_q4(device, qkv, 3 * d, d, w.w_qkv_q4, w.w_qkv_scales)) return e;
    auto wo_bytes = read_sized(m, name("attn.out.weight"), d, d);
    if (!wo_bytes) return fail(wo_bytes.error());
    if (auto e = upload_q4(device, *wo_bytes, d, d, w.w_o_q4, w.w_o_scales)) return e;
  }
  return std::nullopt;
}

}  // namespace

Result<gpu::Buffer> new_gpu_buffer_with_bytes(const gpu::Device& device, const void* bytes, size_t length) {
  auto b = device.new_buffer_with_bytes(bytes, length);
  if (!b) return std::unexpected(std::string("Failed to create Buffer"));
  return *b;
}

Result<gpu::Buffer> new_gpu_buffer(const gpu::Device& device, size_t length) {
  auto b = device.new_buffer(length);
  if (!b) return std::unexpected(fmt::format("Failed to allocate Buffer of {} bytes", length));
  return *b;
}

Result<gpu::Buffer> upload_tensor(const WhisperManifest& manifest, const gpu::Device& device, std::string_view name) {
  auto bytes = read_tensor(manifest, name);
  if (!bytes) return std::unexpected(bytes.error());
  return upload_bytes(device, *bytes);
}

Result<gpu::Buffer> pack_encoder_attn_block(const WhisperManifest& m, const gpu::Device& device, uint64_t d,
                                            uint64_t i) {
  QBT_TRY(ln_w, read_sized(m, block_name(i, "attn_ln.weight"), d));
  QBT_TRY(ln_b, read_sized(m, block_name(i, "attn_ln.bias"), d));
  QBT_TRY(bq, read_sized(m, block_name(i, "attn.query.bias"), d));
  QBT_TRY(bv, read_sized(m, block_name(i, "attn.value.bias"), d));
  QBT_TRY(bo, read_sized(m, block_name(i, "attn.out.bias"), d));
  QBT_TRY(wq, read_transposed(m, block_name(i, "attn.query.weight"), d, d));
  QBT_TRY(wk, read_transposed(m, block_name(i, "attn.key.weight"), d, d));
  QBT_TRY(wv, read_transposed(m, block_name(i, "attn.value.weight"), d, d));
  QBT_TRY(wo, read_transposed(m, block_name(i, "attn.out.weight"), d, d));
  Bytes pack;
  pack.reserve(2 * (4 * d * d + 5 * d));
  for (const Bytes* piece : {&*ln_w, &*ln_b, &*wq, &*bq, &*wk, &*wv, &*bv, &*wo, &*bo}) append(pack, *piece);
  return upload_bytes(device, pack);
}

Result<gpu::Buffer> pack_encoder_ffn_block(const WhisperManifest& m, const gpu::Device& device, uint64_t d,
                                           uint64_t ff, uint64_t i) {
  QBT_TRY(ln_w, read_sized(m, block_name(i, "mlp_ln.weight"), d));
  QBT_TRY(ln_b, read_sized(m, block_name(i, "mlp_ln.bias"), d));
  QBT_TRY(b1, read_sized(m, block_name(i, "mlp.0.bias"), ff));
  QBT_TRY(b2, read_sized(m, block_name(i, "mlp.2.bias"), d));
  QBT_TRY(w1, read_transposed(m, block_name(i, "mlp.0.weight"), ff, d));
  QBT_TRY(w2, read_transposed(m, block_name(i, "mlp.2.weight"), d, ff));
  Bytes pack;
  pack.reserve(2 * ((2 * ff + 3) * d + ff));
  for (const Bytes* piece : {&*ln_w, &*ln_b, &*w1, &*b1, &*w2, &*b2}) append(pack, *piece);
  return upload_bytes(device, pack);
}

Result<EncoderWeights> upload_encoder_weights(const WhisperManifest& m, const gpu::Device& device) {
  try {
    const uint64_t d = m.d_model, ff = m.d_ff, n_layers = m.n_layers;
    const uint64_t n_mels = effective_n_mels(m);
    EncoderWeights w;

    QBT_TRY(conv1, read_transposed(m, "encoder.conv1.weight", d, n_mels * 3));
    QBT_TRY(conv1_w, upload_bytes(device, *conv1));
    w.conv1_w = *conv1_w;
    QBT_TRY(conv1_b, upload_sized(m, device, "encoder.conv1.bias", d));
    w.conv1_b = *conv1_b;
    QBT_TRY(conv2, read_transposed(m, "encoder.conv2.weight", d, d * 3));
    QBT_TRY(conv2_w, upload_bytes(device, *conv2));
    w.conv2_w = *conv2_w;
    QBT_TRY(conv2_b, upload_sized(m, device, "encoder.conv2.bias", d));
    w.conv2_b = *conv2_b;
    QBT_TRY(pos, upload_sized(m, device, "encoder.positional_embedding", kEncoderFrames, d));
    w.pos_embed = *pos;
    QBT_TRY(ln_w, upload_sized(m, device, "encoder.ln_post.weight", d));
    w.ln_post_w = *ln_w;
    QBT_TRY(ln_b, upload_sized(m, device, "encoder.ln_post.bias", d));
    w.ln_post_b = *ln_b;

    const bool q4_enabled = d % 32 == 0 && ff % 32 == 0 && d > 511;
    // A manifest can claim any number of blocks; a missing one ends the
    // upload long before the lists would need that much room.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n_layers, m.tensors.size()));
    for (auto* list : {&w.attn_block, &w.ffn_block, &w.w1, &w.w2, &w.b1, &w.b2, &w.ffn_ln_w, &w.ffn_ln_b, &w.w_q,
                       &w.w_k, &w.w_v, &w.w_o, &w.b_q, &w.b_v, &w.b_o, &w.attn_ln_w, &w.attn_ln_b, &w.w_qkv,
                       &w.b_qkv})
      list->reserve(room);
    if (q4_enabled)
      for (auto* list : {&w.w1_q4, &w.w1_scales, &w.w2_q4, &w.w2_scales, &w.w_qkv_q4, &w.w_qkv_scales, &w.w_o_q4,
                         &w.w_o_scales})
        list->reserve(room);

    for (uint64_t i = 0; i < n_layers; ++i)
      if (auto e = upload_block(m, device, i, q4_enabled, w)) return std::unexpected(*e);

    struct Work {
      gpu::Buffer* buffer;
      uint64_t width, bytes_per_width;
    };
    const Work work[] = {
        {&w.audio_buf, 1, 1920000}, {&w.mel_buf, n_mels, 12000}, {&w.l1_out, d, 6000},
        {&w.stem_out, d, 3000},     {&w.hidden_buf, d, 3000},    {&w.kv_scratch, d, 6000},
        {&w.encoder_out, d, 3000},  {&w.ln_buf, d, 3000},        {&w.ffn_buf, ff, 3000},
        {&w.q_buf, d, 3008},        {&w.k_buf, d, 3008},         {&w.v_buf, d, 3008},
        {&w.attn_out, d, 3008},
    };
    for (const Work& item : work) {
      uint64_t bytes = 0;
      if (__builtin_mul_overflow(item.width, item.bytes_per_width, &bytes))
        return std::unexpected(
            fmt::format("Failed to allocate Buffer of {} x {} bytes", item.width, item.bytes_per_width));
      QBT_TRY(b, new_gpu_buffer(device, bytes));
      *item.buffer = *b;
    }
    return w;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Out of memory while uploading the encoder weights"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("Out of memory while uploading the encoder weights"));
  }
}

}  // namespace qbt::weights
