// dictionary: engine/fuzz/dict/config.dict
// The configuration file's reader, and its writer on whatever the reader
// accepts: a record read from any text must be written back in a form that
// reads back as the same record, or `setup` would damage the user's settings.
#include "config/config.hpp"
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The TOML reader (3.3.0) reaches __builtin_unreachable when it asks whether
// some non-ASCII characters outside strings and comments are whitespace: its
// table lookup has holes. Such text is invalid TOML, and the shared library
// the engine links answers it with a parse error (the configuration tests
// hold it to that); here the reader is compiled in with the sanitizers, which
// would stop at the first one. So those characters are swapped for another
// that the lookup does answer, keeping the rest of the input as it was.
bool hits_whitespace_table_hole(char32_t c) {
  if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) return false;
  const std::uint64_t child = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
  if ((1ull << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  return child != 5 && child != 7;
}

std::string without_table_holes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t c = 0;
    if ((b & 0xE0) == 0xC0) { len = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; c = b & 0x0F; }
    bool whole = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; whole && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(in[i + k]);
      whole = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    if (whole && hits_whitespace_table_hole(c)) {
      out += "\xE4\xB8\xAD";  // U+4E2D, answered by the lookup
      i += len;
    } else {
      out += in[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = without_table_holes(qbt::fuzz::as_text(data, size));
  const auto config = qbt::config::parse_config(input);
  if (!config) return 0;
  const auto text = qbt::config::serialize_config(*config);
  if (!text) return 0;
  const auto again = qbt::config::parse_config(*text);
  if (!again || *again != *config) {
    std::fprintf(stderr, "written configuration does not read back as the record:\n%s\n%s\n", text->c_str(),
                 again ? "(different record)" : again.error().c_str());
    std::abort();
  }
  return 0;
}
