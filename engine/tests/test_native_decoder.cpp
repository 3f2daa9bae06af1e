/*
 * Tests for the CPU decoder: a small model store is written and loaded once per suite, and
 * `native_decode` and `native_decoder_step` are checked against `ReferenceDecoder`, a scalar
 * decoder that reads the same f16 weights. Further tests cover results that do not change with
 * thread count or earlier decodes, the language-detection line, encoder length checks, refusal of
 * undersized weight arrays, and caches that stay unbacked by memory until the first decode. After
 * those, `greedy_decode` is driven on its own by scripted logits. The file ends with the math
 * kernels of each available ISA tier, compared with scalar sums, and with `ParallelFor`.
 */
#include "decode/native_decoder.hpp"

#include "fixtures/model_store.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/f16.hpp"
#include "weights/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <random>

using namespace qbt::decode;
using qbt::weights::DecoderWeights;
using qbt::weights::f16_to_f32;
using qbt::weights::f32_to_f16;

namespace {

// Masks logits and seeds the running maximum in attention, so a row of all minus infinity leaves
// every score equal.
constexpr float neg_inf = -std::numeric_limits<float>::infinity();

// ---- a plain scalar decoder, written from the procedure's description ----

class ReferenceDecoder {
 public:
  // Keeps a reference to the weights, which must outlive this object; `d_` is the model width used
  // as the row stride of every cache.
  explicit ReferenceDecoder(const DecoderWeights& w) : w_(w), d_(w.d_model) {}

  // Builds the cross caches, feeds the four prompt tokens at positions 0 to 3, then picks greedily
  // from position 4. `detected` is written only when the language name has no token id and the
  // first step's logits chose one.
  std::vector<std::uint32_t> decode(const std::vector<std::uint16_t>& enc, const std::string& language, bool translate,
                                    std::optional<std::uint32_t>* detected = nullptr) {
    const std::size_t L = w_.layers.size();
    // There are 228 self-attention rows, for positions 0 to 227; `StepLogitsAgreeWithTheReference`
    // steps position 227 directly after a decode.
    self_k_.assign(L, std::vector<float>(228 * d_, 0.0f));
    self_v_.assign(L, std::vector<float>(228 * d_, 0.0f));
    // Cross keys and values are computed once per decode from the first 1500 encoder frames. Keys
    // get no bias and values get `ca_bv`, matching the self-attention key projection, which also
    // has none.
    cross_k_.assign(L, std::vector<float>(1500 * d_));
    cross_v_.assign(L, std::vector<float>(1500 * d_));
    for (std::size_t l = 0; l < L; ++l) {
      const auto& layer = w_.layers[l];
      for (std::size_t f = 0; f < 1500; ++f)
        for (std::size_t o = 0; o < d_; ++o) {
          float k = 0, v = 0;
          for (std::size_t i = 0; i < d_; ++i) {
            const float e = f16_to_f32(enc[f * d_ + i]);
            k += e * f16_to_f32(layer.ca_wk[o * d_ + i]);
            v += e * f16_to_f32(layer.ca_wv[o * d_ + i]);
          }
          cross_k_[l][f * d_ + o] = k;
          cross_v_[l][f * d_ + o] = v + f16_to_f32(layer.ca_bv[o]);
        }
    }
    // A vocabulary above 51865 moves the later special tokens up by one. For example, 51866 gives
    // no-timestamps 50364 and translate 50359, while 51865 gives 50363 and 50358. Transcribe is
    // always the token just after translate.
    const bool large = w_.vocab_size > 51865;
    const std::uint32_t eot = 50257, sot = 50258, notimestamps = large ? 50364 : 50363;
    const std::uint32_t first_ts = large ? 50365 : 50364, translate_tok = large ? 50359 : 50358;
    const std::uint32_t task = translate ? translate_tok : translate_tok + 1;

    // The logits of the start token are read only when detection is needed.
    std::vector<float> logits = step(sot, 0);
    std::uint32_t lang;
    if (auto id = language_token_id(language, w_.vocab_size)) {
      lang = *id;
    } else {
      // Scans the language tokens below translate. The `>=` lets a later token win a tie.
      lang = 50259;
      for (std::uint32_t t = 50259; t < translate_tok; ++t)
        if (logits[t] >= logits[lang]) lang = t;
      if (detected) *detected = lang;
    }
    step(lang, 1);
    step(task, 2);
    step(notimestamps, 3);

    std::vector<std::uint32_t> out;
    std::uint32_t fed = notimestamps;
    // Positions 4 to 223 allow at most 220 generated tokens. Each step feeds the token chosen by
    // the step before it.
    for (std::uint32_t pos = 4; pos <= 223; ++pos) {
      logits = step(fed, pos);
      // Timestamp tokens and the token just fed can never be chosen. The scan below uses a strict
      // `>`, so ties go to the lowest index, and when everything is minus infinity token 0 is
      // chosen.
      for (std::size_t t = first_ts; t < logits.size(); ++t) logits[t] = neg_inf;
      if (fed < logits.size()) logits[fed] = neg_inf;
      std::uint32_t best = 0;
      for (std::uint32_t t = 1; t < logits.size(); ++t)
        if (logits[t] > logits[best]) best = t;
      if (best == eot) break;
      out.push_back(best);
      const std::size_t n = out.size();
      // True when the last `3b` tokens are one block of `b` repeated three times. For example,
      // with b = 2 and output A B A B A B, indices 0 to 3 each equal the token two places later,
      // so generation stops after the sixth token.
      auto block_repeats = [&](std::size_t b) {
        if (n < 3 * b) return false;
        for (std::size_t i = n - 3 * b; i < n - b; ++i)
          if (out[i] != out[i + b]) return false;
        return true;
      };
      if (block_repeats(1) || block_repeats(2) || block_repeats(3)) break;
      fed = best;
    }
    return out;
  }

  // A token at or past `vocab_size` gets a zero input vector instead of an embedding, and the
  // position is clamped to the last positional row. Because K and V are written to row `p` and
  // attention covers rows 0 to p, all earlier positions must already hold values.
  std::vector<float> step(std::uint32_t t, std::size_t p) {
    std::vector<float> x(d_, 0.0f);
    if (t < w_.vocab_size) {
      const std::size_t rows = w_.positional_embedding.size() / d_;
      const std::size_t row = std::min(p, rows - 1);
      for (std::size_t i = 0; i < d_; ++i)
        x[i] = f16_to_f32(w_.token_embedding[t * d_ + i]) + f16_to_f32(w_.positional_embedding[row * d_ + i]);
    }
    for (std::size_t l = 0; l < w_.layers.size(); ++l) {
      const auto& L = w_.layers[l];
      auto y = norm(x, L.sa_ln_w, L.sa_ln_b);
      auto q = project(L.sa_wq, &L.sa_bq, y);
      auto k = project(L.sa_wk, nullptr, y);
      auto v = project(L.sa_wv, &L.sa_bv, y);
      std::copy(k.begin(), k.end(), self_k_[l].begin() + p * d_);
      std::copy(v.begin(), v.end(), self_v_[l].begin() + p * d_);
      add(x, project(L.sa_wo, &L.sa_bo, attention(q, self_k_[l], self_v_[l], p + 1)));
      y = norm(x, L.ca_ln_w, L.ca_ln_b);
      q = project(L.ca_wq, &L.ca_bq, y);
      add(x, project(L.ca_wo, &L.ca_bo, attention(q, cross_k_[l], cross_v_[l], 1500)));
      y = norm(x, L.ffn_ln_w, L.ffn_ln_b);
      auto h = project(L.ffn_w1, &L.ffn_b1, y);
      // GELU in its tanh form, where 0.7978845 is sqrt(2/pi).
      for (float& e : h) e = 0.5f * e * (1.0f + std::tanh(0.7978845f * (e + 0.044715f * e * e * e)));
      add(x, project(L.ffn_w2, &L.ffn_b2, h));
    }
    const auto y = norm(x, w_.ln_w, w_.ln_b);
    // The output logits reuse the token embedding as their projection, one dot product per
    // vocabulary row.
    std::vector<float> logits(w_.vocab_size);
    for (std::size_t t2 = 0; t2 < w_.vocab_size; ++t2) {
      float s = 0;
      for (std::size_t i = 0; i < d_; ++i) s += f16_to_f32(w_.token_embedding[t2 * d_ + i]) * y[i];
      logits[t2] = s;
    }
    return logits;
  }

 private:
  // Layer norm with the population variance and epsilon 1e-5; gain and bias are widened from f16
  // for each element.
  std::vector<float> norm(const std::vector<float>& x, const std::vector<std::uint16_t>& g,
                          const std::vector<std::uint16_t>& b) const {
    float mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= x.size();
    for (float v : x) var += (v - mean) * (v - mean);
    var /= x.size();
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      out[i] = (x[i] - mean) / std::sqrt(var + 1e-5f) * f16_to_f32(g[i]) + f16_to_f32(b[i]);
    return out;
  }
  static std::vector<float> project(const std::vector<std::uint16_t>& w, const std::vector<std::uint16_t>* b,
                                    const std::vector<float>& in) {
    // The row count is taken from the weight length divided by the input length, so the input's
    // size fixes the column count.
    const std::size_t rows = w.size() / in.size();
    std::vector<float> out(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      float s = 0;
      for (std::size_t i = 0; i < in.size(); ++i) s += f16_to_f32(w[r * in.size() + i]) * in[i];
      out[r] = s + (b ? f16_to_f32((*b)[r]) : 0.0f);
    }
    return out;
  }
  // Scaled dot-product attention run separately for each head's `d_k` slice over `count` cache
  // rows of stride `d_`. The maximum score is subtracted before `exp` so that large scores do not
  // overflow.
  std::vector<float> attention(const std::vector<float>& q, const std::vector<float>& K, const std::vector<float>& V,
                               std::size_t count) const {
    const std::size_t dk = w_.d_k;
    std::vector<float> out(d_, 0.0f);
    for (std::size_t h = 0; h < w_.n_heads; ++h) {
      std::vector<float> s(count);
      float m = neg_inf;
      for (std::size_t j = 0; j < count; ++j) {
        float dot = 0;
        for (std::size_t i = 0; i < dk; ++i) dot += q[h * dk + i] * K[j * d_ + h * dk + i];
        s[j] = dot / std::sqrt(float(dk));
        m = std::max(m, s[j]);
      }
      float sum = 0;
      for (float& e : s) sum += (e = std::exp(e - m));
      for (std::size_t j = 0; j < count; ++j)
        for (std::size_t i = 0; i < dk; ++i) out[h * dk + i] += s[j] / sum * V[j * d_ + h * dk + i];
    }
    return out;
  }
  static void add(std::vector<float>& x, const std::vector<float>& d) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += d[i];
  }

  const DecoderWeights& w_;
  std::size_t d_;
  std::vector<std::vector<float>> self_k_, self_v_, cross_k_, cross_v_;
};

// ---- fixture: a small model with the real vocabulary size ----

class NativeDecoderTest : public ::testing::Test {
 protected:
  // Builds one small model with scale 0.05 and seed 7, then loads its manifest, decoder weights
  // and vocabulary. The weights and tokenizer are moved to the heap so that every test in the
  // suite shares them.
  static void SetUpTestSuite() {
    qbt::fixtures::TempDir tmp;
    auto spec = qbt::fixtures::StoreSpec::small();
    spec.scale = 0.05f;
    spec.seed = 7;
    auto dir = qbt::fixtures::write_model_store(tmp.path(), spec);
    ASSERT_TRUE(dir) << dir.error();
    auto manifest = qbt::weights::load_manifest(*dir);
    ASSERT_TRUE(manifest) << manifest.error();
    auto weights = qbt::weights::load_decoder_weights(*manifest);
    ASSERT_TRUE(weights && *weights) << (weights ? "none" : weights.error());
    auto tokenizer = load_vocab(*dir / "vocab.json");
    ASSERT_TRUE(tokenizer) << tokenizer.error().display();
    weights_ = new DecoderWeights(std::move(**weights));
    tokenizer_ = new WhisperTokenizer(std::move(*tokenizer));
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete tokenizer_;
  }

  // Passing `w` swaps in modified weights for one test. A `threads` value of 0 is passed through
  // to `create_native_decoder` unchanged.
  static NativeDecoder make(std::string_view language = "en", bool translate = false, unsigned threads = 0,
                            const DecoderWeights* w = nullptr) {
    auto d = create_native_decoder(w ? *w : *weights_, *tokenizer_, threads);
    set_native_decoder_language(d, language, translate);
    return d;
  }

  // Produces `d_model * 1500 + extra` f16 values. Every frame is the same vector `common`, scaled
  // by 2, plus independent noise of scale 0.5.
  static std::vector<std::uint16_t> encoder_output(std::uint32_t seed, std::size_t extra = 0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // What all frames share is what survives cross-attention's averaging.
    std::vector<float> common(weights_->d_model);
    for (auto& v : common) v = 2.0f * dist(rng);
    std::vector<std::uint16_t> e(weights_->d_model * 1500 + extra);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = f32_to_f16(common[i % common.size()] + 0.5f * dist(rng));
    return e;
  }

  // Tokens of a real decode, recovered through the greedy seam by running
  // the same decoder with a recording step.
  static std::vector<std::uint32_t> decode_tokens_of(NativeDecoder& d, const std::vector<std::uint16_t>& enc) {
    auto text = native_decode(d, enc);  // fills the cross caches
    EXPECT_TRUE(text) << text.error().display();
    // The second pass runs the same greedy loop through the step seam, so the returned ids are the
    // tokens `native_decode` chose. This depends on `greedy_decode` using the decoder's own
    // language and task.
    return greedy_decode([&](std::uint32_t t, std::uint32_t p) { return native_decoder_step(d, t, p); },
                         d.weights.vocab_size, d.language, d.translate);
  }

  // Set in `SetUpTestSuite` and freed in `TearDownTestSuite`.
  static DecoderWeights* weights_;
  static WhisperTokenizer* tokenizer_;
};

DecoderWeights* NativeDecoderTest::weights_ = nullptr;
WhisperTokenizer* NativeDecoderTest::tokenizer_ = nullptr;

}  // namespace

// For each seed, both the text and the token ids must equal the reference's. The ids are recovered
// with `decode_tokens_of`.
TEST_F(NativeDecoderTest, MatchesTheScalarReferenceDecoder) {
  auto d = make("en");
  ReferenceDecoder ref(*weights_);
  for (std::uint32_t seed : {1u, 5u, 8u}) {
    const auto enc = encoder_output(seed);
    const auto expected = ref.decode(enc, "en", false);
    ASSERT_FALSE(expected.empty());
    const auto text = native_decode(d, enc);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, decode_tokens(*tokenizer_, expected)) << "seed " << seed;
    EXPECT_EQ(decode_tokens_of(d, enc), expected) << "seed " << seed;
  }
}

// After both decoders decode the same input, single steps are compared. They include prompt
// tokens, an id past the vocabulary (zero input vector), and position 227, the last cache row.
// Position 228 must return no logits.
TEST_F(NativeDecoderTest, StepLogitsAgreeWithTheReference) {
  auto d = make("en");
  const auto enc = encoder_output(4);
  ASSERT_TRUE(native_decode(d, enc));
  ReferenceDecoder ref(*weights_);
  ref.decode(enc, "en", false);  // leaves its caches filled the same way
  const std::pair<std::uint32_t, std::size_t> steps[] = {{50258, 0}, {50259, 1}, {50359, 2}, {50363, 3}, {11, 4},
                                                         {99999, 5}, {1000, 227}};
  for (const auto& [token, pos] : steps) {
    const auto want = ref.step(token, pos);
    const auto got = native_decoder_step(d, token, pos);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    EXPECT_LT(worst, 2e-4) << "token " << token << " at " << pos;
  }
  EXPECT_TRUE(native_decoder_step(d, 11, 228).empty());
}

// Logits from one and three threads must agree bit for bit. A decode of another encoder output in
// between must not change the tokens, so per-decode state is fully reset.
TEST_F(NativeDecoderTest, ResultsDoNotDependOnTheNumberOfThreadsOrEarlierDecodes) {
  const auto enc = encoder_output(5);
  auto one = make("en", false, 1);
  auto three = make("en", false, 3);
  const auto tokens = decode_tokens_of(one, enc);
  EXPECT_EQ(decode_tokens_of(three, enc), tokens);
  for (std::uint32_t pos = 0; pos < 6; ++pos) {
    const auto a = native_decoder_step(one, 400 + pos, pos);
    const std::vector<float> first(a.begin(), a.end());
    const auto b = native_decoder_step(three, 400 + pos, pos);
    ASSERT_TRUE(std::equal(first.begin(), first.end(), b.begin(), b.end())) << pos;  // bit for bit
  }
  // Another recording in between leaves no trace.
  ASSERT_TRUE(native_decode(three, encoder_output(6)));
  EXPECT_EQ(decode_tokens_of(three, enc), tokens);
}

// With "auto", stderr holds exactly one line naming the token the reference detected. A configured
// language prints nothing.
TEST_F(NativeDecoderTest, DetectionLineWithAutoAndNoneWithAConfiguredLanguage) {
  const auto enc = encoder_output(8);
  auto automatic = make("auto");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(native_decode(automatic, enc));
  const std::string auto_err = ::testing::internal::GetCapturedStderr();

  ReferenceDecoder ref(*weights_);
  std::optional<std::uint32_t> detected;
  const auto expected = ref.decode(enc, "auto", false, &detected);
  ASSERT_TRUE(detected);
  EXPECT_EQ(auto_err, fmt::format("[quibbit] detected language token: {}\n", *detected));

  auto german = make("de");
  ::testing::internal::CaptureStderr();
  const auto text = native_decode(german, enc);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, decode_tokens(*tokenizer_, ref.decode(enc, "de", false)));
}

// With d_model 128, a full encoder output is 128 * 1500 = 192000 elements. Anything past that is
// ignored, one element fewer is a Decoder error, and an empty span fails.
TEST_F(NativeDecoderTest, EncoderOutputLength) {
  auto d = make("en");
  const auto enc = encoder_output(9, 1000);  // longer input: only 1500 frames are read
  const auto full = native_decode(d, enc);
  ASSERT_TRUE(full) << full.error().display();
  const auto exact = native_decode(d, std::span(enc).first(128 * 1500));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(*exact, *full);

  const auto short_ = native_decode(d, std::span(enc).first(128 * 1500 - 1));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().kind, qbt::error::ErrorKind::Decoder);
  EXPECT_EQ(short_.error().display(), "Decoder error: encoder_out too short: got 191999 elements, expected 192000");
  EXPECT_FALSE(native_decode(d, {}));
}

TEST_F(NativeDecoderTest, EndOfTextFirstMeansNoSpeech) {
  // The final norm outputs its bias alone, and only end of text lines up
  // with it: every step chooses end of text.
  DecoderWeights w = *weights_;
  // With gain 0 the final norm returns its bias of all ones. Row 50257 of the embedding (elements
  // 50257*128 to 50258*128) becomes all ones, so its logit is 128.
  std::fill(w.ln_w.begin(), w.ln_w.end(), f32_to_f16(0.0f));
  std::fill(w.ln_b.begin(), w.ln_b.end(), f32_to_f16(1.0f));
  std::fill(w.token_embedding.begin() + 50257 * 128, w.token_embedding.begin() + 50258 * 128, f32_to_f16(1.0f));
  // End of text chosen at the first generated position leaves no tokens, which becomes the
  // no-speech text.
  auto d = make("en", false, 0, &w);
  const auto text = native_decode(d, encoder_output(10));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "(no speech detected)");
}

TEST_F(NativeDecoderTest, ShortArraysAreRefusedNotRead) {
  struct Case {
    std::function<void(DecoderWeights&)> damage;
    const char* message;
  };
  // Each case damages one array in a copy of the weights. For example, vocab 51866 needs 51866 *
  // 128 embedding values, but 51865 * 128 = 6638720 are present.
  const Case cases[] = {
      {[](DecoderWeights& w) { w.layers[1].ca_wv.resize(100); },
       "Decoder error: decoder layer 1 ca_wv has 100 values, expected at least 128 * 128"},
      {[](DecoderWeights& w) { w.layers[0].ffn_b1.clear(); },
       "Decoder error: decoder layer 0 ffn_b1 has 0 values, expected at least 1 * 512"},
      {[](DecoderWeights& w) { w.positional_embedding.resize(127); },
       "Decoder error: positional_embedding has 127 values, expected at least 1 * 128"},
      {[](DecoderWeights& w) { w.ln_b.resize(5); }, "Decoder error: decoder ln.bias has 5 values, expected at least 1 * 128"},
      {[](DecoderWeights& w) { w.vocab_size = 51866; },
       "Decoder error: token_embedding has 6638720 values, expected at least 51866 * 128"},
      {[](DecoderWeights& w) { w.d_k = 0; }, "Decoder error: d_k is 0 (d_model=128, n_heads=2)"},
  };
  for (const auto& c : cases) {
    DecoderWeights w = *weights_;
    c.damage(w);
    auto d = make("en", false, 2, &w);
    const auto r = native_decode(d, encoder_output(11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    // After a refusal, stepping also returns no logits instead of reading the short array.
    EXPECT_TRUE(native_decoder_step(d, 1, 0).empty());
  }
}

namespace {

// Counts resident pages with `mincore`, whose result holds one byte per page with the low bit set
// when resident. It returns `SIZE_MAX` when the call fails, which includes a start address that is
// not page-aligned.
std::size_t resident_pages(const void* data, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(data), bytes, in_core.data()) != 0) return SIZE_MAX;
  return static_cast<std::size_t>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; }));
}

}  // namespace

// The CPU decoder is mostly the fallback: its caches (hundreds of megabytes
// for the large models) must cost nothing until it decodes.
TEST(NativeDecoderCaches, TakeNoMemoryUntilTheFirstDecode) {
  DecoderWeights w;  // all zero; d_model 256 makes each cross cache 1.5 MB
  w.d_model = 256, w.n_heads = 4, w.d_k = 64, w.d_ff = 512, w.vocab_size = 51865;
  w.token_embedding.assign(w.vocab_size * 256, 0);
  w.positional_embedding.assign(448 * 256, 0);
  auto& l = w.layers.emplace_back();
  for (auto* v : {&l.sa_ln_w, &l.sa_ln_b, &l.sa_bq, &l.sa_bv, &l.sa_bo, &l.ca_ln_w, &l.ca_ln_b, &l.ca_bq, &l.ca_bv,
                  &l.ca_bo, &l.ffn_ln_w, &l.ffn_ln_b, &l.ffn_b2})
    v->assign(256, 0);
  for (auto* v : {&l.sa_wq, &l.sa_wk, &l.sa_wv, &l.sa_wo, &l.ca_wq, &l.ca_wk, &l.ca_wv, &l.ca_wo}) v->assign(256 * 256, 0);
  l.ffn_w1.assign(512 * 256, 0), l.ffn_b1.assign(512, 0), l.ffn_w2.assign(256 * 512, 0);
  w.ln_w.assign(256, 0), w.ln_b.assign(256, 0);

  // The weights are moved in with an empty tokenizer and two threads. Before any decode, neither
  // cross cache may have a resident page.
  auto d = create_native_decoder(std::move(w), WhisperTokenizer{}, 2);
  ASSERT_FALSE(d.unusable) << *d.unusable;
  const auto bytes = [](const ZeroedFloats& c) { return c.size() * sizeof(float); };
  for (const auto* cache : {&d.cross_k_cache[0], &d.cross_v_cache[0]}) {
    ASSERT_EQ(cache->size(), 1500u * 256);
    EXPECT_EQ(resident_pages(cache->data(), bytes(*cache)), 0u);
  }
  set_native_decoder_language(d, "en", false);
  // An all-zero input and all-zero weights fill the caches with zeros, so every page of the key
  // cache becomes resident while the values stay 0.
  ASSERT_TRUE(native_decode(d, std::vector<std::uint16_t>(1500 * 256, 0)));
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_pages(d.cross_k_cache[0].data(), bytes(d.cross_k_cache[0])),
            (bytes(d.cross_k_cache[0]) + page - 1) / page);
  EXPECT_EQ(d.cross_v_cache[0][1234], 0.0f);
}

// ---- the generation logic, driven by scripted logits ----

namespace {

// Logits over a real-size vocabulary where `next(fed)` scores highest.
struct ScriptedModel {
  // The default size 51865 selects the smaller special-token layout.
  std::uint64_t vocab = 51865;
  std::function<std::uint32_t(std::uint32_t fed, std::uint32_t pos)> next;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fed;  // (token, position)
  std::vector<float> logits;

  // The step captures `this`, so the model must stay in place while it is used. The returned span
  // points into `logits` and is valid until the next call.
  StepFn step() {
    return [this](std::uint32_t t, std::uint32_t p) -> std::span<const float> {
      fed.emplace_back(t, p);
      logits.assign(vocab, 0.0f);
      if (next) logits[next(t, p)] = 5.0f;
      return logits;
    };
  }
};

}  // namespace

// "de" resolves to 50261. End of text at every step gives empty output after exactly five calls:
// the four prompt tokens, then no-timestamps fed at position 4.
TEST(GreedyDecode, PromptTaskTokenFollowsTheVocabularySize) {
  struct Case {
    std::uint64_t vocab;
    bool translate;
    std::uint32_t task, no_timestamps;
  };
  const Case cases[] = {{51866, true, 50359, 50364}, {51866, false, 50360, 50364},
                        {51865, true, 50358, 50363}, {51865, false, 50359, 50363}};
  for (const auto& c : cases) {
    ScriptedModel m;
    m.vocab = c.vocab;
    m.next = [](std::uint32_t, std::uint32_t) { return 50257u; };
    EXPECT_TRUE(greedy_decode(m.step(), c.vocab, "de", c.translate).empty());
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> prompt{
        {50258, 0}, {50261, 1}, {c.task, 2}, {c.no_timestamps, 3}, {c.no_timestamps, 4}};
    EXPECT_EQ(m.fed, prompt) << c.vocab << " " << c.translate;
  }
}

// During the prompt (positions below 4) end of text is scored but ignored. From position 4 the
// cycle repeats, so the last fed position is 3 plus the kept count; for example, 6 tokens give
// position 9.
TEST(GreedyDecode, RepetitionStops) {
  struct Case {
    std::vector<std::uint32_t> cycle;
    std::size_t kept;
  };
  // A B A B A B stops after the sixth token, A B C x3 after the ninth; a
  // longer cycle runs until position 223 (220 tokens).
  const Case cases[] = {{{100, 200}, 6}, {{100, 200, 300}, 9}, {{100, 200, 300, 400}, 220}};
  for (const auto& c : cases) {
    ScriptedModel m;
    std::size_t produced = 0;
    m.next = [&](std::uint32_t, std::uint32_t pos) { return pos < 4 ? 50257u : c.cycle[produced++ % c.cycle.size()]; };
    const auto tokens = greedy_decode(m.step(), m.vocab, "en", false);
    ASSERT_EQ(tokens.size(), c.kept);
    for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], c.cycle[i % c.cycle.size()]);
    EXPECT_EQ(m.fed.back().second, 3 + c.kept);
  }
}

// Masking leaves minus infinity unchanged, and the strict scan keeps index 0. Three zeros in a row
// then trigger the one-token repeat check.
TEST(GreedyDecode, ThreeEqualTokensStopWhenNothingElseIsLeft) {
  // Every logit at minus infinity: the first index wins even when just fed.
  std::vector<float> logits(51865, neg_inf);
  const auto tokens =
      greedy_decode([&](std::uint32_t, std::uint32_t) { return std::span<const float>(logits); }, 51865, "en", false);
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{0, 0, 0}));
}

// Timestamps at 50364 and 51000 and the fed token (50) are masked. At positions 4 to 7, 7 and 9
// alternate, and from position 8 end of text at 20 wins. The first token fed after the prompt is
// no-timestamps.
TEST(GreedyDecode, FedTokenAndTimestampsAreNeverChosenTiesGoToTheFirst) {
  std::vector<float> logits(51865, 0.0f);
  std::vector<std::uint32_t> fed;
  const auto step = [&](std::uint32_t t, std::uint32_t pos) -> std::span<const float> {
    std::fill(logits.begin(), logits.end(), 0.0f);
    if (pos < 4) return logits;
    fed.push_back(t);
    logits[50364] = 100.0f;  // a timestamp
    logits[51000] = 90.0f;   // another
    logits[t] = 50.0f;       // the token just fed
    logits[7] = logits[9] = 10.0f;
    logits[50257] = pos >= 8 ? 20.0f : 0.0f;  // end of text from position 8
    return logits;
  };
  const auto tokens = greedy_decode(step, 51865, "en", false);
  // 7 wins the tie with 9 except right after 7 was fed.
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{7, 9, 7, 9}));
  EXPECT_EQ(fed.front(), 50363u);
}

// Only the position-0 step after the start token scores 50300, and that token is fed at position
// 1.
TEST(GreedyDecode, DetectionUsesTheFirstStepsLogits) {
  ScriptedModel m;
  m.next = [](std::uint32_t t, std::uint32_t pos) { return pos == 0 && t == 50258 ? 50300u : 50257u; };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(greedy_decode(m.step(), m.vocab, "auto", false).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quibbit] detected language token: 50300\n");
  EXPECT_EQ(m.fed[1], (std::pair<std::uint32_t, std::uint32_t>{50300, 1}));
  // Cantonese has no token in this vocabulary: detected as well.
  ::testing::internal::CaptureStderr();
  m.fed.clear();
  greedy_decode(m.step(), m.vocab, "yue", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quibbit] detected language token: 50300\n");
}

// ---- arithmetic ----

TEST(MathOps, EveryTierMatchesAScalarProductAndRangesDoNotChangeRows) {
  // The portable tier is always tested, and AVX2 and AVX-512 are added only when the CPU reports
  // every required feature. Row ranges of three must reproduce the whole-matrix result bit for
  // bit.
  std::vector<const qbt::decode::detail::MathKernels*> tiers{&qbt::decode::detail::portable_kernels()};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    tiers.push_back(&qbt::decode::detail::avx2_kernels());
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq"))
    tiers.push_back(&qbt::decode::detail::avx512_kernels());
#endif
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 5}, {9, 33}, {13, 64}, {6, 100}}) {
    std::vector<std::uint16_t> w(rows * cols), bias(rows);
    std::vector<float> x(cols);
    for (auto& v : w) v = f32_to_f16(dist(rng));
    for (auto& v : bias) v = f32_to_f16(dist(rng));
    for (auto& v : x) v = dist(rng);
    for (const auto* tier : tiers) {
      std::vector<float> whole(rows), pieces(rows), plain(rows);
      tier->matvec_rows(w.data(), cols, x.data(), bias.data(), whole.data(), 0, rows);
      for (std::size_t r = 0; r < rows; r += 3)
        tier->matvec_rows(w.data(), cols, x.data(), bias.data(), pieces.data(), r, std::min(rows, r + 3));
      tier->matvec_rows(w.data(), cols, x.data(), nullptr, plain.data(), 0, rows);
      for (std::size_t r = 0; r < rows; ++r) {
        double want = 0;
        for (std::size_t k = 0; k < cols; ++k) want += double(f16_to_f32(w[r * cols + k])) * x[k];
        EXPECT_NEAR(plain[r], want, 1e-5) << tier->name << " " << rows << "x" << cols;
        EXPECT_NEAR(whole[r], want + f16_to_f32(bias[r]), 1e-5) << tier->name;
        EXPECT_EQ(whole[r], pieces[r]) << tier->name << " row " << r;  // bit for bit
      }
      // Weights of the rows of w (widened), over the first `cols` columns
      // of a wider matrix: each column a sum over the rows.
      std::vector<float> rows_f(rows * cols), weights_v(rows), sums(cols), widened(cols);
      for (std::size_t i = 0; i < rows * cols; ++i) rows_f[i] = f16_to_f32(w[i]);
      for (std::size_t r = 0; r < rows; ++r) weights_v[r] = x[r % cols];
      tier->weighted_sum(weights_v.data(), rows_f.data(), cols, rows, sums.data(), cols);
      tier->widen(w.data(), widened.data(), cols);
      double dot = 0;
      for (std::size_t k = 0; k < cols; ++k) {
        dot += double(x[k]) * x[k];
        double want_sum = 0;
        for (std::size_t r = 0; r < rows; ++r) want_sum += double(weights_v[r]) * rows_f[r * cols + k];
        EXPECT_NEAR(sums[k], want_sum, 1e-5) << tier->name;
        EXPECT_EQ(widened[k], f16_to_f32(w[k]));
      }
      EXPECT_NEAR(tier->dot(x.data(), x.data(), cols), dot, 1e-5) << tier->name;
    }
  }
}

// For 1, 2, 3, 4 the mean is 2.5 and the variance is 1.25. Gain 2 on the second element doubles
// its -0.5, and bias 1 lifts the last. In the softmax, exp(0) and exp(log 3) share the mass 1:3,
// the score 900 is about e^-100 and minus infinity gives exactly 0.
TEST(MathOps, LayerNormSoftmaxAndGelu) {
  const float x[4] = {1, 2, 3, 4};
  const std::uint16_t gain[4] = {f32_to_f16(1), f32_to_f16(2), f32_to_f16(1), f32_to_f16(1)};
  const std::uint16_t bias[4] = {0, 0, 0, f32_to_f16(1)};
  float out[4];
  layer_norm(x, gain, bias, out, 4);
  const float inv = 1.0f / std::sqrt(1.25f + 1e-5f);
  EXPECT_FLOAT_EQ(out[0], -1.5f * inv);
  EXPECT_FLOAT_EQ(out[1], -1.0f * inv);
  EXPECT_FLOAT_EQ(out[3], 1.5f * inv + 1.0f);

  float s[4] = {1000.0f, 1000.0f + std::log(3.0f), 900.0f, neg_inf};  // large scores: the maximum is taken out
  softmax(s, 4);
  EXPECT_NEAR(s[0], 0.25f, 1e-5);
  EXPECT_NEAR(s[1], 0.75f, 1e-5);
  EXPECT_EQ(s[3], 0.0f);

  EXPECT_EQ(gelu_tanh(0.0f), 0.0f);
  EXPECT_NEAR(gelu_tanh(1.0f), 0.841192f, 1e-6);
  EXPECT_NEAR(gelu_tanh(-3.0f), -0.00363739f, 1e-7);
}

// 300 rounds vary n (1 + round*37 mod 1000) and the grain (1 to 17). Each index must be hit
// exactly once, and a run of 0 items must never call the body.
TEST(ParallelFor, CoversEveryIndexOnceThroughSpinsAndSleeps) {
  ParallelFor pool(4);
  EXPECT_EQ(pool.threads(), 4u);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + (round * 37) % 1000;
    std::vector<std::atomic<int>> hits(n);
    pool.run(n, 1 + round % 17, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the workers sleep
  }
  pool.run(0, 1, [](std::size_t, std::size_t) { FAIL(); });
}

// A decoder refused before it ever decodes drops its pool at once, often
// before the pool's threads have run at all; that must not hang.
TEST(ParallelFor, DestroyedBeforeItsThreadsStartDoesNotHang) {
  // Each pool is destroyed right after construction, two thousand times.
  for (int i = 0; i < 2000; ++i) ParallelFor pool(4);
}
