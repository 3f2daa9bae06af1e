/*
 * Validates UTF-8 strictly by asking utf8_sequence_length for each sequence in turn. Paths are
 * quoted for messages using the same check, so valid multibyte characters pass through unchanged.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace qbt::platform {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = b(at);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return 1;
  // Leads are classified by bit pattern only; invalid leads such as C0 or F5 are caught after
  // decoding by the range checks below.
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is invalid, which also keeps the reads below in
  // range.
  if (at + len > bytes.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(at + k) & 0x3F);
  }
  // Example: C0 80 decodes to 0, below the 0x80 minimum for two bytes, so the overlong form is
  // refused; F5 decodes above 0x10FFFF.
  static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string quote_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      // Each byte that starts no valid sequence is escaped alone, so FF 41 gives \xFF then A.
      out += fmt::format("\\x{:02X}", c);
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace qbt::platform
