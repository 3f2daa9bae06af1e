#include "output/type_text.hpp"

#include "platform/unicode.hpp"
#include "platform/x11.hpp"

extern "C" {
#include <xdo.h>
}

#include <algorithm>
#include <chrono>
#include <locale.h>
#include <map>
#include <memory>
#include <thread>

namespace qbt::output {
namespace {

// Without a pause between characters the X server drops some of them.
constexpr useconds_t kCharacterDelayMicros = 1000;
constexpr auto kChunkPause = std::chrono::milliseconds(5);
// How long a bound character keeps its key after the last chunk: a busy
// application looks the keycode up only when it gets round to the event.
constexpr auto kUnbindDelay = std::chrono::milliseconds(100);

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

struct XdoFree {
  void operator()(xdo_t* xdo) const { xdo_free(xdo); }
};
using XdoPtr = std::unique_ptr<xdo_t, XdoFree>;

KeySym keysym_for(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

std::u32string code_points(std::u16string_view units) {
  std::u32string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size()) {
      out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Characters that the keyboard map lacks are bound to spare keycodes for a
// whole chunk before libxdo sees it. libxdo alone would rebind one scratch key
// per character and restore it at once, and an application that reads the
// map a moment late then sees the wrong character or none: with our bindings
// the map stays put while the chunk is typed. One spare key is left to libxdo.
class SpareKeys {
 public:
  explicit SpareKeys(Display* display) : display_(display) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    for (int code = min; code <= max; ++code) {
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && map[(code - min) * per + k] == NoSymbol;
      if (empty) free_.push_back(static_cast<KeyCode>(code));
    }
    XFree(map);
    if (!free_.empty()) free_.pop_back();  // libxdo's own scratch key
  }
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;
  ~SpareKeys() {
    if (bound_.empty()) return;
    std::this_thread::sleep_for(kUnbindDelay);
    unbind_all();
  }

  // Binds what `chunk` needs; true when the keyboard map changed.
  bool bind_for(const std::u32string& chunk) {
    std::vector<KeySym> missing;
    for (const char32_t cp : chunk) {
      if (cp < 0x20 || cp == 0x7F) continue;  // libxdo types Return and Tab itself
      const KeySym sym = keysym_for(cp);
      if (bound_.contains(sym) || XKeysymToKeycode(display_, sym) != 0) continue;
      if (std::find(missing.begin(), missing.end(), sym) == missing.end()) missing.push_back(sym);
    }
    if (missing.empty()) return false;
    if (missing.size() > free_.size()) unbind_all();
    for (const KeySym sym : missing) {
      if (free_.empty()) break;  // left to libxdo's scratch key
      const KeyCode code = free_.back();
      free_.pop_back();
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(display_, code, 2, syms, 1);
      bound_[sym] = code;
    }
    XSync(display_, False);
    return true;
  }

 private:
  void unbind_all() {
    for (const auto& [sym, code] : bound_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, code, 2, none, 1);
      free_.push_back(code);
    }
    bound_.clear();
    XSync(display_, False);
  }

  Display* display_;
  std::vector<KeyCode> free_;
  std::map<KeySym, KeyCode> bound_;
};

// libxdo decodes the text with the C library's multibyte functions, after
// setting the process's character type from the environment. Without LANG
// (a service, an autostart entry) that is ASCII and the text stops at its
// first other character; under a Latin-1 locale every UTF-8 byte becomes a
// character of its own. Our text is always UTF-8, so the typing thread
// decodes it under a UTF-8 locale object of its own, whatever the process's.
locale_t utf8_ctype() {
  static const locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (const locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t{}); l != locale_t{}) return l;
    return locale_t{};
  }();
  return utf8;
}

class ThreadLocaleScope {
 public:
  explicit ThreadLocaleScope(locale_t locale)
      : previous_(locale != locale_t{} ? uselocale(locale) : locale_t{}) {}
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;
  ~ThreadLocaleScope() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }

 private:
  locale_t previous_;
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
  platform::DisplayPtr display = platform::open_display();
  if (!display) return;  // no display: every event is skipped
  bool connection_lost = false;
  const auto on_lost = [](Display*, void* lost) { *static_cast<bool*>(lost) = true; };
  XSetIOErrorExitHandler(display.get(), on_lost, &connection_lost);
  SpareKeys spare(display.get());
  const ThreadLocaleScope utf8(utf8_ctype());
  XdoPtr xdo;
  for (const std::u16string& chunk : chunks) {
    if (!connection_lost) {
      // libxdo reads the keyboard map when it is created.
      if (spare.bind_for(code_points(chunk)) || !xdo) {
        xdo.reset(xdo_new(nullptr));
        if (xdo) XSetIOErrorExitHandler(xdo->xdpy, on_lost, &connection_lost);
      }
      if (xdo) {
        const std::string utf8 = platform::utf16_to_utf8(chunk);
        xdo_enter_text_window(xdo.get(), CURRENTWINDOW, utf8.c_str(), kCharacterDelayMicros);
      }
    }
    std::this_thread::sleep_for(kChunkPause);
  }
}

}  // namespace qbt::output
