/*
 * Loads a vocabulary JSON object of token strings to ids into a table indexed by id, and turns
 * generated ids back into text. Decoding drops fixed special ids, maps each code point of the
 * joined token strings back to one byte through a table of 256 entries, replaces invalid UTF-8 in
 * those bytes with U+FFFD, trims leading white space and collapses runs of spaces. One UTF-8
 * reader serves validation, the byte mapping, the lossy pass and trimming. It also maps language
 * codes or names to language ids, picks the likeliest language from logits, and gives the special
 * ids for a vocabulary size.
 */
#include "decode/whisper_tokenizer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text_file.hpp"

namespace qbt::decode {

using error::EngineError;
using error::fail;
using error::Result;

namespace {

// ---- UTF-8 -------------------------------------------------------------

struct CodePoint {
  char32_t value;     // meaningful only when valid
  std::size_t length; // bytes consumed; for an invalid sequence, its maximal subpart
  // When false, `value` is 0 and `length` covers only the bytes that were still a possible prefix.
  bool valid;
};

// Reads one code point at `pos` following the Unicode Standard's table of
// well-formed byte sequences, so that an invalid sequence is cut at the
// point where it stops being a possible prefix (its "maximal subpart").
CodePoint next_code_point(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // ASCII is one byte on its own.
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  // Only the second byte has a narrowed range: after E0 at least A0 and after F0 at least 90 (no
  // overlong forms), after ED at most 9F (no surrogates), after F4 at most 8F (nothing above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
  else if (b0 == 0xE0) { need = 2; lo = 0xA0; cp = b0 & 0x0F; }
  else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) { need = 2; cp = b0 & 0x0F; }
  else if (b0 == 0xED) { need = 2; hi = 0x9F; cp = b0 & 0x0F; }
  else if (b0 == 0xF0) { need = 3; lo = 0x90; cp = b0 & 0x07; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) { need = 3; cp = b0 & 0x07; }
  else if (b0 == 0xF4) { need = 3; hi = 0x8F; cp = b0 & 0x07; }
  else return {0, 1, false};

  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end covers the bytes read so far: "\xE2\x82" at the end gives
    // length 2, one replacement.
    if (pos + i >= s.size()) return {0, i, false};
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    // A byte out of range ends the subpart before it: "\xE0\x80" stops after E0, and 80 is then
    // read as its own invalid byte, two replacements in all.
    if (b < l || b > h) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const CodePoint c = next_code_point(s, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Valid sequences are copied byte for byte; each maximal subpart becomes one U+FFFD.
std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const CodePoint c = next_code_point(bytes, pos);
    if (c.valid) out.append(bytes.substr(pos, c.length));
    else out.append(replacement_character);
    pos += c.length;
  }
  return out;
}

// Besides ASCII tab to carriage return and space, this includes no-break spaces and the wide
// spaces, so a leading U+00A0 is trimmed too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ---- vocab.json --------------------------------------------------------

// A FIFO or a device in the vocabulary's place must neither hang nor exhaust
// memory.
Result<std::string> read_file(const std::filesystem::path& path) {
  // The size limit and the regular-file check come from read_regular_file; its failures become Io
  // errors.
  auto text = platform::read_regular_file(path, platform::kVocabularyFileLimit);
  if (!text) return fail(EngineError::io(std::move(text.error())));
  return std::move(*text);
}

// Collects the members of a flat object of integer ids in file order,
// without building a tree (the real vocabulary has 50k members).
class VocabReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::pair<std::string, std::uint64_t>> members;
  std::string error;

  bool null() override { return wrong_value("null"); }
  bool boolean(bool) override { return wrong_value("a boolean"); }
  // The library reports only negative integers here; non-negative ones arrive as number_unsigned.
  bool number_integer(number_integer_t) override { return wrong_value("a negative number"); }
  bool number_unsigned(number_unsigned_t v) override {
    // A number is kept only inside the top-level object, paired with the key read just before it.
    if (depth_ != 1) return wrong_value("a number");
    members.emplace_back(std::move(key_), v);
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return wrong_value("a fractional number"); }
  bool string(string_t&) override { return wrong_value("a string"); }
  bool binary(binary_t&) override { return wrong_value("binary data"); }
  bool start_object(std::size_t) override {
    // A nested object is rejected, so depth never passes 1.
    if (depth_ != 0) return wrong_value("an object");
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return wrong_value("an array"); }
  // Unreachable in practice, since start_array already stops the parse.
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool wrong_value(std::string_view what) {
    // At depth 0 the document itself is wrong; inside, the message names the offending key.
    error = depth_ == 0 ? fmt::format("expected an object of token ids, found {}", what)
                        : fmt::format("id of \"{}\" must be a non-negative integer, found {}", key_, what);
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

// Printable bytes map from their own code point; the 68 others take 256 upward in byte order.
// Bytes 0 to 32 take 256 to 288, so a space is U+0120.
std::unordered_map<char32_t, std::uint8_t> build_byte_decoder() {
  std::unordered_map<char32_t, std::uint8_t> decoder;
  decoder.reserve(256);
  char32_t next_extra = 256;
  for (unsigned b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    decoder.emplace(printable ? static_cast<char32_t>(b) : next_extra++, static_cast<std::uint8_t>(b));
  }
  return decoder;
}

// ---- languages ---------------------------------------------------------

struct Language {
  std::uint32_t id;
  std::string_view code;
  std::string_view name;
};

// Ids are not contiguous; a lookup matches a lowercase code or name.
constexpr std::array<Language, 82> languages{{
    {50259, "en", "english"},   {50260, "zh", "chinese"},    {50261, "de", "german"},
    {50262, "es", "spanish"},   {50263, "ru", "russian"},    {50264, "ko", "korean"},
    {50265, "fr", "french"},    {50266, "ja", "japanese"},   {50267, "pt", "portuguese"},
    {50268, "tr", "turkish"},   {50269, "pl", "polish"},     {50270, "ca", "catalan"},
    {50271, "nl", "dutch"},     {50272, "ar", "arabic"},     {50273, "sv", "swedish"},
    {50274, "it", "italian"},   {50275, "id", "indonesian"}, {50276, "hi", "hindi"},
    {50277, "fi", "finnish"},   {50278, "vi", "vietnamese"}, {50279, "he", "hebrew"},
    {50280, "uk", "ukrainian"}, {50281, "el", "greek"},      {50282, "ms", "malay"},
    {50283, "cs", "czech"},     {50284, "ro", "romanian"},   {50285, "da", "danish"},
    {50286, "hu", "hungarian"}, {50287, "ta", "tamil"},      {50288, "no", "norwegian"},
    {50289, "th", "thai"},      {50290, "ur", "urdu"},       {50291, "hr", "croatian"},
    {50292, "bg", "bulgarian"}, {50293, "lt", "lithuanian"}, {50294, "la", "latin"},
    {50295, "mi", "maori"},     {50296, "ml", "malayalam"},  {50297, "cy", "welsh"},
    {50298, "sk", "slovak"},    {50299, "te", "telugu"},     {50300, "fa", "persian"},
    {50301, "lv", "latvian"},   {50302, "bn", "bengali"},    {50303, "sr", "serbian"},
    {50304, "az", "azerbaijani"}, {50305, "sl", "slovenian"}, {50306, "kn", "kannada"},
    {50307, "et", "estonian"},  {50308, "mk", "macedonian"}, {50309, "br", "breton"},
    {50318, "sw", "swahili"},   {50319, "gl", "galician"},   {50320, "mr", "marathi"},
    {50321, "pa", "punjabi"},   {50322, "si", "sinhala"},    {50323, "km", "khmer"},
    {50324, "sn", "shona"},     {50325, "yo", "yoruba"},     {50326, "so", "somali"},
    {50327, "af", "afrikaans"}, {50328, "oc", "occitan"},    {50329, "ka", "georgian"},
    {50330, "be", "belarusian"}, {50331, "tg", "tajik"},     {50333, "gu", "gujarati"},
    {50334, "am", "amharic"},   {50335, "yi", "yiddish"},    {50337, "uz", "uzbek"},
    {50339, "ht", "haitian creole"}, {50340, "ps", "pashto"}, {50341, "tk", "turkmen"},
    {50342, "nn", "nynorsk"},   {50343, "mt", "maltese"},    {50344, "sa", "sanskrit"},
    {50346, "my", "burmese"},   {50347, "bo", "tibetan"},    {50348, "tl", "tagalog"},
    {50351, "tt", "tatar"},     {50352, "haw", "hawaiian"},  {50354, "ha", "hausa"},
    {50358, "yue", "cantonese"},
}};

}  // namespace

Result<WhisperTokenizer> load_vocab(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text.error()));
  // Checked before parsing, so the handler only ever receives valid UTF-8 keys.
  if (!is_valid_utf8(*text)) return fail(EngineError::io("stream did not contain valid UTF-8"));

  VocabReader reader;
  bool parsed = false;
  try {
    // sax_parse returns false when the handler stops it; an exception is turned into the same
    // failure.
    parsed = nlohmann::json::sax_parse(*text, &reader);
  } catch (const std::exception& e) {
    reader.error = e.what();
  }
  if (!parsed) {
    // A stop that set no message is reported as the input ending early.
    if (reader.error.empty()) reader.error = "unexpected end of input";
    return fail(EngineError::tokenizer(fmt::format("Failed to parse vocab.json: {}", reader.error)));
  }
  if (reader.members.empty()) return fail(EngineError::tokenizer("vocab.json is empty"));

  std::uint64_t largest = 0;
  for (const auto& m : reader.members) largest = std::max(largest, m.second);
  // The bound keeps the id-indexed table below, of largest + 1 entries, from growing out of reach.
  if (largest > max_vocab_id)
    return fail(EngineError::tokenizer(
        fmt::format("vocab.json token id {} is out of range (at most {})", largest, max_vocab_id)));

  WhisperTokenizer tokenizer;
  // Ids with no member stay empty strings and add nothing to decoded text.
  tokenizer.tokens.resize(largest + 1);
  // File order: of two members with the same id, the later one wins.
  for (auto& m : reader.members) tokenizer.tokens[m.second] = std::move(m.first);
  tokenizer.byte_decoder = build_byte_decoder();
  return tokenizer;
}

std::string_view vocab_failure_kind(const EngineError& error) {
  // Any non-Io error is a bad file; among Io errors, only the exact missing-file message counts as
  // not found.
  if (error.kind != error::ErrorKind::Io) return "malformed";
  return error.message == std::strerror(ENOENT) ? "not found" : "unreadable";
}

std::string decode_tokens(const WhisperTokenizer& tokenizer, std::span<const std::uint32_t> ids) {
  std::string working;
  for (const std::uint32_t id : ids) {
    // These fixed ids and every id from 50364 up contribute no text.
    if (id == 50257 || id == 50258 || id == 50259 || id == 50359 || id == 50363 || id >= 50364) continue;
    if (id >= tokenizer.tokens.size()) continue;
    working += tokenizer.tokens[id];
  }

  std::string bytes;
  bytes.reserve(working.size());
  // Code points without a table entry, and invalid bytes, pass through unchanged.
  for (std::size_t pos = 0; pos < working.size();) {
    const CodePoint c = next_code_point(working, pos);
    if (c.valid) {
      const auto it = tokenizer.byte_decoder.find(c.value);
      if (it != tokenizer.byte_decoder.end()) bytes += static_cast<char>(it->second);
      else bytes.append(working, pos, c.length);
    } else {
      bytes.append(working, pos, c.length);  // not text: leave it for the lossy pass
    }
    pos += c.length;
  }

  const std::string text = to_text_lossy(bytes);

  // Trimming runs on valid UTF-8, because the lossy pass replaced every invalid sequence.
  std::size_t start = 0;
  while (start < text.size()) {
    const CodePoint c = next_code_point(text, start);
    if (!is_white_space(c.value)) break;
    start += c.length;
  }

  std::string out;
  out.reserve(text.size() - start);
  for (std::size_t i = start; i < text.size(); ++i) {
    // Only runs of ASCII spaces collapse to one; other white space inside the text stays.
    if (text[i] == ' ' && i > start && text[i - 1] == ' ') continue;
    out += text[i];
  }
  return out;
}

SpecialTokens special_tokens(std::uint64_t vocab_size) {
  // Above 51865 entries the last four ids each move up by one.
  if (vocab_size > 51865) return {50257, 50258, 50259, 50359, 50360, 50364, 50365};
  return {50257, 50258, 50259, 50358, 50359, 50363, 50364};
}

std::optional<std::uint32_t> language_token_id(std::string_view language, std::uint64_t vocab_size) {
  // Two characters is the shortest code and fourteen the longest name ("haitian creole"), so
  // anything outside that range cannot match.
  if (language.size() < 2 || language.size() > 14) return std::nullopt;
  std::string lower(language);
  // Only ASCII letters are lowered; the table holds nothing else.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Language& l : languages) {
    if (lower != l.code && lower != l.name) continue;
    // Without its own token the language falls on a task token; detecting
    // beats decoding a translation the user did not ask for.
    if (l.id >= special_tokens(vocab_size).translate) return std::nullopt;
    return l.id;
  }
  return std::nullopt;
}

std::uint32_t detect_language_token(std::span<const float> logits, const SpecialTokens& special) {
  std::uint32_t best = special.first_language;
  // `>=` lets the last of equal values win; the loop also stops at the end of shorter logits.
  for (std::uint32_t id = special.first_language; id < special.translate && id < logits.size(); ++id)
    if (logits[id] >= logits[best]) best = id;
  return best;
}

}  // namespace qbt::decode
