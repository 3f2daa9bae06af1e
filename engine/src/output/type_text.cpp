#include "output/type_text.hpp"

#include "platform/unicode.hpp"
#include "platform/x11.hpp"

extern "C" {
#include <xdo.h>
}

#include <algorithm>
#include <chrono>
#include <locale.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace qbt::output {
namespace {

// Without a pause between characters the X server drops some of them.
constexpr useconds_t kCharacterDelayMicros = 1000;
constexpr auto kChunkPause = std::chrono::milliseconds(5);
// A window still reading the last text's keys when the daemon ends gets this
// long after that text before the keyboard map is restored.
constexpr auto kRestoreGrace = std::chrono::seconds(1);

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

// The server's keyboard map as read once per text, kept up to date with our
// own changes.
class KeyboardMap {
 public:
  bool read(Display* display) {
    int max = 0;
    XDisplayKeycodes(display, &min_, &max);
    syms_.clear();
    if (max < min_) return false;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_), max - min_ + 1, &per_);
    if (!map || per_ <= 0) {
      if (map) XFree(map);
      return false;
    }
    syms_.assign(map, map + static_cast<std::size_t>(max - min_ + 1) * static_cast<std::size_t>(per_));
    XFree(map);
    return true;
  }
  int min() const { return min_; }
  int max() const { return min_ + count() - 1; }
  bool empty(int code) const {
    return std::all_of(column(code, 0), column(code, per_), [](KeySym s) { return s == NoSymbol; });
  }
  // The two columns that our bindings set.
  bool holds(int code, KeySym sym) const {
    if (code < min_ || code > max()) return false;
    return *column(code, 0) == sym && (per_ < 2 || *column(code, 1) == sym);
  }
  bool has(KeySym sym) const { return std::find(syms_.begin(), syms_.end(), sym) != syms_.end(); }
  void set(int code, KeySym sym) {
    std::fill(column(code, 0), column(code, per_), NoSymbol);
    if (sym == NoSymbol) return;
    for (int k = 0; k < std::min(per_, 2); ++k) *column(code, k) = sym;
  }

 private:
  int count() const { return per_ > 0 ? static_cast<int>(syms_.size()) / per_ : 0; }
  KeySym* column(int code, int k) { return syms_.data() + (code - min_) * per_ + k; }
  const KeySym* column(int code, int k) const { return syms_.data() + (code - min_) * per_ + k; }

  int min_ = 0;
  int per_ = 0;
  std::vector<KeySym> syms_;
};

// Characters that the keyboard map lacks are bound to spare keycodes before
// libxdo sees a chunk, and the bindings stay after the text: an application
// looks a keycode up only when it reads the event (after a MappingNotify, in
// the map as it is then), so a busy or stopped application that reads late
// must still find the character there. A binding ends only when its keycode
// is needed for another character (the least recently used one goes) or at
// restore_keyboard_map. So a late reader gets every character as long as the
// texts typed before it reads need no more distinct missing characters than
// there are spare keycodes; past that, the oldest bindings are rebound and a
// reader that late sees the newer characters in their place.
//
// libxdo types what we could not bind on a scratch key of its own, the lowest
// keycode that is empty, which it binds and unbinds around each character:
// that keycode is never ours.
class SpareKeys {
 public:
  // Takes up the server's map for one text: bindings that no longer hold
  // their character (a new server, a map reloaded by someone else) are
  // forgotten. False when the map cannot be read: then nothing is bound.
  bool attach(Display* display) {
    display_ = display;
    free_.clear();
    attached_ = map_.read(display);
    if (!attached_) return false;
    std::erase_if(bound_, [&](const Binding& b) { return !map_.holds(b.code, b.sym); });
    bool scratch = true;
    for (int code = map_.min(); code <= map_.max(); ++code) {
      if (!map_.empty(code)) continue;
      if (scratch) scratch = false;  // libxdo's
      else free_.push_back(static_cast<KeyCode>(code));
    }
    return true;
  }

  // Binds what `chunk` needs; true when the keyboard map changed.
  bool bind_for(const std::u32string& chunk) {
    if (!attached_) return false;
    const std::uint64_t chunk_start = clock_ + 1;
    std::vector<KeySym> missing;
    for (const char32_t cp : chunk) {
      if (cp < 0x20 || cp == 0x7F) continue;  // libxdo types Return and Tab itself
      const KeySym sym = keysym_for(cp);
      if (const auto b = find(sym); b != bound_.end()) {
        b->used = ++clock_;
        continue;
      }
      if (map_.has(sym)) continue;
      if (std::find(missing.begin(), missing.end(), sym) == missing.end()) missing.push_back(sym);
    }
    if (missing.empty()) return false;
    for (const KeySym sym : missing) {
      KeyCode code = 0;
      if (!free_.empty()) {
        code = free_.back();
        free_.pop_back();
      } else {
        // This chunk's own bindings stay: its events are not even sent yet.
        const auto lru = std::min_element(bound_.begin(), bound_.end(), [](const Binding& a, const Binding& b) {
          return a.used < b.used;
        });
        if (lru == bound_.end() || lru->used >= chunk_start) break;  // left to libxdo's scratch key
        code = lru->code;
        bound_.erase(lru);
      }
      change(code, sym);
      bound_.push_back({sym, code, ++clock_});
    }
    XSync(display_, False);
    return true;
  }

  bool empty() const { return bound_.empty(); }

  // The end of one text: the connection is about to close.
  void detach() {
    display_ = nullptr;
    attached_ = false;
    free_.clear();
  }

  // Gives every keycode that still holds our character back its empty map.
  void restore(Display* display) {
    if (map_.read(display)) {
      display_ = display;
      for (const Binding& b : bound_)
        if (map_.holds(b.code, b.sym)) change(b.code, NoSymbol);
      XSync(display, False);
    }
    forget();
  }

  // Drops what we know without touching a server (it has gone).
  void forget() {
    bound_.clear();
    detach();
  }

 private:
  struct Binding {
    KeySym sym;
    KeyCode code;
    std::uint64_t used;  // clock_ at its last use
  };

  std::vector<Binding>::iterator find(KeySym sym) {
    return std::find_if(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.sym == sym; });
  }

  void change(KeyCode code, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    map_.set(code, sym);
  }

  Display* display_ = nullptr;
  bool attached_ = false;
  KeyboardMap map_;
  std::vector<KeyCode> free_;
  std::vector<Binding> bound_;
  std::uint64_t clock_ = 0;  // advances at every binding made or used
};

// One set of bindings for the process: they outlive each text. The mutex
// keeps typing and the restore at the end apart.
std::mutex g_spare_mutex;
SpareKeys g_spare;
std::chrono::steady_clock::time_point g_last_typed;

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
  const std::lock_guard lock(g_spare_mutex);
  g_spare.attach(display.get());
  const ThreadLocaleScope utf8(utf8_ctype());
  XdoPtr xdo;
  for (const std::u16string& chunk : chunks) {
    if (!connection_lost) {
      // libxdo reads the keyboard map when it is created.
      if (g_spare.bind_for(code_points(chunk)) || !xdo) {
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
  if (connection_lost) g_spare.forget();
  else g_spare.detach();
  g_last_typed = std::chrono::steady_clock::now();
}

void restore_keyboard_map() {
  const std::lock_guard lock(g_spare_mutex);
  if (g_spare.empty()) return;
  std::this_thread::sleep_until(g_last_typed + kRestoreGrace);
  platform::DisplayPtr display = platform::open_display();
  if (!display) {
    g_spare.forget();  // the server and its map are gone
    return;
  }
  bool connection_lost = false;
  XSetIOErrorExitHandler(display.get(), [](Display*, void* lost) { *static_cast<bool*>(lost) = true; },
                         &connection_lost);
  g_spare.restore(display.get());
}

}  // namespace qbt::output
