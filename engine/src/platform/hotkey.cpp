#include "platform/hotkey.hpp"

#include <X11/Xlib.h>

#include "platform/console.hpp"
#include "platform/unicode.hpp"
#include "platform/accessibility.hpp"
#include "platform/x11.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace qbt::platform {
namespace {

struct KeyName {
  std::string_view name;
  std::uint32_t code;
};

constexpr KeyName kKeyNames[] = {
    {"rcmd", 54},   {"right_cmd", 54},  {"right_command", 54},
    {"rshift", 60}, {"right_shift", 60},
    {"ropt", 61},   {"ralt", 61},       {"right_opt", 61}, {"right_alt", 61}, {"right_option", 61},
    {"rctrl", 62},  {"right_ctrl", 62}, {"right_control", 62},
    {"f5", 96},     {"f6", 97},         {"f7", 98},        {"f8", 100},
    {"pipe", 42},   {"backslash", 42},
};

// Lower-cases the way Unicode does for every text that can become one of the
// ASCII names: ASCII letters, and the Kelvin sign, whose lower case is "k".
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
      continue;
    }
    const char c = text[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// macOS virtual key codes of the ANSI keyboard and the X keysyms of the same
// keys. Right Option is tried as Alt_R first and as ISO_Level3_Shift on
// layouts that give that key to the third level.
std::vector<KeySym> keysyms_for(std::uint32_t code) {
  switch (code) {
    case 0: return {XK_a};
    case 1: return {XK_s};
    case 2: return {XK_d};
    case 3: return {XK_f};
    case 4: return {XK_h};
    case 5: return {XK_g};
    case 6: return {XK_z};
    case 7: return {XK_x};
    case 8: return {XK_c};
    case 9: return {XK_v};
    case 11: return {XK_b};
    case 12: return {XK_q};
    case 13: return {XK_w};
    case 14: return {XK_e};
    case 15: return {XK_r};
    case 16: return {XK_y};
    case 17: return {XK_t};
    case 18: return {XK_1};
    case 19: return {XK_2};
    case 20: return {XK_3};
    case 21: return {XK_4};
    case 22: return {XK_6};
    case 23: return {XK_5};
    case 24: return {XK_equal};
    case 25: return {XK_9};
    case 26: return {XK_7};
    case 27: return {XK_minus};
    case 28: return {XK_8};
    case 29: return {XK_0};
    case 30: return {XK_bracketright};
    case 31: return {XK_o};
    case 32: return {XK_u};
    case 33: return {XK_bracketleft};
    case 34: return {XK_i};
    case 35: return {XK_p};
    case 36: return {XK_Return};
    case 37: return {XK_l};
    case 38: return {XK_j};
    case 39: return {XK_apostrophe};
    case 40: return {XK_k};
    case 41: return {XK_semicolon};
    case 42: return {XK_backslash};
    case 43: return {XK_comma};
    case 44: return {XK_slash};
    case 45: return {XK_n};
    case 46: return {XK_m};
    case 47: return {XK_period};
    case 48: return {XK_Tab};
    case 49: return {XK_space};
    case 50: return {XK_grave};
    case 51: return {XK_BackSpace};
    case 53: return {XK_Escape};
    case 54: return {XK_Super_R};
    case 55: return {XK_Super_L};
    case 56: return {XK_Shift_L};
    case 57: return {XK_Caps_Lock};
    case 58: return {XK_Alt_L};
    case 59: return {XK_Control_L};
    case 60: return {XK_Shift_R};
    case 61: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case 62: return {XK_Control_R};
    case 64: return {XK_F17};
    case 65: return {XK_KP_Decimal};
    case 67: return {XK_KP_Multiply};
    case 69: return {XK_KP_Add};
    case 71: return {XK_Clear};
    case 72: return {XF86XK_AudioRaiseVolume};
    case 73: return {XF86XK_AudioLowerVolume};
    case 74: return {XF86XK_AudioMute};
    case 75: return {XK_KP_Divide};
    case 76: return {XK_KP_Enter};
    case 78: return {XK_KP_Subtract};
    case 79: return {XK_F18};
    case 80: return {XK_F19};
    case 81: return {XK_KP_Equal};
    case 82: return {XK_KP_0};
    case 83: return {XK_KP_1};
    case 84: return {XK_KP_2};
    case 85: return {XK_KP_3};
    case 86: return {XK_KP_4};
    case 87: return {XK_KP_5};
    case 88: return {XK_KP_6};
    case 89: return {XK_KP_7};
    case 90: return {XK_F20};
    case 91: return {XK_KP_8};
    case 92: return {XK_KP_9};
    case 96: return {XK_F5};
    case 97: return {XK_F6};
    case 98: return {XK_F7};
    case 99: return {XK_F3};
    case 100: return {XK_F8};
    case 101: return {XK_F9};
    case 103: return {XK_F11};
    case 105: return {XK_F13};
    case 106: return {XK_F16};
    case 107: return {XK_F14};
    case 109: return {XK_F10};
    case 111: return {XK_F12};
    case 113: return {XK_F15};
    case 114: return {XK_Help};
    case 115: return {XK_Home};
    case 116: return {XK_Prior};
    case 117: return {XK_Delete};
    case 118: return {XK_F4};
    case 119: return {XK_End};
    case 120: return {XK_F2};
    case 121: return {XK_Next};
    case 122: return {XK_F1};
    case 123: return {XK_Left};
    case 124: return {XK_Right};
    case 125: return {XK_Down};
    case 126: return {XK_Up};
    default: return {};
  }
}

// The four modifier keys of the name table go through their own press and
// release, as flags changes do; every other key through key down and key up.
bool is_modifier_hotkey(std::uint32_t code) { return code >= 60 ? code <= 62 : code == 54; }

// The modifier bit (ShiftMask, Mod4Mask, ...) the keycode sets, 0 if none.
unsigned modifier_bit_of(Display* display, KeyCode keycode) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned bit = 0;
  for (int mod = 0; mod < 8 && bit == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == keycode) {
        bit = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return bit;
}

// Every combination of Caps Lock, Num Lock and Scroll Lock, so the hotkey
// works whichever of them happens to be on.
std::vector<unsigned> lock_combinations(Display* display) {
  std::vector<unsigned> locks = {LockMask};
  for (const KeySym sym : {KeySym{XK_Num_Lock}, KeySym{XK_Scroll_Lock}}) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    const unsigned bit = code ? modifier_bit_of(display, code) : 0;
    if (bit != 0 && bit != LockMask) locks.push_back(bit);
  }
  std::vector<unsigned> combos;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) mask |= locks[i];
    combos.push_back(mask);
  }
  return combos;
}

// Every combination of the modifiers that are neither required nor locks. A
// passive grab matches the exact modifier state, so without these a held Ctrl,
// Alt, Super or an extra Shift would hide the hotkey: it needs only its
// required modifiers, whatever else is held.
std::vector<unsigned> extra_modifier_combinations(unsigned required, const std::vector<unsigned>& locks) {
  unsigned lock_bits = 0;
  for (const unsigned lock : locks) lock_bits |= lock;
  std::vector<unsigned> extras;
  for (const unsigned bit : {ShiftMask, ControlMask, Mod1Mask, Mod4Mask, Mod5Mask})
    if ((bit & (required | lock_bits)) == 0) extras.push_back(bit);
  std::vector<unsigned> combos;
  for (unsigned subset = 1; subset < (1u << extras.size()); ++subset) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < extras.size(); ++i)
      if (subset & (1u << i)) mask |= extras[i];
    combos.push_back(mask);
  }
  return combos;
}

}  // namespace

std::optional<Hotkey> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    pieces.push_back(trim_unicode_space(text.substr(start, plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey{0, 0};
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (lower(pieces[i]) != "shift") return std::nullopt;
    hotkey.modifier_mask = kShiftFlag;
  }
  const std::string_view last = pieces.back();
  const std::string name = lower(last);
  for (const KeyName& entry : kKeyNames) {
    if (entry.name == name) {
      hotkey.key_code = entry.code;
      return hotkey;
    }
  }
  if (last == "\\" || last == "|") {
    hotkey.key_code = 42;
    return hotkey;
  }
  const auto code = parse_u32_decimal(last);
  if (!code) return std::nullopt;
  hotkey.key_code = *code;
  return hotkey;
}

Hotkey choose_hotkey(const std::optional<std::string>& configured, std::uint32_t hotkey_code) {
  if (!configured) return Hotkey{hotkey_code, 0};
  if (const auto parsed = parse_hotkey(*configured)) {
    out("[quibbit] Hotkey: {}", *configured);
    return *parsed;
  }
  err("[quibbit] Invalid hotkey combo: {}, using default (Right Command)", *configured);
  return Hotkey{hotkey_code, 0};
}

bool hotkey_tap_callback(TapContext& context, const KeyEvent& key) {
  if (key.type == KeyEvent::Type::Other) return false;
  if (key.keycode != context.x_keycode) return false;
  const bool down = key.type == KeyEvent::Type::Press;

  if (context.modifier_key) {
    // X reports the state before the event; the key's own modifier counts as
    // held once it is down, as the flags of a modifier change would say.
    const unsigned state = key.state | context.own_state;
    if (down && !context.pressed.load(std::memory_order_acquire) &&
        (state & context.required_state) == context.required_state) {
      context.pressed.store(true, std::memory_order_release);
      context.sender.send(false);
      return true;
    }
    if (!down && context.pressed.load(std::memory_order_acquire)) {
      context.pressed.store(false, std::memory_order_release);
      context.sender.send(true);
      return true;
    }
    return false;
  }

  if (down) {
    if ((key.state & context.required_state) != context.required_state) return false;
    if (key.send_event) return true;  // posted by another client: swallowed, not reported
    // Auto-repeats are reported too; the daemon ignores presses while it records.
    context.pressed.store(true, std::memory_order_release);
    context.sender.send(false);
    return true;
  }
  if (!context.pressed.load(std::memory_order_acquire)) return false;
  context.pressed.store(false, std::memory_order_release);
  context.sender.send(true);
  return true;
}

HotkeyListener::HotkeyListener(Sender<bool> sender, std::uint64_t modifier_mask,
                               std::uint32_t key_code)
    : sender(std::move(sender)),
      modifier_mask(modifier_mask),
      key_code(key_code),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HotkeyListener::~HotkeyListener() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HotkeyListener::request_stop() {
  stop_requested_.store(true, std::memory_order_seq_cst);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

error::Result<void> listen_for_hotkey(HotkeyListener& listener) {
  using error::EngineError;
  // Whatever happens, this run's sending end goes, so a failed listener shows
  // up as a disconnected channel.
  struct ReleaseSender {
    Sender<bool>& sender;
    ~ReleaseSender() { sender.release(); }
  } release_listener_end{listener.sender};

  if (listener.running.load(std::memory_order_acquire))
    return error::fail(EngineError::inference("HotkeyListener already running"));
  if (!accessibility_trusted()) return error::fail(EngineError::accessibility_denied());
  DisplayPtr display = open_display();
  if (!display) return error::fail(EngineError::accessibility_denied());
  Display* dpy = display.get();
  // A lost X server ends this loop (and so disconnects the channel) instead of
  // Xlib's default, which ends the whole process.
  bool connection_lost = false;
  XSetIOErrorExitHandler(
      dpy, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &connection_lost);

  KeyCode keycode = 0;
  for (const KeySym sym : keysyms_for(listener.key_code)) {
    keycode = XKeysymToKeycode(dpy, sym);
    if (keycode != 0) break;
  }
  if (keycode == 0)
    return error::fail(EngineError::inference(
        fmt::format("No X key for hotkey code {}", listener.key_code)));

  const bool modifier_key = is_modifier_hotkey(listener.key_code);
  const unsigned own_state = modifier_key ? modifier_bit_of(dpy, keycode) : 0;
  const unsigned required_state = (listener.modifier_mask & kShiftFlag) ? ShiftMask : 0;
  TapContext context(listener.sender, keycode, required_state, own_state, modifier_key);

  if (listener.wake_fd_ < 0) return error::fail(EngineError::inference("eventfd failed"));

  // A modifier hotkey's own bit is not yet in the state of its press.
  const unsigned grab_state = required_state & ~own_state;
  const Window root = DefaultRootWindow(dpy);
  const std::vector<unsigned> locks = lock_combinations(dpy);
  const std::vector<unsigned> extras = extra_modifier_combinations(grab_state, locks);
  const auto ungrab_all = [&] {
    for (const unsigned lock : locks) {
      XUngrabKey(dpy, keycode, grab_state | lock, root);
      for (const unsigned extra : extras) XUngrabKey(dpy, keycode, grab_state | extra | lock, root);
    }
  };
  {
    XErrorTrap trap(dpy);
    for (const unsigned lock : locks)
      XGrabKey(dpy, keycode, grab_state | lock, root, False, GrabModeAsync, GrabModeAsync);
    if (trap.sync() != Success) {
      for (const unsigned lock : locks) XUngrabKey(dpy, keycode, grab_state | lock, root);
      return error::fail(EngineError::inference(
          "XGrabKey failed \u2014 accessibility permission may be missing"));
    }
  }
  {
    // A combination that another program has taken (a desktop shortcut such
    // as Ctrl+Alt+F5) stays with it; the key still works with the others.
    XErrorTrap trap(dpy);
    for (const unsigned lock : locks)
      for (const unsigned extra : extras)
        XGrabKey(dpy, keycode, grab_state | extra | lock, root, False, GrabModeAsync, GrabModeAsync);
    (void)trap.sync();
  }
  // Holding a key then gives repeated presses without releases in between.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dpy, True, &supported);
  XSync(dpy, False);

  listener.running.store(true, std::memory_order_release);
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {listener.wake_fd_, POLLIN, 0}};
  while (!listener.stop_requested_.load(std::memory_order_seq_cst)) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == KeyPress || event.type == KeyRelease) {
        const KeyEvent key{event.type == KeyPress ? KeyEvent::Type::Press : KeyEvent::Type::Release,
                           event.xkey.keycode, event.xkey.state, event.xkey.send_event != 0};
        hotkey_tap_callback(context, key);
      }
    }
    if (connection_lost) break;
    if (listener.stop_requested_.load(std::memory_order_seq_cst)) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
  }
  listener.running.store(false, std::memory_order_release);

  if (!connection_lost) {
    ungrab_all();
    XSync(dpy, False);
  }
  context.sender.release();
  return {};
}

void run_hotkey_listener(HotkeyListener& listener) {
  if (auto result = listen_for_hotkey(listener); !result)
    err("[quibbit] Hotkey listener error: {}", result.error().display());
}

std::expected<HotkeyThread, std::string> HotkeyThread::spawn(
    std::shared_ptr<HotkeyListener> listener) {
  HotkeyThread thread;
  thread.listener_ = listener;
  try {
    thread.thread_ = std::thread([listener] { run_hotkey_listener(*listener); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return thread;
}

void HotkeyThread::stop() {
  if (!thread_.joinable()) return;
  listener_->request_stop();
  thread_.join();
}

void HotkeyThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace qbt::platform
