/*
 * Decodes UTF-8 one code point at a time through decode_one, which trimming and UTF-16 conversion
 * share, and encodes code points back with append_utf8. Ill-formed input yields U+FFFD and always
 * advances at least one byte, so every loop over the text ends. Trimming returns a slice of the
 * input, not a copy.
 */
#include "platform/unicode.hpp"

#include <cstdint>

namespace qbt::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. An ill-formed sequence gives
// kReplacement and `ok` false, and consumes its maximal well-formed prefix
// (at least one byte), as Unicode recommends, so one broken character is one
// replacement.
char32_t decode_one(std::string_view text, std::size_t& i, bool& ok) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;   // no overlongs
    if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;   // no overlongs
    if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    ok = false;
    ++i;
    return kReplacement;
  }
  std::size_t k = 1;
  // Stopping at the end of the text makes a truncated sequence ill-formed: E2 82 at the end
  // consumes both bytes, k = 2 < len = 3, one replacement.
  for (; k < len && i + k < text.size(); ++k) {
    const unsigned char b = byte(i + k);
    // Only the second byte has the narrowed range; later bytes need only the 10xxxxxx form.
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!fits) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += k;
  if (k < len) {
    ok = false;
    return kReplacement;
  }
  return cp;
}

// The Unicode White_Space set: tab through carriage return, space, NEL, no-break space, ogham
// space mark, U+2000 to U+200A, the line and paragraph separators, narrow no-break, medium
// mathematical and ideographic space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Values above U+10FFFF are not checked; the callers here produce none.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forwards until the first non-space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    bool ok = true;
    // A sequence that fails to decode ends the leading scan and is kept.
    if (!is_unicode_space(decode_one(text, next, ok)) || !ok) break;
    begin = next;
  }
  // Trailing: remember the end of the last non-space code point.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    bool ok = true;
    const char32_t cp = decode_one(text, i, ok);
    // end moves past each non-space or ill-formed code point, so only the spaces after the last
    // one are dropped: "a  " gives end 1. Text that is all spaces gives begin = end = size, an
    // empty view.
    if (!ok || !is_unicode_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // One unit per byte is enough: no sequence yields more units than its byte count (4 bytes give 2
  // units).
  out.reserve(text.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < text.size()) {
    const char32_t cp = decode_one(text, i, ok);
    // Example: U+1F600 gives v = 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 + 0x200
    // = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  // Three bytes per unit covers the worst case: one unit encodes to at most 3 bytes, and a pair of
  // units to 4.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate pairs only with an immediately following low one. A lone low surrogate, or
    // a high one at the end or before another unit, falls to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace qbt::platform
