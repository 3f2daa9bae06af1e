#pragma once
// The global push-to-talk hotkey: parsing the configured text, and a listener
// thread that reports each press (false) and release (true) of the key over a
// channel. The listener holds a passive X key grab on a Display connection of
// its own, so the hotkey's events are swallowed and never reach the focused
// window, while every other key goes where it would have gone.
#include "error/engine_error.hpp"
#include "platform/channel.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qbt::platform {

// The one modifier a hotkey can require (the event-flag bit of Shift).
inline constexpr std::uint64_t kShiftFlag = 0x20000;
// The key used when the configuration names none or an invalid one.
inline constexpr std::uint32_t kRightCommandCode = 54;

// A macOS virtual key code (the configuration's unit) and the required flags.
struct Hotkey {
  std::uint32_t key_code = kRightCommandCode;
  std::uint64_t modifier_mask = 0;
  bool operator==(const Hotkey&) const = default;
};

// "shift + F5" -> {96, kShiftFlag}; "rcmd" -> {54, 0}; "054" -> {54, 0}.
// Nothing when the text is not a valid hotkey.
std::optional<Hotkey> parse_hotkey(std::string_view text);

// The hotkey the daemon uses: the configured text when it parses (and then
// "[quibbit] Hotkey: {}" on stdout), else `hotkey_code` without modifiers
// (with the invalid-combo warning on stderr when a text was configured).
Hotkey choose_hotkey(const std::optional<std::string>& configured, std::uint32_t hotkey_code);

// What the grab watches, resolved from a Hotkey on the listener's display.
struct TapContext {
  TapContext(Sender<bool> sender, unsigned x_keycode, unsigned required_state,
             unsigned own_state, bool modifier_key)
      : sender(std::move(sender)), x_keycode(x_keycode), required_state(required_state),
        own_state(own_state), modifier_key(modifier_key) {}

  Sender<bool> sender;
  unsigned x_keycode;       // the X key of the hotkey
  unsigned required_state;  // X modifier bits a press must carry (ShiftMask or 0)
  unsigned own_state;       // the modifier bit the key itself sets, if any
  bool modifier_key;        // Right Command/Shift/Option/Control: own press and release only
  std::atomic<bool> pressed{false};  // between a reported press and its release
};

// A key event of the listener's X connection, without Xlib's macros in the
// header. `state` holds X modifier bits (ShiftMask, ...), as before the event.
struct KeyEvent {
  enum class Type { Press, Release, Other };
  Type type = Type::Other;
  unsigned keycode = 0;
  unsigned state = 0;
  bool send_event = false;  // sent by another client (XSendEvent)
};

// Decides one key event of the listener's connection: reports press/release on
// the channel and says whether the event belongs to the hotkey (swallowed).
// Events sent by other clients (send_event) are swallowed without a report.
bool hotkey_tap_callback(TapContext& context, const KeyEvent& event);

// The listener's inputs and state. Build it, hand it to a thread running
// run_hotkey_listener, and keep the channel's receiving end.
class HotkeyListener {
 public:
  HotkeyListener(Sender<bool> sender, std::uint64_t modifier_mask, std::uint32_t key_code);
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;
  ~HotkeyListener();

  // Ends the event loop from any thread; run_hotkey_listener then returns.
  void request_stop();

  Sender<bool> sender;
  const std::uint64_t modifier_mask;
  const std::uint32_t key_code;
  std::atomic<bool> running{false};  // true while the grab is active and events are read

 private:
  friend error::Result<void> listen_for_hotkey(HotkeyListener&);
  int wake_fd_;  // eventfd that interrupts the loop's poll
  std::atomic<bool> stop_requested_{false};
};

// The listener's event loop: returns on request_stop or with the failure. The
// channel is disconnected either way (the listener's sending end is released).
error::Result<void> listen_for_hotkey(HotkeyListener& listener);

// listen_for_hotkey, printing a failure as "[quibbit] Hotkey listener error: {}".
void run_hotkey_listener(HotkeyListener& listener);

// A thread running run_hotkey_listener. Stopping joins it; the daemon may
// instead detach it and let it end with the process.
class HotkeyThread {
 public:
  static std::expected<HotkeyThread, std::string> spawn(std::shared_ptr<HotkeyListener> listener);
  HotkeyThread(HotkeyThread&&) noexcept = default;
  HotkeyThread& operator=(HotkeyThread&&) = delete;
  ~HotkeyThread() { stop(); }

  void stop();
  void detach();

 private:
  HotkeyThread() = default;
  std::shared_ptr<HotkeyListener> listener_;
  std::thread thread_;
};

}  // namespace qbt::platform
