// The serve loop's handling of one request line as far as it runs without a
// model: the line checked and trimmed as the loop does, then echoed in the
// error answer, and arbitrary text and timings in a success answer. A client
// reads one JSON object per line, so whatever the request or the transcript
// holds, each answer must be one line of valid JSON with exactly its keys,
// carrying the text unchanged (or with U+FFFD for bytes that are not UTF-8).
#include "fuzz_support.hpp"
#include "main/serve_command.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void fail(const char* what, const std::string& answer) {
  std::fprintf(stderr, "%s: %s\n", what, answer.c_str());
  std::abort();
}

nlohmann::json parse_answer(const std::string& answer) {
  if (answer.find('\n') != std::string::npos || answer.find('\r') != std::string::npos)
    fail("answer spans lines", answer);
  try {
    nlohmann::json j = nlohmann::json::parse(answer);
    if (!j.is_object()) fail("answer is not an object", answer);
    return j;
  } catch (const nlohmann::json::exception&) {
    fail("answer is not JSON", answer);
  }
}

std::string expected_text(std::string_view text) {
  return qbt::platform::is_valid_utf8(text) ? std::string(text)
                                            : qbt::platform::utf16_to_utf8(qbt::platform::utf8_to_utf16(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qbt::fuzz::as_text(data, size);

  // The request path: a line that is not UTF-8 gets a fixed error answer.
  if (qbt::platform::is_valid_utf8(input)) {
    const std::string_view request = qbt::platform::trim_unicode_space(input);
    const std::string message = "file not found: " + std::string(request);
    const std::string answer = qbt::cli::error_answer(message);
    const nlohmann::json j = parse_answer(answer);
    if (j.size() != 1 || !j.contains("error") || j["error"] != message) fail("error answer changed", answer);
  }

  // A transcript of any bytes, and two timings taken from the input.
  double timings[2] = {0, 0};
  if (size >= sizeof timings) std::memcpy(timings, data, sizeof timings);
  const std::string answer = qbt::cli::success_answer(timings[0], timings[1], input);
  const nlohmann::json j = parse_answer(answer);
  if (j.size() != 3 || j["text"] != expected_text(input)) fail("text changed", answer);
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json& t = j[i == 0 ? "decode_ms" : "encoder_ms"];
    if (std::isfinite(timings[i]) ? !(t.is_number() && t.get<double>() == timings[i]) : !t.is_null())
      fail("timing changed", answer);
  }
  return 0;
}
