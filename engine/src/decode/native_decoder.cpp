/*
 * Runs a transformer text decoder on the CPU, one token at a time in single precision, over an
 * encoder output of 1500 frames. create_native_decoder checks every weight array against the
 * dimensions and sizes lazily zeroed key/value caches; a failure is kept in `unusable`, and every
 * entry point then returns early. native_decode widens the encoder output, projects it once per
 * layer into the cross caches with OpenBLAS, then lets greedy_decode drive native_decoder_step
 * through the prompt and the generated tokens. Each step writes its position's row into the self
 * caches and attends over rows 0 to position, so steps must come in position order after the cross
 * caches are filled. All products go through the decoder's pool with splits of fixed size.
 */
#include "decode/native_decoder.hpp"

#include "platform/blas.hpp"
#include "platform/console.hpp"
#include "weights/f16.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <new>

namespace qbt::decode {

using error::EngineError;
using error::fail;

namespace {

// ---- weight shapes -----------------------------------------------------

// The loader checks four arrays against the dimensions; the step reads all
// of them, so every other one is checked here once.
std::optional<std::string> check_shapes(const weights::DecoderWeightsView& w) {
  // A d_model of 0 would make the step's positional-row count a division by zero.
  if (w.d_model == 0) return "d_model is 0";
  if (w.d_k == 0) return fmt::format("d_k is 0 (d_model={}, n_heads={})", w.d_model, w.n_heads);
  const auto too_short = [](std::string_view what, std::size_t have, std::uint64_t a, std::uint64_t b)
      -> std::optional<std::string> {
    std::uint64_t need;
    // An overflowing product counts as too short instead of wrapping to a small requirement; for
    // example 51865 tokens by 512 needs 26,554,880 values.
    if (__builtin_mul_overflow(a, b, &need) || have < need)
      return fmt::format("{} has {} values, expected at least {} * {}", what, have, a, b);
    return std::nullopt;
  };
  const std::uint64_t d = w.d_model, ff = w.d_ff;
  if (auto e = too_short("token_embedding", w.token_embedding.size(), w.vocab_size, d)) return e;
  // Requiring at least one positional row keeps `rows - 1` in the step from wrapping below zero.
  if (auto e = too_short("positional_embedding", w.positional_embedding.size(), 1, d)) return e;
  if (auto e = too_short("decoder ln.weight", w.ln_w.size(), 1, d)) return e;
  if (auto e = too_short("decoder ln.bias", w.ln_b.size(), 1, d)) return e;
  for (std::size_t i = 0; i < w.layers.size(); ++i) {
    const auto& l = w.layers[i];
    // Each entry gives the rows and columns the step reads: ffn_w1 is d_ff rows of d_model, ffn_w2
    // is d_model rows of d_ff. There is no key bias, because the step projects keys with a null
    // bias.
    const struct {
      const char* name;
      weights::F16Array values;
      std::uint64_t a, b;
    } arrays[] = {
        {"sa_ln_w", l.sa_ln_w, 1, d},   {"sa_ln_b", l.sa_ln_b, 1, d},     {"sa_wq", l.sa_wq, d, d},
        {"sa_bq", l.sa_bq, 1, d},       {"sa_wk", l.sa_wk, d, d},         {"sa_wv", l.sa_wv, d, d},
        {"sa_bv", l.sa_bv, 1, d},       {"sa_wo", l.sa_wo, d, d},         {"sa_bo", l.sa_bo, 1, d},
        {"ca_ln_w", l.ca_ln_w, 1, d},   {"ca_ln_b", l.ca_ln_b, 1, d},     {"ca_wq", l.ca_wq, d, d},
        {"ca_bq", l.ca_bq, 1, d},       {"ca_wk", l.ca_wk, d, d},         {"ca_wv", l.ca_wv, d, d},
        {"ca_bv", l.ca_bv, 1, d},       {"ca_wo", l.ca_wo, d, d},         {"ca_bo", l.ca_bo, 1, d},
        {"ffn_ln_w", l.ffn_ln_w, 1, d}, {"ffn_ln_b", l.ffn_ln_b, 1, d},   {"ffn_w1", l.ffn_w1, ff, d},
        {"ffn_b1", l.ffn_b1, 1, ff},    {"ffn_w2", l.ffn_w2, d, ff},      {"ffn_b2", l.ffn_b2, 1, d},
    };
    for (const auto& a : arrays)
      if (auto e = too_short(fmt::format("decoder layer {} {}", i, a.name), a.values.size(), a.a, a.b)) return e;
  }
  return std::nullopt;
}

// ---- parallel products -------------------------------------------------

struct MatvecPart {
  // Row-major f16 weights of `rows` rows by the shared `cols`; `y` receives one value per row.
  const std::uint16_t* w;
  const std::uint16_t* bias;  // may be null
  float* y;
  std::size_t rows;
};

// Rows per range: a multiple of the kernels' four-row groups, large enough
// that a range streams several kilobytes of weights.
constexpr std::size_t row_grain = 16;

// Several products over the same input as one pass over the pool.
void parallel_matvecs(ParallelFor& pool, std::initializer_list<MatvecPart> parts, std::size_t cols, const float* x) {
  // The parts are laid end to end as one range of rows; each pool range is clipped against every
  // part's slice. With three parts of 512 rows, a range [500, 520) computes rows 500 to 511 of the
  // first part and rows 0 to 7 of the second.
  std::size_t total = 0;
  for (const auto& p : parts) total += p.rows;
  pool.run(total, row_grain, [&](std::size_t first, std::size_t last) {
    std::size_t base = 0;
    for (const auto& p : parts) {
      const std::size_t lo = std::max(first, base), hi = std::min(last, base + p.rows);
      if (lo < hi) matvec_f16_rows(p.w, cols, x, p.bias, p.y, lo - base, hi - base);
      base += p.rows;
    }
  });
}

// Frames per scoring task and output values per weighted-sum task: fixed
// sizes, so the work splits the same way on any number of cores.
constexpr std::size_t score_block = 64;
constexpr std::size_t value_block = 16;

// Multi-head attention of one query over `count` cached rows (keys and
// values of d_model values each); writes every head's output into `out`.
// Three passes, each spread over the pool: scores by (head, block of
// frames), the softmax by head, and the weighted sum of value rows by
// (head, block of output values), each value summed over the rows in order.
void attend(NativeDecoder& d, const float* q, const float* keys, const float* values, std::size_t count,
            float* out) {
  const std::size_t dm = d.weights.d_model, dk = d.weights.d_k, heads = d.weights.n_heads;
  // Scores are scaled by one over the square root of the head width; for d_k 64 that is 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  float* scores_all = d.scratch.scores.data();

  // Ceiling division: 1500 frames give 24 blocks, the last of 28 frames. Task numbers run head by
  // head, so task = h * blocks + block.
  const std::size_t blocks = (count + score_block - 1) / score_block;
  d.pool->run(heads * blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t task = first; task < last; ++task) {
      const std::size_t h = task / blocks, s0 = task % blocks * score_block;
      const std::size_t s1 = std::min(count, s0 + score_block);
      // Each head's scores sit at a stride of encoder_frames, the per-head size of scratch.scores.
      // Self-attention, with at most 228 rows, uses only the front of each stretch.
      float* scores = scores_all + h * encoder_frames;
      const float* qh = q + h * dk;
      // Row s of the cache starts at s * d_model, and head h's slice starts d_k further per head.
      for (std::size_t s = s0; s < s1; ++s) scores[s] = dot_f32(qh, keys + s * dm + h * dk, dk) * scale;
    }
  });
  // The passes are separate runs, so the softmax starts only after every score block exists, and
  // the sum after every softmax.
  d.pool->run(heads, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t h = first; h < last; ++h) softmax(scores_all + h * encoder_frames, count);
  });
  // With d_k 64 there are 4 tasks per head. `min` below shortens the last task when d_k is not a
  // multiple of 16.
  const std::size_t parts = (dk + value_block - 1) / value_block;
  d.pool->run(heads * parts, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t task = first; task < last; ++task) {
      const std::size_t h = task / parts, j = task % parts * value_block;
      weighted_sum_f32(scores_all + h * encoder_frames, values + h * dk + j, dm, count, out + h * dk + j,
                       std::min(value_block, dk - j));
    }
  });
}

// The residual connection: each sub-layer's output is added back into the running state.
void add_into(float* x, const float* delta, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] += delta[i];
}

void widen_parallel(ParallelFor& pool, const std::uint16_t* in, float* out, std::size_t n) {
  pool.run(n, 4096, [&](std::size_t first, std::size_t last) { f16_to_f32(in + first, out + first, last - first); });
}

// Encoder frames per cross-projection product: a fixed split, so every
// cache row comes out of the same product whatever the number of cores.
constexpr std::size_t frame_block = 128;

// Blocks from this size on are mapped pages of their own.
constexpr std::size_t large_block = std::size_t{1} << 20;

// cache = E · wᵀ (+ bias on every row), 1500 rows of d_model: one
// single-threaded OpenBLAS product per block of frames, the blocks spread
// over our pool. OpenBLAS keeps to one thread (platform/blas), so it has no
// pool of its own to spin next to ours.
void project_cross(ParallelFor& pool, const float* e, const float* w, const std::uint16_t* bias, float* cache,
                   std::size_t dm) {
  // 1500 frames in blocks of 128 give 12 products, the last covering 92 frames.
  const std::size_t blocks = (encoder_frames + frame_block - 1) / frame_block;
  const int n = static_cast<int>(dm);
  pool.run(blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t f0 = b * frame_block, rows = std::min(frame_block, encoder_frames - f0);
      // Each product is a block of frames (rows by d_model) times the widened weights transposed;
      // every leading dimension is d_model because rows are packed.
      platform::sgemm_nt(static_cast<int>(rows), n, n, e + f0 * dm, n, w, n, cache + f0 * dm, n);
      // Keys are projected with no bias; values pass their bias, which is added to every frame of
      // the block.
      if (!bias) continue;
      for (std::size_t f = f0; f < f0 + rows; ++f)
        for (std::size_t i = 0; i < dm; ++i) cache[f * dm + i] += weights::f16_to_f32(bias[i]);
    }
  });
}

// Three stops, each checked on the newest tokens: one token three times (a a a), a pair three
// times (a b a b a b), and a period of three repeated three times (a b c a b c a b c).
bool repeats(const std::vector<std::uint32_t>& t) {
  const std::size_t n = t.size();
  if (n >= 3 && t[n - 1] == t[n - 2] && t[n - 2] == t[n - 3]) return true;
  if (n >= 6 && t[n - 6] == t[n - 4] && t[n - 4] == t[n - 2] && t[n - 5] == t[n - 3] && t[n - 3] == t[n - 1])
    return true;
  if (n >= 9) {
    bool same = true;
    for (std::size_t i = n - 9; i < n - 3 && same; ++i) same = t[i] == t[i + 3];
    if (same) return true;
  }
  return false;
}

}  // namespace

template <class T>
T* ZeroPagesAllocator<T>::allocate(std::size_t n) {
  // Guards n * sizeof(T) against overflow before it is computed.
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
  const std::size_t bytes = n * sizeof(T);
  // Large blocks straight from the kernel, which hands out zero pages
  // lazily; calloc would write them when it reuses freed heap memory.
  if (bytes >= large_block) {
    // Anonymous private mappings read as zero, and their pages are committed only on first write.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // Asking for at least one element makes a null result mean failure, even for n == 0.
  void* p = std::calloc(n ? n : 1, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <class T>
void ZeroPagesAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  // The size picks the same path as allocate did, so `n` must be the count that was allocated.
  if (n * sizeof(T) >= large_block)
    munmap(p, n * sizeof(T));
  else
    std::free(p);
}

// Explicit instantiation matching the extern declaration in the header, the only one the caches
// need.
template struct ZeroPagesAllocator<float>;

NativeDecoder create_native_decoder(weights::DecoderWeights weights, WhisperTokenizer tokenizer, unsigned threads) {
  // Owned weights are wrapped into the shared form so there is a single construction path.
  return create_native_decoder(weights::share_decoder_weights(std::move(weights)), std::move(tokenizer), threads);
}

NativeDecoder create_native_decoder(weights::SharedDecoderWeights weights, WhisperTokenizer tokenizer,
                                    unsigned threads) {
  NativeDecoder d;
  d.weights = std::move(weights.view);
  d.weights_owner = std::move(weights.owner);
  d.tokenizer = std::move(tokenizer);
  // The pool is created even for unusable weights; the early return leaves caches and scratch
  // empty, and every entry point checks `unusable` first.
  d.unusable = check_shapes(d.weights);
  d.pool = std::make_unique<ParallelFor>(threads);
  if (d.unusable) return d;

  const std::size_t dm = d.weights.d_model, layers = d.weights.layers.size();
  try {
    // Sized one by one: copies of a zero vector would write every page.
    for (std::size_t l = 0; l < layers; ++l) {
      // Per layer with d_model 512: a self cache is 116,736 floats (466,944 bytes, from calloc)
      // and a cross cache 768,000 floats (3,072,000 bytes, mapped pages).
      d.self_k_cache.emplace_back(self_cache_positions * dm);
      d.self_v_cache.emplace_back(self_cache_positions * dm);
      d.cross_k_cache.emplace_back(encoder_frames * dm);
      d.cross_v_cache.emplace_back(encoder_frames * dm);
    }
    auto& s = d.scratch;
    for (auto* v : {&s.x, &s.y, &s.q, &s.k, &s.v, &s.attn}) v->assign(dm, 0.0f);
    s.h.assign(d.weights.d_ff, 0.0f);
    s.logits.assign(d.weights.vocab_size, 0.0f);
    s.scores.assign(d.weights.n_heads * encoder_frames, 0.0f);
  } catch (const std::bad_alloc&) {
    d.self_k_cache.clear();
    d.self_v_cache.clear();
    d.cross_k_cache.clear();
    d.cross_v_cache.clear();
    d.scratch = {};
    d.unusable = "out of memory for the decoder's caches";
  }
  return d;
}

void set_native_decoder_language(NativeDecoder& decoder, std::string_view language, bool translate) {
  decoder.language = std::string(language);
  decoder.translate = translate;
}

std::span<const float> native_decoder_step(NativeDecoder& d, std::uint32_t token, std::size_t position) {
  // An empty span tells greedy_decode to stop.
  if (d.unusable || position >= self_cache_positions) return {};
  const auto& w = d.weights;
  const std::size_t dm = w.d_model, ff = w.d_ff;
  auto& s = d.scratch;
  float* x = s.x.data();
  float* y = s.y.data();

  // A token beyond the vocabulary starts from a zero vector instead of reading past the embedding
  // table.
  if (token < w.vocab_size) {
    const std::size_t rows = w.positional_embedding.size() / dm;
    // Positions past the last positional row reuse that row; check_shapes guarantees at least one.
    const std::size_t row = std::min(position, rows - 1);
    const std::uint16_t* te = w.token_embedding.data() + token * dm;
    const std::uint16_t* pe = w.positional_embedding.data() + row * dm;
    for (std::size_t i = 0; i < dm; ++i) x[i] = weights::f16_to_f32(te[i]) + weights::f16_to_f32(pe[i]);
  } else {
    std::fill(s.x.begin(), s.x.end(), 0.0f);
  }

  for (std::size_t l = 0; l < w.layers.size(); ++l) {
    const auto& L = w.layers[l];
    float* k_row = d.self_k_cache[l].data() + position * dm;
    float* v_row = d.self_v_cache[l].data() + position * dm;

    layer_norm(x, L.sa_ln_w.data(), L.sa_ln_b.data(), y, dm);
    // This position's key and value go straight into its cache rows, so the attention below sees
    // them as its last row.
    parallel_matvecs(*d.pool,
                     {{L.sa_wq.data(), L.sa_bq.data(), s.q.data(), dm},
                      {L.sa_wk.data(), nullptr, k_row, dm},
                      {L.sa_wv.data(), L.sa_bv.data(), v_row, dm}},
                     dm, y);
    // position + 1 rows are read, rows 0 to position; later rows are never read, whatever they
    // hold.
    attend(d, s.q.data(), d.self_k_cache[l].data(), d.self_v_cache[l].data(), position + 1, s.attn.data());
    // s.k serves as the output buffer here, free because the step's key went into the cache.
    parallel_matvecs(*d.pool, {{L.sa_wo.data(), L.sa_bo.data(), s.k.data(), dm}}, dm, s.attn.data());
    add_into(x, s.k.data(), dm);

    layer_norm(x, L.ca_ln_w.data(), L.ca_ln_b.data(), y, dm);
    parallel_matvecs(*d.pool, {{L.ca_wq.data(), L.ca_bq.data(), s.q.data(), dm}}, dm, y);
    // Cross-attention reads all 1500 frames that native_decode projected before decoding.
    attend(d, s.q.data(), d.cross_k_cache[l].data(), d.cross_v_cache[l].data(), encoder_frames, s.attn.data());
    parallel_matvecs(*d.pool, {{L.ca_wo.data(), L.ca_bo.data(), s.k.data(), dm}}, dm, s.attn.data());
    add_into(x, s.k.data(), dm);

    layer_norm(x, L.ffn_ln_w.data(), L.ffn_ln_b.data(), y, dm);
    float* h = s.h.data();
    // GELU is applied to each range right after its rows are computed; every h[i] depends only on
    // its own row.
    d.pool->run(ff, row_grain, [&](std::size_t first, std::size_t last) {
      matvec_f16_rows(L.ffn_w1.data(), dm, y, L.ffn_b1.data(), h, first, last);
      for (std::size_t i = first; i < last; ++i) h[i] = gelu_tanh(h[i]);
    });
    // The second product reads d_ff columns of `h` and maps them back to d_model.
    parallel_matvecs(*d.pool, {{L.ffn_w2.data(), L.ffn_b2.data(), s.k.data(), dm}}, ff, h);
    add_into(x, s.k.data(), dm);
  }

  layer_norm(x, w.ln_w.data(), w.ln_b.data(), y, dm);
  // Logits reuse the token embedding as the output matrix, one row per vocabulary entry, with no
  // bias.
  parallel_matvecs(*d.pool, {{w.token_embedding.data(), nullptr, s.logits.data(), w.vocab_size}}, dm, y);
  // The span points into scratch and is overwritten by the next step.
  return s.logits;
}

std::vector<std::uint32_t> greedy_decode(const StepFn& step, std::uint64_t vocab_size, std::string_view language,
                                         bool translate) {
  // The special ids depend on the vocabulary size.
  const SpecialTokens sp = special_tokens(vocab_size);
  const std::uint32_t task = translate ? sp.translate : sp.transcribe;

  const auto first = step(sp.start_of_transcript, 0);
  std::uint32_t lang;
  // Detection must read `first` before the next step overwrites the shared logits.
  if (auto configured = language_token_id(language, vocab_size)) {
    lang = *configured;
  } else {
    lang = detect_language_token(first, sp);
    platform::err("[quibbit] detected language token: {}", lang);
  }
  // The logits of the rest of the prompt are not used.
  step(lang, 1);
  step(task, 2);
  step(sp.no_timestamps, 3);

  std::vector<std::uint32_t> tokens;
  // `fed` is both the next step's input and the one token excluded from the choice that follows
  // it.
  std::uint32_t fed = sp.no_timestamps;
  // Positions 4 to 223 allow at most 220 generated tokens.
  for (std::uint32_t position = 4; position <= last_decode_position; ++position) {
    const auto logits = step(fed, position);
    if (logits.empty()) break;
    // Timestamps and the token just fed count as minus infinity; the first
    // of equal values wins.
    std::uint32_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    // Ids from the first timestamp up are never considered.
    const std::size_t end = std::min<std::size_t>(logits.size(), sp.first_timestamp);
    for (std::uint32_t i = 0; i < end; ++i) {
      // The strict comparison keeps the first of equal values; if nothing beats minus infinity,
      // the choice stays 0.
      if (i != fed && logits[i] > best_value) {
        best_value = logits[i];
        best = i;
      }
    }
    // The end-of-text token stops decoding without being appended.
    if (best == sp.end_of_text) break;
    tokens.push_back(best);
    // The check follows the append, so the repeated tokens stay in the result.
    if (repeats(tokens)) break;
    fed = best;
  }
  return tokens;
}

error::Result<std::string> native_decode(NativeDecoder& d, std::span<const std::uint16_t> encoder_out) {
  if (d.unusable) return fail(EngineError::decoder(*d.unusable));
  const std::size_t dm = d.weights.d_model;
  const std::size_t expected = dm * encoder_frames;
  // Only the first 1500 frames are read; a longer input is accepted.
  if (encoder_out.size() < expected)
    return fail(EngineError::decoder(
        fmt::format("encoder_out too short: got {} elements, expected {}", encoder_out.size(), expected)));
  if (std::string why; !platform::blas_available(&why))
    return fail(EngineError::decoder(fmt::format("OpenBLAS unavailable: {}", why)));

  // Self caches are cleared for each recording; the cross caches are rewritten in full below.
  for (auto& c : d.self_k_cache) std::fill(c.begin(), c.end(), 0.0f);
  for (auto& c : d.self_v_cache) std::fill(c.begin(), c.end(), 0.0f);

  // Temporary f32 copies: 1500 by d_model for the encoder output and d_model by d_model for each
  // weight, reused across layers.
  std::vector<float> e, wk, wv;
  try {
    e.resize(expected);
    wk.resize(dm * dm);
    wv.resize(dm * dm);
  } catch (const std::bad_alloc&) {
    // Caches are left as they are; the next call starts again from clearing them.
    return fail(EngineError::decoder("out of memory for the cross-attention projection"));
  }
  widen_parallel(*d.pool, encoder_out.data(), e.data(), expected);
  for (std::size_t l = 0; l < d.weights.layers.size(); ++l) {
    const auto& L = d.weights.layers[l];
    widen_parallel(*d.pool, L.ca_wk.data(), wk.data(), dm * dm);
    widen_parallel(*d.pool, L.ca_wv.data(), wv.data(), dm * dm);
    project_cross(*d.pool, e.data(), wk.data(), nullptr, d.cross_k_cache[l].data(), dm);
    project_cross(*d.pool, e.data(), wv.data(), L.ca_bv.data(), d.cross_v_cache[l].data(), dm);
  }
  // The temporaries are released before the token loop, which only reads the caches.
  e = {};
  wk = {};
  wv = {};

  const auto tokens = greedy_decode(
      [&](std::uint32_t token, std::uint32_t position) { return native_decoder_step(d, token, position); },
      d.weights.vocab_size, d.language, d.translate);

  // decode_tokens drops all leading whitespace, so text that is nothing but
  // whitespace comes back empty.
  std::string text = decode_tokens(d.tokenizer, tokens);
  // An empty result becomes a fixed placeholder instead of an empty string.
  if (text.empty()) return std::string("(no speech detected)");
  return text;
}

}  // namespace qbt::decode
