#include "output/type_text.hpp"

#include "platform/unicode.hpp"
#include "platform/x11.hpp"

extern "C" {
#include <xdo.h>
}

#include <chrono>
#include <memory>
#include <thread>

namespace qbt::output {
namespace {

// Without a pause between characters the X server drops some of them while
// the spare keycode is being rebound.
constexpr useconds_t kCharacterDelayMicros = 1000;
constexpr auto kChunkPause = std::chrono::milliseconds(5);

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

struct XdoFree {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};

}  // namespace

std::vector<std::u16string> type_text_chunks(std::string_view text) {
  const std::u16string units = platform::utf8_to_utf16(text);
  std::vector<std::u16string> chunks;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = std::min(start + kTypeChunkUnits, units.size());
    if (end < units.size() && is_high_surrogate(units[end - 1]) && end - start > 1) --end;
    chunks.push_back(units.substr(start, end - start));
    start = end;
  }
  return chunks;
}

void type_text(std::string_view text) {
  const std::vector<std::u16string> chunks = type_text_chunks(text);
  if (chunks.empty()) return;
  platform::prepare_xlib();
  std::unique_ptr<xdo_t, XdoFree> xdo(xdo_new(nullptr));
  if (!xdo) return;  // no display: every event is skipped
  bool connection_lost = false;
  XSetIOErrorExitHandler(
      xdo->xdpy, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &connection_lost);
  for (const std::u16string& chunk : chunks) {
    if (!connection_lost) {
      const std::string utf8 = platform::utf16_to_utf8(chunk);
      xdo_enter_text_window(xdo.get(), CURRENTWINDOW, utf8.c_str(), kCharacterDelayMicros);
    }
    std::this_thread::sleep_for(kChunkPause);
  }
}

}  // namespace qbt::output
