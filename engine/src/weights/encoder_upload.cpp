/*
 * Uploads the encoder's weights from the store into device buffers and allocates the encoder's
 * work buffers. upload_encoder_weights opens and size-checks each tensor, queues reads and
 * transpositions on a Builder, and flushes it in two rounds: file reads and prefaults first, then
 * conversions from scratch memory into their buffers. build_blocks assembles each block's layouts
 * chosen by bit flags. The layouts an ordinary pass does not read are recorded in a shared
 * DeferredLayouts, and complete_encoder_layouts builds them later under its mutex into a staged
 * record whose non-empty lists are then moved in. pack_encoder_attn_block and
 * pack_encoder_ffn_block build the same packed blocks on the calling thread from host copies.
 */
#include "weights/encoder_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>

#include "weights/q4.hpp"
#include "weights/tensor_file.hpp"

namespace qbt::weights {

namespace detail {

// The store and device a record was uploaded from, for the layouts it left
// for later.
struct DeferredLayouts {
  // Takes the manifest and device by value, so the later build reads its own copies and does not
  // depend on the caller's objects still existing.
  DeferredLayouts(WhisperManifest m, gpu::Device d) : manifest(std::move(m)), device(std::move(d)) {}
  WhisperManifest manifest;
  gpu::Device device;
  // Held by complete_encoder_layouts for its whole build, so concurrent calls build the deferred
  // lists only once.
  std::mutex mutex;
  // A set of Layouts bits; it is cleared to zero only after a build succeeds, so a failed build
  // stays pending and can be retried.
  unsigned layouts = 0;  // what is still to build
};

}  // namespace detail

namespace {

using Bytes = std::vector<uint8_t>;
template <class T>
using Result = std::expected<T, std::string>;

// Row count that the positional embedding is held to by open_sized.
constexpr uint64_t kEncoderFrames = 1500;

// The store's tensors are concatenated and transposed by the dimensions, so
// a tensor of another size would shift or misread everything after it in
// its block: each is held to the size the dimensions give it.
Result<Bytes> read_sized(const WhisperManifest& m, std::string_view name, uint64_t rows, uint64_t cols = 1) {
  auto bytes = read_tensor(m, name);
  if (!bytes) return bytes;
  // Example: rows 384 and cols 1 give count 384 and need 768 bytes, and a file of any other length
  // is rejected; if either multiplication overflows, the tensor is reported as too large rather
  // than wrapping to a small size.
  uint64_t count = 0, need = 0;
  if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &need))
    return std::unexpected(fmt::format("Tensor '{}' is too large for the model's dimensions", name));
  if (bytes->size() != need)
    return std::unexpected(fmt::format("Tensor '{}' holds {} bytes, the model's dimensions need {} ({} f16 values)",
                                       name, bytes->size(), need, count));
  return bytes;
}

// Example: block 3 with leaf "attn_ln.bias" gives "encoder.blocks.3.attn_ln.bias".
std::string block_name(uint64_t block, std::string_view leaf) {
  return fmt::format("encoder.blocks.{}.{}", block, leaf);
}

Result<gpu::Buffer> upload_bytes(const gpu::Device& device, const Bytes& bytes) {
  return new_gpu_buffer_with_bytes(device, bytes.data(), bytes.size());
}

// Reads a [rows, cols] weight and transposes it to [cols, rows].
Result<Bytes> read_transposed(const WhisperManifest& m, std::string_view name, uint64_t rows, uint64_t cols) {
  auto bytes = read_sized(m, name, rows, cols);
  if (!bytes) return bytes;
  // Sizes are checked before transposing, so transpose_f16 only sees exactly rows × cols f16
  // values.
  return transpose_f16(*bytes, rows, cols);
}

void append(Bytes& to, const Bytes& piece) { to.insert(to.end(), piece.begin(), piece.end()); }

// Declares `var` in the enclosing scope and returns its error early; callers then use *var, and
// each use in one scope needs a distinct name.
#define QBT_TRY(var, expr)                               \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(std::move(var.error()))

// Which layouts a build makes (see EncoderWeights).
enum Layouts : unsigned {
  kGemm = 2,      // w_qkv, b_qkv, w_o, b_o, the norms, w1, b1, w2, b2
  kPacked = 4,    // attn_block, ffn_block
  kSeparate = 8,  // w_q, w_k, w_v, b_q, b_v
  kQ4 = 16,       // the 4-bit codes and scales
};

using Task = std::function<std::optional<std::string>()>;
using File = std::shared_ptr<const TensorFile>;

// Host bytes a conversion reads from, filled by one task and read by others.
struct Scratch {
  std::unique_ptr<uint8_t[]> bytes;
};

// Each prefault task covers 8 MiB of a mapping, so a large tensor becomes several independent
// tasks.
constexpr uint64_t kPrefaultChunk = 8ull << 20;
// Once 64 MiB of scratch is queued, build_blocks flushes after the current block, which bounds how
// much scratch is alive at once.
constexpr uint64_t kScratchFlushBytes = 64ull << 20;

// Collects the reads and conversions of a build and runs them on the
// device's workers in two rounds: first everything that reads a file
// (mapping's pages faulted in, files read into buffers or scratch), then the
// conversions from scratch into their buffers. Checks and buffer creation
// stay on the calling thread, in the order of the calls.
class Builder {
 public:
  Builder(const WhisperManifest& m, const gpu::Device& device) : m_(m), device_(device) {}

  // The tensor's file, checked like read_tensor and then held to the size
  // that the dimensions give it.
  Result<File> open_sized(std::string_view name, uint64_t rows, uint64_t cols = 1) {
    auto t = open_tensor(m_, name);
    if (!t) return std::unexpected(std::move(t.error()));
    // Same check as read_sized, but on the file's recorded size, so nothing is read before the
    // store passes validation.
    uint64_t count = 0, need = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || __builtin_mul_overflow(count, uint64_t{2}, &need))
      return std::unexpected(fmt::format("Tensor '{}' is too large for the model's dimensions", name));
    if (t->size() != need)
      return std::unexpected(fmt::format(
          "Tensor '{}' holds {} bytes, the model's dimensions need {} ({} f16 values)", name, t->size(), need, count));
    // Shared so that tasks queued for either round can hold the file after the caller's BlockFiles
    // is gone.
    return std::make_shared<const TensorFile>(std::move(*t));
  }

  // The tensor as stored: its file mapped into a buffer, no copy.
  Result<gpu::Buffer> stored(const File& t) {
    // An empty tensor gets an empty device buffer instead of a mapping.
    if (t->size() == 0) return blank(0);
    auto mapping = map_tensor(*t);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    // The buffer wraps the mapped pages directly, and the mapping's owner is passed along with
    // them.
    auto b = device_.new_buffer_with_bytes_no_copy(mapping->data(), mapping->size(), mapping->owner());
    if (!b) return std::unexpected(std::string("Failed to create Buffer"));
    // Queued only after the buffer exists, so a creation failure returns before any prefault work
    // is added.
    prefault(*mapping);
    return *b;
  }

  // The tensors' concatenation: their files mapped back to back where their
  // lengths allow it, else a buffer they are read into.
  Result<gpu::Buffer> concatenated(std::initializer_list<const File*> files) {
    std::vector<const TensorFile*> tensors;
    uint64_t total = 0;
    for (const File* f : files) tensors.push_back(f->get()), total += (*f)->size();
    // A non-empty result means the files map as one contiguous range, and the buffer then spans
    // `total` bytes from the first piece's data.
    auto pieces = map_tensors_back_to_back(tensors);
    if (!pieces) return std::unexpected(std::move(pieces.error()));
    if (!pieces->empty()) {
      auto b = device_.new_buffer_with_bytes_no_copy(pieces->front().data(), total, pieces->front().owner());
      if (!b) return std::unexpected(std::string("Failed to create Buffer"));
      for (const TensorMapping& piece : *pieces) prefault(piece);
      return *b;
    }
    // Fallback: a fresh buffer with each file read in at a running offset; for example, three d×d
    // tensors with d 512 land at bytes 0, 524288 and 1048576.
    auto b = blank(total);
    if (!b) return b;
    uint64_t at = 0;
    for (const File* f : files) read_into(*f, *b, at), at += (*f)->size();
    return b;
  }

  // Pages faulted in by the first round, so that no encode pass pays for them.
  void prefault(const TensorMapping& mapping) {
    // The mapping is captured by value, with one task per chunk starting at `at`; the last chunk
    // still asks for a full kPrefaultChunk from its offset.
    for (uint64_t at = 0; at < mapping.size(); at += kPrefaultChunk)
      reads_.push_back([mapping, at] {
        auto ok = mapping.prefault(at, kPrefaultChunk);
        return ok ? std::nullopt : std::optional<std::string>(ok.error());
      });
  }

  // A zero-filled buffer the build writes into.
  Result<gpu::Buffer> blank(uint64_t length) {
    // Used both for pieces the build fills and for layouts such as b_qkv whose gaps must stay
    // zero.
    auto b = device_.new_buffer(static_cast<size_t>(length));
    if (!b) return std::unexpected(std::string("Failed to create Buffer"));
    return *b;
  }

  // The file's bytes into `dst` + `offset`.
  void read_into(const File& t, const gpu::Buffer& dst, uint64_t offset) {
    // The task writes straight into the buffer's contents at `offset`; the callers' layout
    // arithmetic leaves room there for the file's whole size.
    reads_.push_back([t, dst, offset]() -> std::optional<std::string> {
      auto ok = read_tensor_into(*t, static_cast<uint8_t*>(dst.contents()) + offset);
      return ok ? std::nullopt : std::optional<std::string>(ok.error());
    });
  }

  // The [rows, cols] matrix of the file, transposed into `dst` + `offset`.
  void transposed_into(const File& t, uint64_t rows, uint64_t cols, const gpu::Buffer& dst, uint64_t offset) {
    auto scratch = std::make_shared<Scratch>();
    reads_.push_back([t, scratch]() -> std::optional<std::string> {
      // Scratch is allocated inside the read task, so the memory is taken only when the first
      // round runs; a failed allocation becomes an ENOMEM read failure instead of an exception.
      scratch->bytes.reset(new (std::nothrow) uint8_t[t->size() ? t->size() : 1]);
      if (!scratch->bytes) return read_failure(t->path, system_error_text(ENOMEM));
      auto ok = read_tensor_into(*t, scratch->bytes.get());
      return ok ? std::nullopt : std::optional<std::string>(ok.error());
    });
    // Counted when queued, so should_flush sees the scratch that the pending rounds will allocate.
    scratch_bytes_ += t->size();
    // Pieces of about a million values, each a run of whole output rows.
    const uint64_t pieces = std::clamp<uint64_t>(rows * cols >> 20, 1, 16);
    // Rounded up so the pieces cover every column; for example, cols 1000 in 3 pieces gives step
    // 334, with ranges ending at 334, 668 and 1000.
    const uint64_t step = (cols + pieces - 1) / pieces;
    for (uint64_t c0 = 0; c0 < cols; c0 += step) {
      const uint64_t c1 = std::min(cols, c0 + step);
      // Each task handles a disjoint range [c0, c1) of input columns, which is whole rows of the
      // [cols, rows] output, so the tasks never write the same bytes of dst.
      converts_.push_back([scratch, rows, cols, dst, offset, c0, c1]() -> std::optional<std::string> {
        transpose_f16_into(scratch->bytes.get(), rows, cols, static_cast<uint8_t*>(dst.contents()) + offset, c0,
                           c1);
        return std::nullopt;
      });
    }
  }

  // Work for the second round.
  void later(Task task) { converts_.push_back(std::move(task)); }

  bool should_flush() const { return scratch_bytes_ >= kScratchFlushBytes; }

  // Runs both rounds; the first failure in the order the work was added.
  std::optional<std::string> flush() {
    // Conversions run only if every read succeeded, because they read scratch that the reads fill;
    // both lists and the scratch count are reset either way, which releases the scratch.
    auto e = run(reads_);
    if (!e) e = run(converts_);
    reads_.clear();
    converts_.clear();
    scratch_bytes_ = 0;
    return e;
  }

 private:
  std::optional<std::string> run(std::vector<Task>& tasks) {
    // One slot per task, so each worker writes only its own entry and the first failure can
    // afterwards be picked in queue order.
    std::vector<std::optional<std::string>> errors(tasks.size());
    device_.parallel_for(tasks.size(), [&](size_t i) {
      try {
        errors[i] = tasks[i]();
      } catch (const std::bad_alloc&) {
        errors[i] = std::string("Out of memory while uploading the encoder weights");
      }
    });
    for (auto& e : errors)
      if (e) return e;
    return std::nullopt;
  }

  // Kept as references, so the manifest and device must outlive the Builder.
  const WhisperManifest& m_;
  const gpu::Device& device_;
  std::vector<Task> reads_, converts_;
  uint64_t scratch_bytes_ = 0;
};

// The tensors of one block, opened in the order in which the block's
// layouts first read them.
struct BlockFiles {
  File attn_ln_w, attn_ln_b, bq, bv, bo, wq, wk, wv, wo, mlp_ln_w, mlp_ln_b, b1, b2, w1, w2;
};

Result<BlockFiles> open_block(Builder& b, uint64_t i, uint64_t d, uint64_t ff) {
  auto name = [&](std::string_view leaf) { return block_name(i, leaf); };
  BlockFiles f;
  struct Item {
    File* file;
    const char* leaf;
    uint64_t rows, cols;
  };
  // The opening order decides which fault a broken block reports; norms and biases are vectors,
  // attention weights are d×d, mlp.0 is ff×d and mlp.2 is d×ff.
  const Item items[] = {
      {&f.attn_ln_w, "attn_ln.weight", d, 1},    {&f.attn_ln_b, "attn_ln.bias", d, 1},
      {&f.bq, "attn.query.bias", d, 1},          {&f.bv, "attn.value.bias", d, 1},
      {&f.bo, "attn.out.bias", d, 1},            {&f.wq, "attn.query.weight", d, d},
      {&f.wk, "attn.key.weight", d, d},          {&f.wv, "attn.value.weight", d, d},
      {&f.wo, "attn.out.weight", d, d},          {&f.mlp_ln_w, "mlp_ln.weight", d, 1},
      {&f.mlp_ln_b, "mlp_ln.bias", d, 1},        {&f.b1, "mlp.0.bias", ff, 1},
      {&f.b2, "mlp.2.bias", d, 1},               {&f.w1, "mlp.0.weight", ff, d},
      {&f.w2, "mlp.2.weight", d, ff},
  };
  for (const Item& item : items) {
    // Every tensor of the block is checked before any buffer for this block is made.
    auto file = b.open_sized(name(item.leaf), item.rows, item.cols);
    if (!file) return std::unexpected(std::move(file.error()));
    *item.file = std::move(*file);
  }
  return f;
}

// Codes and scales of a [rows, cols] f16 matrix into entry i of two lists.
Task q4_task(const gpu::Device& device, gpu::Buffer src, uint64_t rows, uint64_t cols, gpu::Buffer* codes,
             gpu::Buffer* scales) {
  // Captures the device by reference and the destination slots by pointer; both must stay valid
  // until the convert round runs, and build_blocks resizes the 4-bit lists once up front and never
  // grows them.
  return [&device, src, rows, cols, codes, scales]() -> std::optional<std::string> {
    // Reads the f16 source from the buffer's contents, which is why it runs in the second round,
    // after the reads have filled or prefaulted those sources.
    auto packed = quantize_q4({static_cast<const uint8_t*>(src.contents()), src.length()}, rows, cols);
    if (!packed) return packed.error();
    auto c = new_gpu_buffer_with_bytes(device, packed->codes.data(), packed->codes.size());
    if (!c) return c.error();
    auto s = new_gpu_buffer_with_bytes(device, packed->scales.data(), packed->scales.size());
    if (!s) return s.error();
    *codes = *c;
    *scales = *s;
    return std::nullopt;
  };
}

// Builds the `layouts` of every block into `w`; `built` holds the lists an
// earlier build made (the 4-bit copies are packed from the GEMM lists).
std::optional<std::string> build_blocks(const WhisperManifest& m, const gpu::Device& device, unsigned layouts,
                                        EncoderWeights& w, const EncoderWeights& built) {
  const uint64_t d = m.d_model, ff = m.d_ff, n_layers = m.n_layers;
  Builder b(m, device);
  // Sized to n_layers before the loop so that q4_task can hold pointers to individual entries.
  if (layouts & kQ4)
    for (auto* list : {&w.w1_q4, &w.w1_scales, &w.w2_q4, &w.w2_scales, &w.w_qkv_q4, &w.w_qkv_scales, &w.w_o_q4,
                       &w.w_o_scales})
      list->resize(static_cast<size_t>(n_layers));
  const auto fail = [](std::string e) { return std::optional<std::string>(std::move(e)); };
  // Appends a buffer or passes its error up; the lists grow block by block, so entry i is block i.
  const auto add = [&](std::vector<gpu::Buffer>& list, Result<gpu::Buffer> buffer) -> std::optional<std::string> {
    if (!buffer) return buffer.error();
    list.push_back(std::move(*buffer));
    return std::nullopt;
  };

  for (uint64_t i = 0; i < n_layers; ++i) {
    auto f = open_block(b, i, d, ff);
    if (!f) return fail(f.error());

    // Packed attention: norm weight and bias take 2d bytes each, each transposed d×d matrix takes
    // 2d² bytes, in the order the field's comment gives; with d 384 this is 2(4·147456+1920) =
    // 1183488 bytes.
    if (layouts & kPacked) {
      auto attn = b.blank(2 * (4 * d * d + 5 * d));
      if (!attn) return fail(attn.error());
      uint64_t at = 0;
      const auto piece = [&](const File& t) { b.read_into(t, *attn, at), at += 2 * d; };
      const auto matrix = [&](const File& t) { b.transposed_into(t, d, d, *attn, at), at += 2 * d * d; };
      piece(f->attn_ln_w), piece(f->attn_ln_b), matrix(f->wq), piece(f->bq), matrix(f->wk), matrix(f->wv);
      piece(f->bv), matrix(f->wo), piece(f->bo);
      w.attn_block.push_back(*attn);

      // Byte offsets: norm weight at 0, norm bias at 2d, W1ᵀ at 4d, b1 after W1ᵀ's 2ff·d, W2ᵀ
      // after b1's 2ff, and b2 after W2ᵀ's 2ff·d; their sum is the 2((2ff+3)d+ff) allocated here.
      auto ffn = b.blank(2 * ((2 * ff + 3) * d + ff));
      if (!ffn) return fail(ffn.error());
      b.read_into(f->mlp_ln_w, *ffn, 0);
      b.read_into(f->mlp_ln_b, *ffn, 2 * d);
      b.transposed_into(f->w1, ff, d, *ffn, 4 * d);
      b.read_into(f->b1, *ffn, 4 * d + 2 * ff * d);
      b.transposed_into(f->w2, d, ff, *ffn, 4 * d + 2 * ff * d + 2 * ff);
      b.read_into(f->b2, *ffn, 4 * d + 4 * ff * d + 2 * ff);
      w.ffn_block.push_back(*ffn);
    }
    if (layouts & kSeparate) {
      // The separate projections and biases are the store's own files, mapped without a copy.
      for (auto [file, list] : {std::pair{&f->wq, &w.w_q}, std::pair{&f->wk, &w.w_k}, std::pair{&f->wv, &w.w_v},
                                std::pair{&f->bq, &w.b_q}, std::pair{&f->bv, &w.b_v}})
        if (auto e = add(*list, b.stored(*file))) return e;
    }
    if (layouts & kGemm) {
      if (auto e = add(w.w_o, b.stored(f->wo))) return e;
      for (auto [file, list] : {std::pair{&f->bo, &w.b_o}, std::pair{&f->attn_ln_w, &w.attn_ln_w},
                                std::pair{&f->attn_ln_b, &w.attn_ln_b}})
        if (auto e = add(*list, b.stored(*file))) return e;
      // Query, key and value weights stacked as the rows of a [3d, d] matrix, mapped as one range
      // when the files allow it.
      auto qkv = b.concatenated({&f->wq, &f->wk, &f->wv});
      if (!qkv) return fail(qkv.error());
      w.w_qkv.push_back(*qkv);
      auto bqkv = b.blank(6 * d);  // the key projection has no bias: zeros between
      if (!bqkv) return fail(bqkv.error());
      // Query bias at byte 0 and value bias at byte 4d, leaving 2d zero bytes for the key; d 512
      // gives a 3072-byte buffer.
      b.read_into(f->bq, *bqkv, 0);
      b.read_into(f->bv, *bqkv, 4 * d);
      w.b_qkv.push_back(*bqkv);
      for (auto [file, list] : {std::pair{&f->w1, &w.w1}, std::pair{&f->w2, &w.w2}, std::pair{&f->b1, &w.b1},
                                std::pair{&f->b2, &w.b2}, std::pair{&f->mlp_ln_w, &w.ffn_ln_w},
                                std::pair{&f->mlp_ln_b, &w.ffn_ln_b}})
        if (auto e = add(*list, b.stored(*file))) return e;
    }
    if (layouts & kQ4) {
      // When this build makes the GEMM lists it quantizes those; otherwise it reads them from
      // `built`. q4_enabled needs d_model > 511, the same widths that uses_gemm_layers runs as
      // GEMMs, so a deferred kQ4 finds those lists already built by the upload.
      const EncoderWeights& g = (layouts & kGemm) ? w : built;
      const size_t k = static_cast<size_t>(i);
      b.later(q4_task(device, g.w1[k], ff, d, &w.w1_q4[k], &w.w1_scales[k]));
      b.later(q4_task(device, g.w2[k], d, ff, &w.w2_q4[k], &w.w2_scales[k]));
      // The stacked projection is quantized as one 3d×d matrix.
      b.later(q4_task(device, g.w_qkv[k], 3 * d, d, &w.w_qkv_q4[k], &w.w_qkv_scales[k]));
      b.later(q4_task(device, g.w_o[k], d, d, &w.w_o_q4[k], &w.w_o_scales[k]));
    }
    // Checked only between blocks, so each flush runs whole blocks' work.
    if (b.should_flush())
      if (auto e = b.flush()) return e;
  }
  // Runs whatever is still queued; with zero layers both lists are empty and no error is returned.
  return b.flush();
}

// Both widths must be multiples of 32 and d_model at least 512; for example, 384 fails, while 512
// with d_ff 2048 passes.
bool q4_enabled(const WhisperManifest& m) { return m.d_model % 32 == 0 && m.d_ff % 32 == 0 && m.d_model > 511; }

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
  // The tensor's size is not checked against any dimensions here.
  auto bytes = read_tensor(manifest, name);
  if (!bytes) return std::unexpected(bytes.error());
  return upload_bytes(device, *bytes);
}

Result<gpu::Buffer> pack_encoder_attn_block(const WhisperManifest& m, const gpu::Device& device, uint64_t d,
                                            uint64_t i) {
  // Every tensor is read and checked before packing, in this order, so the first missing or
  // mis-sized one is reported and nothing is uploaded.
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
  // Reserved to exactly what the nine checked pieces add up to.
  pack.reserve(2 * (4 * d * d + 5 * d));
  // Uses the same piece order as the packed attention layout in build_blocks.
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
  // Uses the same piece order as the packed FFN layout in build_blocks.
  for (const Bytes* piece : {&*ln_w, &*ln_b, &*w1, &*b1, &*w2, &*b2}) append(pack, *piece);
  return upload_bytes(device, pack);
}

Result<EncoderWeights> upload_encoder_weights(const WhisperManifest& m, const gpu::Device& device) {
  try {
    const uint64_t d = m.d_model, ff = m.d_ff, n_layers = m.n_layers;
    const uint64_t n_mels = effective_n_mels(m);
    EncoderWeights w;

    // The stem's tensors use their own Builder and flush, separate from the block builds.
    Builder b(m, device);
    // conv1 is checked as d rows of n_mels·3 values and transposed into a buffer of the same byte
    // size.
    QBT_TRY(conv1, b.open_sized("encoder.conv1.weight", d, n_mels * 3));
    QBT_TRY(conv1_w, b.blank((*conv1)->size()));
    b.transposed_into(*conv1, d, n_mels * 3, *conv1_w, 0);
    w.conv1_w = *conv1_w;
    QBT_TRY(conv1_b, b.open_sized("encoder.conv1.bias", d));
    QBT_TRY(conv1_b_buf, b.stored(*conv1_b));
    w.conv1_b = *conv1_b_buf;
    QBT_TRY(conv2, b.open_sized("encoder.conv2.weight", d, d * 3));
    QBT_TRY(conv2_w, b.blank((*conv2)->size()));
    b.transposed_into(*conv2, d, d * 3, *conv2_w, 0);
    w.conv2_w = *conv2_w;
    struct Stored {
      const char* name;
      uint64_t rows, cols;
      gpu::Buffer* buffer;
    };
    // Kept as stored: the conv2 bias, the positional embedding held to kEncoderFrames rows, and
    // the final norm.
    for (const Stored& s : {Stored{"encoder.conv2.bias", d, 1, &w.conv2_b},
                            Stored{"encoder.positional_embedding", kEncoderFrames, d, &w.pos_embed},
                            Stored{"encoder.ln_post.weight", d, 1, &w.ln_post_w},
                            Stored{"encoder.ln_post.bias", d, 1, &w.ln_post_b}}) {
      QBT_TRY(file, b.open_sized(s.name, s.rows, s.cols));
      QBT_TRY(buffer, b.stored(*file));
      *s.buffer = *buffer;
    }
    // The stem's reads and transpositions finish here, before any block work is queued.
    if (auto e = b.flush()) return std::unexpected(*e);

    // A manifest can claim any number of blocks; a missing one ends the
    // upload long before the lists would need that much room.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(n_layers, m.tensors.size()));
    for (auto* list : {&w.attn_block, &w.ffn_block, &w.w1, &w.w2, &w.b1, &w.b2, &w.ffn_ln_w, &w.ffn_ln_b, &w.w_o,
                       &w.b_o, &w.attn_ln_w, &w.attn_ln_b, &w.w_qkv, &w.b_qkv})
      list->reserve(room);

    // Example: d 512 builds kGemm now and defers kPacked, kSeparate and kQ4; d 384 builds kPacked
    // now and defers kGemm and kSeparate, with kQ4 off.
    const unsigned now = uses_gemm_layers(d) ? kGemm : kPacked;
    // The record is passed as both the target and `built`; since `now` never includes kQ4, `built`
    // is not read in this call.
    if (auto e = build_blocks(m, device, now, w, w)) return std::unexpected(*e);
    // With no blocks there is nothing to defer; deferred stays null, which makes
    // complete_encoder_layouts return at once.
    if (n_layers > 0) {
      w.deferred = std::make_shared<detail::DeferredLayouts>(m, device);
      w.deferred->layouts = ((kGemm | kPacked) & ~now) | kSeparate | (q4_enabled(m) ? kQ4 : 0u);
    }

    struct Work {
      gpu::Buffer* buffer;
      uint64_t width, bytes_per_width;
    };
    // Each work buffer's byte length is width × bytes_per_width, so it scales with d_model, n_mels
    // or d_ff.
    const Work work[] = {
        {&w.audio_buf, 1, 1920000}, {&w.mel_buf, n_mels, 12000}, {&w.l1_out, d, 6000},
        {&w.stem_out, d, 3000},     {&w.hidden_buf, d, 3000},    {&w.kv_scratch, d, 6000},
        {&w.encoder_out, d, 3000},  {&w.ln_buf, d, 3000},        {&w.ffn_buf, ff, 3000},
        {&w.q_buf, d, 3008},        {&w.k_buf, d, 3008},         {&w.v_buf, d, 3008},
        {&w.attn_out, d, 3008},
    };
    for (const Work& item : work) {
      uint64_t bytes = 0;
      // An overflow is reported with both factors instead of allocating a wrapped size.
      if (__builtin_mul_overflow(item.width, item.bytes_per_width, &bytes))
        return std::unexpected(
            fmt::format("Failed to allocate Buffer of {} x {} bytes", item.width, item.bytes_per_width));
      QBT_TRY(buf, new_gpu_buffer(device, bytes));
      *item.buffer = *buf;
    }
    return w;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Out of memory while uploading the encoder weights"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("Out of memory while uploading the encoder weights"));
  }
}

Result<void> complete_encoder_layouts(const EncoderWeights& w) {
  // No blocks were uploaded, so there is nothing to build.
  if (!w.deferred) return {};
  detail::DeferredLayouts& deferred = *w.deferred;
  std::lock_guard lock(deferred.mutex);
  // An earlier call already finished the build; holding the lock makes this check and the build
  // one step with respect to other callers.
  if (deferred.layouts == 0) return {};
  try {
    // Built aside and moved in whole, so a failure leaves the record as it was.
    EncoderWeights staged;
    // `w` is passed as `built`, so a kQ4 build quantizes the GEMM lists the upload made.
    if (auto e = build_blocks(deferred.manifest, deferred.device, deferred.layouts, staged, w))
      return std::unexpected(*e);
    // Only lists this build filled replace the record's; empty ones leave the upload's lists in
    // place.
    const auto take = [](std::vector<gpu::Buffer>& to, std::vector<gpu::Buffer>& from) {
      if (!from.empty()) to = std::move(from);
    };
    take(w.attn_block, staged.attn_block);
    take(w.ffn_block, staged.ffn_block);
    for (auto [to, from] : {std::pair{&w.w1, &staged.w1}, {&w.w2, &staged.w2}, {&w.b1, &staged.b1},
                            {&w.b2, &staged.b2}, {&w.ffn_ln_w, &staged.ffn_ln_w}, {&w.ffn_ln_b, &staged.ffn_ln_b},
                            {&w.w_q, &staged.w_q}, {&w.w_k, &staged.w_k}, {&w.w_v, &staged.w_v},
                            {&w.w_o, &staged.w_o}, {&w.b_q, &staged.b_q}, {&w.b_v, &staged.b_v},
                            {&w.b_o, &staged.b_o}, {&w.attn_ln_w, &staged.attn_ln_w},
                            {&w.attn_ln_b, &staged.attn_ln_b}, {&w.w_qkv, &staged.w_qkv},
                            {&w.b_qkv, &staged.b_qkv}, {&w.w1_q4, &staged.w1_q4},
                            {&w.w1_scales, &staged.w1_scales}, {&w.w2_q4, &staged.w2_q4},
                            {&w.w2_scales, &staged.w2_scales}, {&w.w_qkv_q4, &staged.w_qkv_q4},
                            {&w.w_qkv_scales, &staged.w_qkv_scales}, {&w.w_o_q4, &staged.w_o_q4},
                            {&w.w_o_scales, &staged.w_o_scales}})
      take(*to, *from);
    // Set only after every list has been moved in, so an error or exception above keeps the
    // layouts pending.
    deferred.layouts = 0;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Out of memory while uploading the encoder weights"));
  }
}

}  // namespace qbt::weights
