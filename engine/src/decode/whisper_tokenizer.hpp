#pragma once
// Whisper's token vocabulary: turning generated ids back into text, the ids
// of the special tokens (which move by one in the 51866-entry large-v3
// vocabulary), and the language table shared by both decoders. The engine
// never encodes text, so there is no BPE merge table here.
#include "error/engine_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qbt::decode {

struct WhisperTokenizer {
  // Token texts in the GPT-2 byte-level form, indexed by id; ids that no
  // vocabulary member names hold the empty text.
  std::vector<std::string> tokens;
  // Inverse of the GPT-2 byte-to-character table: 256 entries.
  std::unordered_map<char32_t, std::uint8_t> byte_decoder;
};

// Refuses vocabularies whose largest id would make `tokens` absurdly large;
// real Whisper vocabularies end near 51866.
inline constexpr std::uint64_t max_vocab_id = 1'000'000;

error::Result<WhisperTokenizer> load_vocab(const std::filesystem::path& path);

// What a failure of load_vocab means to a user: "not found" (no file),
// "unreadable" (any other read failure) or "malformed" (not a vocabulary).
std::string_view vocab_failure_kind(const error::EngineError& error);

// Text of the generated ids. Special, timestamp and unknown ids are skipped;
// invalid UTF-8 becomes U+FFFD; leading whitespace is removed and runs of
// spaces are folded into one.
std::string decode_tokens(const WhisperTokenizer& tokenizer, std::span<const std::uint32_t> ids);

struct SpecialTokens {
  std::uint32_t end_of_text;
  std::uint32_t start_of_transcript;
  std::uint32_t first_language;
  std::uint32_t translate;
  std::uint32_t transcribe;
  std::uint32_t no_timestamps;
  std::uint32_t first_timestamp;
};

// The column of special ids for a model's vocab_size (above 51865: large-v3).
SpecialTokens special_tokens(std::uint64_t vocab_size);

// Token of the configured language (code or English name, ASCII case
// ignored), or none, which asks the decoder to detect the language. A
// language whose token the vocabulary lacks (Cantonese before large-v3,
// where that id is the translate task) also gives none.
std::optional<std::uint32_t> language_token_id(std::string_view language, std::uint64_t vocab_size);

// The language token with the highest logit among the vocabulary's language
// tokens; equal logits go to the higher id. `logits` must cover the
// translate token's id.
std::uint32_t detect_language_token(std::span<const float> logits, const SpecialTokens& special);

}  // namespace qbt::decode
