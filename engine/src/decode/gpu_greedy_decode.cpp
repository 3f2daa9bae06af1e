// Greedy decoding on the GPU: the cross-KV projection, the prompt (with
// language detection when none is configured), one command buffer per
// generated token, and the "[gpu-decode]" lines.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "decode/gpu_decoder.hpp"
#include "decode/gpu_decoder_internal.hpp"
#include "platform/console.hpp"
#include "platform/unicode.hpp"

namespace qbt::decode {

using gpu::ComputePipelineState;
using namespace qbt::shaders;
using detail::debug_error;
using detail::project_cross_kv;
using detail::run;
using detail::u32;

namespace {

// Elapsed time on the steady clock, so the figures are unaffected by changes to the system clock,
// returned as fractional milliseconds.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Reports a loop at the tail of the tokens: one token three times (a a a), a two-token pattern
// three times (a b a b a b), or, from nine tokens, the last nine with period three (a b c a b c a
// b c). For example, [5, 6, 7, 5, 6, 7, 5, 6, 7] returns true.
bool repeats(const std::vector<uint32_t>& t) {
  const size_t n = t.size();
  if (n >= 3 && t[n - 1] == t[n - 2] && t[n - 2] == t[n - 3]) return true;
  if (n >= 6 && t[n - 2] == t[n - 4] && t[n - 4] == t[n - 6] && t[n - 1] == t[n - 3] && t[n - 3] == t[n - 5])
    return true;
  if (n >= 9) {
    bool same = true;
    // Each of the last six tokens must equal the one three places before it, so the window covers
    // t[n-9..n-1]. The loop stops at the first mismatch.
    for (size_t i = n - 6; i < n && same; ++i) same = t[i] == t[i - 3];
    if (same) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Uses the buffer's own error text when there is one, or a fixed fallback when there is none. The
// doubled braces are literal braces for fmt, so the result reads as a debug-printed error record.
std::string debug_error(const gpu::CommandBuffer& cb) {
  const std::string what = cb.error().value_or("command buffer did not complete");
  return fmt::format("Error {{ code: 1, localized_description: {}, domain: \"qbt.gpu.CommandBuffer\", user_info: {{}} }}",
                     debug_quoted(what));
}

// Blocks the calling thread until the GPU finishes. Any final status other than Completed counts
// as failure, and callers then describe it with debug_error.
bool run(gpu::CommandBuffer& cb) {
  cb.commit();
  cb.wait_until_completed();
  return cb.status() == gpu::CommandBufferStatus::Completed;
}

}  // namespace detail

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", ch);
      continue;
    }
    // U+0080–U+009F (NEL among them), U+2028 and U+2029 would end the line
    // for a reader that splits at Unicode line breaks.
    if (ch == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", unsigned(static_cast<unsigned char>(s[i + 1])));
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. All three bytes are
    // consumed.
    if (ch == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u{2028}" : "\\u{2029}";
      i += 2;
      continue;
    }
    out += static_cast<char>(ch);
  }
  out += '"';
  return out;
}

// The range is inclusive on both ends. It returns nullopt when the range is empty or runs past the
// span. On equal values the later index wins, so {1, 3, 3} over 0..2 gives 2.
std::optional<size_t> argmax_in_range(std::span<const float> values, size_t first, size_t last) {
  if (first > last || last >= values.size()) return std::nullopt;
  size_t best = first;
  for (size_t i = first + 1; i <= last; ++i)
    if (!(values[best] > values[i])) best = i;
  return best;
}

namespace {

// The three values are handed unchanged to encode_decode_step, in this order.
struct StepArgs {
  uint32_t token, position, previous;
};

// Encodes the steps into one command buffer and runs it; errors carry
// the caller's texts.
Result<void> run_steps(GpuDecoder& d, std::initializer_list<StepArgs> steps, std::string_view failed_format) {
  // Every step shares one command buffer and one encoder, so a batch costs a single submission and
  // a single wait.
  auto cb = d.queue.command_buffer();
  auto enc = cb.compute_command_encoder();
  for (const StepArgs& s : steps) {
    // The encoder is ended on the failure path too, just as on success, before the error is
    // returned.
    if (auto r = encode_decode_step(d, enc, s.token, s.position, s.previous); !r) {
      enc.end_encoding();
      return r;
    }
  }
  enc.end_encoding();
  if (!run(cb)) {
    // failed_format must hold exactly one {}, which receives the debug_error text. It is formatted
    // at run time.
    return fail(EngineError::inference(fmt::vformat(failed_format, fmt::make_format_args(debug_error(cb)))));
  }
  return {};
}

// Lists at most the first 20 tokens, for example "[1, 2, 3]". Longer lists are cut with no marker.
std::string token_list(const std::vector<uint32_t>& tokens) {
  std::string s = "[";
  for (size_t i = 0; i < tokens.size() && i < 20; ++i) {
    if (i) s += ", ";
    s += std::to_string(tokens[i]);
  }
  return s + "]";
}

}  // namespace

Result<GpuDecodeResult> gpu_decode(GpuDecoder& d, const gpu::Buffer& encoder_out) {
  using clock = std::chrono::steady_clock;
  const auto total_start = clock::now();

  // The cross-KV projection of encoder_out must finish before any decode step is encoded.
  if (auto r = project_cross_kv(d, encoder_out); !r) return fail(std::move(r.error()));
  const double cross_kv_ms = ms_since(total_start);
  const auto prefix_start = clock::now();

  const SpecialTokens sp = special_tokens(d.vocab_size);
  const uint32_t task = d.translate ? sp.translate : sp.transcribe;
  // With a known language the four prefix tokens go at positions 0 to 3 in one buffer, each step
  // receiving itself as previous.
  if (auto lang = language_token_id(d.language, d.vocab_size)) {
    const uint32_t l = *lang;
    auto r = run_steps(d,
                       {{sp.start_of_transcript, 0, sp.start_of_transcript}, {l, 1, l}, {task, 2, task},
                        {sp.no_timestamps, 3, sp.no_timestamps}},
                       "GPU decoder prefix batch error: {}");
    if (!r) return fail(std::move(r.error()));
  } else {
    // Without one, start-of-transcript runs alone first, so its logits can choose the language.
    auto r = run_steps(d, {{sp.start_of_transcript, 0, sp.start_of_transcript}}, "GPU decoder CB1 (SOT) error: {}");
    if (!r) return fail(std::move(r.error()));
    // The logits are read only after run() has waited for completion, as vocab_size floats.
    const std::span<const float> logits(static_cast<const float*>(d.logits.contents()), d.vocab_size);
    uint32_t l = sp.first_language;
    // The candidates run from first_language up to, but not including, translate, clamped to the
    // vocabulary. With first_language 100 and translate 200 the argmax covers 100 to 199. If end
    // is not above first_language, l keeps first_language.
    const uint64_t end = std::min<uint64_t>(sp.translate, d.vocab_size);
    if (end > sp.first_language) l = u32(*argmax_in_range(logits, sp.first_language, end - 1));
    platform::err("[gpu-decode] detected language token: {}", l);
    // The remaining three prefix tokens take positions 1 to 3. Here each step receives the token
    // before it as previous.
    r = run_steps(d, {{l, 1, sp.start_of_transcript}, {task, 2, l}, {sp.no_timestamps, 3, task}},
                  "GPU decoder CB2 (prefix tail) error: {}");
    if (!r) return fail(std::move(r.error()));
  }
  const double prefix_ms = ms_since(prefix_start);
  const auto gen_start = clock::now();

  constexpr uint32_t kMaxGenerated = 220;
  std::vector<uint32_t> tokens;
  tokens.reserve(kMaxGenerated);
  // Generation starts by feeding the last prefix token, at position 4.
  uint32_t fed = sp.no_timestamps;
  const auto* result = static_cast<const uint32_t*>(d.result.contents());
  // Each token needs its own buffer and wait, because the next input is the id read back from the
  // result buffer.
  for (uint32_t i = 0, pos = 4; i < kMaxGenerated; ++i, ++pos) {
    auto cb = d.queue.command_buffer();
    auto enc = cb.compute_command_encoder();
    if (auto r = encode_decode_step(d, enc, fed, pos, fed); !r) {
      enc.end_encoding();
      return fail(std::move(r.error()));
    }
    enc.end_encoding();
    if (!run(cb)) {
      return fail(
          EngineError::inference(fmt::format("GPU decoder (multi-TG) error at pos={}: {}", pos, debug_error(cb))));
    }
    const uint32_t id = *result;
    // End-of-text stops generation and is never added to tokens.
    if (id == sp.end_of_text) break;
    tokens.push_back(id);
    // The check runs after the push, so the repeated tokens stay in the output.
    if (repeats(tokens)) break;
    fed = id;
  }
  const double gen_ms = ms_since(gen_start);
  const double total_ms = ms_since(total_start);

  const size_t n = tokens.size();
  const std::string text = decode_tokens(d.tokenizer, tokens);
  platform::err("[gpu-decode] cross_kv:  {:>8.2f}ms  ({} x {})", cross_kv_ms, "GPU compute", 2 * d.n_layers);
  platform::err("[gpu-decode] prefix:    {:>8.2f}ms  ({} prefix tokens)", prefix_ms, 4);
  platform::err("[gpu-decode] gen:       {:>8.2f}ms  ({} tokens, {:.2f}ms/tok)", gen_ms, n,
                n ? gen_ms / double(n) : 0.0);
  // The average covers n + 4 tokens, the prefix included, so the divisor is never zero.
  platform::err("[gpu-decode] per_tok:   {:>8.2f}ms  ({} dispatches/tok)", (prefix_ms + gen_ms) / double(n + 4),
                3 * d.n_layers + 3);
  platform::err("[gpu-decode] total:     {:>8.2f}ms  ({} tokens total)", total_ms, n + 4);
  platform::err("[gpu-decode] tokens: {}", token_list(tokens));
  platform::err("[gpu-decode] text: {}", debug_quoted(text));

  // Text that is empty after trimming is replaced by a placeholder, while the timing and tokens
  // are kept.
  if (platform::trim_unicode_space(text).empty()) return GpuDecodeResult{"(no speech detected)", total_ms, tokens};
  return GpuDecodeResult{text, total_ms, tokens};
}

}  // namespace qbt::decode
