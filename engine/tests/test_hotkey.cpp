/*
 * Exercises the hotkey path end to end: parsing hotkey text into a Hotkey, the channel that
 * carries reports from the listener thread, the tap callback that decides for each X key event
 * whether to swallow it and what to report, and a real HotkeyListener on a virtual X server driven
 * by xdotool. Reports are bools on the channel: false for a press, repeats included, and true for
 * a release. The desktop fixture starts Xvfb and a recording test window before each test, and the
 * listener thread has to stop before the window and the server are torn down. The tests expect
 * setup failures to end in a disconnected channel rather than a crashed process.
 */
#include "platform/accessibility.hpp"
#include "platform/channel.hpp"
#include "platform/hotkey.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <X11/X.h>  // modifier masks; after gtest, whose names its macros clash with
#include "platform/x11.hpp"

#include <thread>

using namespace qbt::platform;
using namespace std::chrono_literals;
using qbt::fixtures::TestWindow;
using qbt::fixtures::Xvfb;

// ------------------------------------------------------------------ parsing

TEST(ParseHotkey, Table) {
  // Each case pairs input text with the expected parse; nullopt means the text is rejected.
  struct Case {
    std::string text;
    std::optional<Hotkey> hotkey;
  };
  // Rules shown by the table: case and surrounding whitespace are ignored, a repeated modifier
  // collapses into one, an empty side of '+' or a bare modifier is rejected, several names map to
  // one code ('|', 'pipe' and backslash all give 42), and a bare decimal number is taken as a raw
  // code up to the 32-bit maximum, with leading zeros allowed but a sign or trailing letters
  // rejected.
  const Case cases[] = {
      {"Shift + F5", Hotkey{96, kShiftFlag}},
      {"shift+shift+f5", Hotkey{96, kShiftFlag}},
      {"cmd+f5", std::nullopt},
      {"+f5", std::nullopt},
      {"shift+", std::nullopt},
      {"", std::nullopt},
      {"shift", std::nullopt},
      {"RIGHT_CMD", Hotkey{54, 0}},
      {"right command", std::nullopt},
      {"shift+\\", Hotkey{42, kShiftFlag}},
      {"|", Hotkey{42, 0}},
      {"pipe", Hotkey{42, 0}},
      {"054", Hotkey{54, 0}},
      {"4294967295", Hotkey{4294967295u, 0}},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit is no ASCII digit
      {" rcmd ", Hotkey{54, 0}},
      {"\xC2\xA0ralt\xE3\x80\x80", Hotkey{61, 0}},  // Unicode spaces are trimmed
      {"rshift", Hotkey{60, 0}},
      {"Right_Option", Hotkey{61, 0}},
      {"rctrl", Hotkey{62, 0}},
      {"f6", Hotkey{97, 0}}, {"F7", Hotkey{98, 0}}, {"f8", Hotkey{100, 0}},
      {"bac\xE2\x84\xAAslash", Hotkey{42, 0}},  // Kelvin sign lower-cases to k
      {"shift + shift + 96", Hotkey{96, kShiftFlag}},
  };
  // The input is streamed in quotes, so a failing whitespace case shows its spaces.
  for (const auto& c : cases) EXPECT_EQ(parse_hotkey(c.text), c.hotkey) << '"' << c.text << '"';
}

// choose_hotkey returns the parsed hotkey for valid text and otherwise the caller's default code
// with no modifiers; valid text is logged to stdout, invalid text to stderr, and absent text logs
// nothing.
TEST(ChooseHotkey, LinesAndFallback) {
  // Both streams are captured before any call, so the exact accumulated output of all three calls
  // can be compared at the end.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(choose_hotkey(std::nullopt, 97), (Hotkey{97, 0}));
  EXPECT_EQ(choose_hotkey(std::string("shift+f5"), 54), (Hotkey{96, kShiftFlag}));
  // The fallback uses the code passed in, 62 here, not a fixed default.
  EXPECT_EQ(choose_hotkey(std::string("cmd+x"), 62), (Hotkey{62, 0}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[quibbit] Hotkey: shift+f5\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quibbit] Invalid hotkey combo: cmd+x, using default (Right Command)\n");
}

// ------------------------------------------------------------------ channel

TEST(Channel, DeliversInOrderThenReportsDisconnection) {
  // make_channel returns a sender and receiver pair; the receiver reports Timeout while any sender
  // is alive and Disconnected only once every sender is gone and the queue is empty.
  auto [tx, rx] = make_channel<bool>();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);
  // The copy keeps the channel connected after the producer's copy is destroyed at the end of its
  // thread.
  auto tx2 = tx;
  std::thread producer([t = std::move(tx2)]() mutable {
    t.send(false);
    t.send(true);
  });
  // Joining before receiving leaves both values already queued, so 10 ms timeouts are enough and
  // the order check is deterministic.
  producer.join();
  EXPECT_EQ(rx.recv_timeout(10ms).value(), false);
  EXPECT_EQ(rx.recv_timeout(10ms).value(), true);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);  // tx still alive
  tx.send(false);
  // release drops this last sender; the value queued just before is still delivered ahead of the
  // Disconnected report.
  tx.release();
  EXPECT_EQ(rx.recv_timeout(10ms).value(), false);  // queued before the disconnect
  EXPECT_EQ(rx.recv_timeout(1000ms).error(), RecvError::Disconnected);
}

// recv_timeout has to wake as soon as a value arrives rather than sleep out its timeout, and send
// reports failure once the receiver is gone.
TEST(Channel, ReceiveWakesOnSendAndSendFailsWithoutReceiver) {
  auto [tx, rx] = make_channel<int>();
  // The lambda captures a copy, so tx stays usable for the final send.
  std::thread producer([t = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    t.send(7);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_timeout(5000ms).value(), 7);
  // The 2 s bound is far under the 5 s timeout, so a receiver that waited out the full timeout
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  producer.join();
  { auto dropped = std::move(rx); }
  // With the only receiver destroyed in the block above, send returns false instead of queuing.
  EXPECT_FALSE(tx.send(1));
}

// ------------------------------------------------------------------ callback

namespace {
constexpr auto Press = KeyEvent::Type::Press;
constexpr auto Release = KeyEvent::Type::Release;

// Fields in order: event type, X keycode, modifier state at the event, and whether the event was
// sent by a client rather than the server.
KeyEvent key_event(KeyEvent::Type type, unsigned keycode, unsigned state = 0, bool send_event = false) {
  return KeyEvent{type, keycode, state, send_event};
}

// Collects only what is already queued; the loop stops at the first Timeout or Disconnected.
std::vector<bool> drain(Receiver<bool>& rx) {
  std::vector<bool> out;
  while (auto m = rx.recv_timeout(0ms)) out.push_back(*m);
  return out;
}
}  // namespace

TEST(HotkeyTapCallback, OrdinaryKeyWithRequiredShift) {
  auto [tx, rx] = make_channel<bool>();
  // As used here: the X keycode (71, the F5 of the desktop tests), the modifier mask the hotkey
  // requires, the mask the key itself contributes (zero for an ordinary key), and whether the key
  // is a modifier.
  TapContext ctx(tx, 71, ShiftMask, 0, false);
  struct Step {
    KeyEvent event;
    bool swallowed;
  };
  // Trace: the reports are the press of the Shift+Lock step, the repeated press and the release;
  // the client-sent press is swallowed without a report, Lock in the state does not stop a match,
  // and a release is swallowed only once after a reported press, even with Shift already up.
  const Step steps[] = {
      {key_event(Release, 71), false},                  // release without a press passes
      {key_event(Press, 71), false},                    // Shift missing: passes, no report
      {key_event(Release, 71), false},
      {key_event(Press, 71, ShiftMask, true), true},    // sent by a client: swallowed silently
      {key_event(Release, 71, ShiftMask), false},
      {key_event(Press, 38, ShiftMask), false},         // another key
      {key_event(Press, 71, ShiftMask | LockMask), true},
      {key_event(Press, 71, ShiftMask), true},          // auto-repeat: reported again
      {key_event(Release, 71, 0), true},                // release, Shift already up
      {key_event(Release, 71, 0), false},               // no second release
      {key_event(KeyEvent::Type::Other, 71), false},
  };
  std::vector<bool> swallowed;
  // All events go through the same context in order, so state left by earlier steps decides later
  // ones.
  for (const auto& s : steps) swallowed.push_back(hotkey_tap_callback(ctx, s.event));
  // The streamed index names the failing step in the table.
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(swallowed[i], steps[i].swallowed) << i;
  EXPECT_EQ(drain(rx), (std::vector<bool>{false, false, true}));
}

// For a modifier hotkey the press arrives without the key's own bit in the state and the release
// arrives with it, so the press check must not demand that bit.
TEST(HotkeyTapCallback, ModifierKeyGoesThroughItsOwnPressAndRelease) {
  auto [tx, rx] = make_channel<bool>();
  TapContext right_super(tx, 134, 0, Mod4Mask, true);
  // A release with no press before it passes through unreported.
  EXPECT_FALSE(hotkey_tap_callback(right_super, key_event(Release, 134, Mod4Mask)));
  EXPECT_TRUE(hotkey_tap_callback(right_super, key_event(Press, 134)));
  // A further press with the key's own bit already set is not treated as a repeat and passes
  // through.
  EXPECT_FALSE(hotkey_tap_callback(right_super, key_event(Press, 134, Mod4Mask)));  // no repeat
  EXPECT_TRUE(hotkey_tap_callback(right_super, key_event(Release, 134, Mod4Mask)));
  EXPECT_EQ(drain(rx), (std::vector<bool>{false, true}));

  // Right Shift with Shift required: the key's own Shift satisfies it.
  TapContext right_shift(tx, 62, ShiftMask, ShiftMask, true);
  EXPECT_TRUE(hotkey_tap_callback(right_shift, key_event(Press, 62)));
  EXPECT_TRUE(hotkey_tap_callback(right_shift, key_event(Release, 62, ShiftMask)));
  EXPECT_EQ(drain(rx), (std::vector<bool>{false, true}));
}

// Swallowing does not depend on the report being delivered: with the receiver gone, the key is
// still kept from other clients.
TEST(HotkeyTapCallback, DisconnectedChannelStillSwallows) {
  auto [tx, rx] = make_channel<bool>();
  TapContext ctx(tx, 71, 0, 0, false);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(hotkey_tap_callback(ctx, key_event(Press, 71)));
  EXPECT_TRUE(hotkey_tap_callback(ctx, key_event(Release, 71)));
}

// ------------------------------------------------------------------ listener under Xvfb

namespace {

// Each test gets a fresh Xvfb with DISPLAY exported and a test window that records the key events
// and text it receives; the members are optionals so SetUp can build them in order and TearDown
// can destroy them in reverse.
class HotkeyDesktop : public testing::Test {
 protected:
  // A failed ASSERT in SetUp stops the test before its body runs.
  void SetUp() override {
    auto x = Xvfb::start();
    ASSERT_TRUE(x) << x.error();
    x_.emplace(std::move(*x));
    // Sets DISPLAY for this process, so listener code that opens the default display reaches this
    // server.
    x_->export_display();
    auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x_);
    ASSERT_TRUE(window) << window.error();
    window_.emplace(std::move(*window));
  }
  void TearDown() override {
    thread_.reset();  // stop the listener before its X server goes
    // The window is a client of the server, so it closes before the server stops.
    window_.reset();
    x_.reset();
  }

  // Starts a listener on `hotkey` and waits until its grab is active.
  Receiver<bool> listen(Hotkey hotkey) {
    auto [tx, rx] = make_channel<bool>();
    // listener_ is shared with the thread so tests can read running and call the listener again;
    // the constructor takes the modifier mask before the key code, the reverse of Hotkey's order.
    listener_ = std::make_shared<HotkeyListener>(std::move(tx), hotkey.modifier_mask, hotkey.key_code);
    auto thread = HotkeyThread::spawn(listener_);
    EXPECT_TRUE(thread);
    thread_.emplace(std::move(*thread));
    // Without this wait, xdotool input sent right after could arrive before the grab and reach the
    // window instead.
    EXPECT_TRUE(qbt::fixtures::wait_until([&] { return listener_->running.load(); }));
    return std::move(rx);
  }

  // Runs xdotool against the fixture's display and fails the test on a nonzero exit status;
  // run_program returns only after the program has exited.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    qbt::fixtures::SpawnOptions options;
    options.env = {{"DISPLAY", x_->display()}};
    ASSERT_EQ(qbt::fixtures::run_program(argv, options).status, 0);
  }

  std::optional<Xvfb> x_;
  std::optional<TestWindow> window_;
  std::shared_ptr<HotkeyListener> listener_;
  std::optional<HotkeyThread> thread_;
};

// Waits up to 3 s for one report and turns both Timeout and Disconnected into nullopt, so tests
// compare directly against false, true or nullopt.
std::optional<bool> next(Receiver<bool>& rx) {
  auto m = rx.recv_timeout(3000ms);
  return m ? std::optional<bool>(*m) : std::nullopt;
}

}  // namespace

TEST_F(HotkeyDesktop, RightSuperIsReportedAndSwallowed) {
  // Hotkey code 54 is grabbed on X keycode 134, which xdotool presses below.
  auto rx = listen(Hotkey{54, 0});
  xdotool({"keydown", "134"});
  EXPECT_EQ(next(rx), false);
  xdotool({"keyup", "134"});
  EXPECT_EQ(next(rx), true);
  // Other keys still reach the focused window, the hotkey never does.
  xdotool({"key", "38"});  // a
  // Seeing 'a' arrive proves that xdotool input reaches the window, so the absence of 134 from its
  // event log means the grab swallowed the key rather than the input being lost.
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return window_->text() == "a"; }));
  EXPECT_EQ(window_->events().find(" 134 "), std::string::npos) << window_->events();
  // The ordinary key produced no report.
  EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvError::Timeout);

  // After stop, the channel reports Disconnected and running is cleared.
  thread_->stop();
  EXPECT_EQ(rx.recv_timeout(1000ms).error(), RecvError::Disconnected);
  EXPECT_FALSE(listener_->running.load());
}

// F5 is keycode 71 and Shift_L is 50; only the shifted F5 is grabbed.
TEST_F(HotkeyDesktop, ShiftF5NeedsShiftAndRepeatsArePresses) {
  auto rx = listen(Hotkey{96, kShiftFlag});
  xdotool({"key", "71"});  // F5 alone goes to the window
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return window_->events().find("release 71 F5") != std::string::npos; }));
  // Unshifted F5 reached the window and produced no report.
  EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvError::Timeout);

  xdotool({"keydown", "50"});  // Shift_L
  xdotool({"keydown", "71"});
  EXPECT_EQ(next(rx), false);
  xdotool({"keydown", "71"});  // the key still down: an auto-repeat
  EXPECT_EQ(next(rx), false);
  xdotool({"keyup", "71"});
  // On a slow machine the key may be held past the server's own auto-repeat
  // delay: those repeats are presses too, and the release still follows.
  std::optional<bool> m;
  // The count caps the loop at 100 repeats, so a listener that never reports the release cannot
  // spin forever; a nullopt from next also ends it.
  int repeats = 0;
  while ((m = next(rx)) == false && repeats < 100) ++repeats;
  EXPECT_EQ(m, true) << "after " << repeats << " further presses";
  xdotool({"keyup", "50"});
  EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvError::Timeout);
  const std::string events = window_->events();
  // find and rfind agree only when 'press 71' occurs once, so none of the shifted presses reached
  // the window.
  EXPECT_EQ(events.find("press 71"), events.rfind("press 71")) << events;  // only the unshifted one
}

// The grab has to match whatever other modifiers are held; for Shift+F5, extra modifiers are
// accepted as long as Shift is among them.
TEST_F(HotkeyDesktop, OtherModifiersHeldDoNotHideTheKey) {
  // Held modifiers (37 Control_L, 50 Shift_L, 64 Alt_L, 133 Super_L), then the key.
  struct Case {
    const char* name;
    std::vector<std::string> held;
  };
  auto rx = listen(Hotkey{54, 0});
  const Case with_right_super[] = {
      {"ctrl", {"37"}}, {"shift", {"50"}}, {"alt", {"64"}}, {"ctrl+alt", {"37", "64"}}, {"super", {"133"}}};
  for (const auto& c : with_right_super) {
    SCOPED_TRACE(c.name);
    for (const auto& key : c.held) xdotool({"keydown", key});
    xdotool({"keydown", "134"});
    EXPECT_EQ(next(rx), false);
    xdotool({"keyup", "134"});
    EXPECT_EQ(next(rx), true);
    // Releasing the held keys after each case leaves a clean modifier state for the next one.
    for (const auto& key : c.held) xdotool({"keyup", key});
  }
  EXPECT_EQ(window_->events().find(" 134 "), std::string::npos) << window_->events();
  // Stops the first listener before the second starts; assigning the new receiver to rx drops the
  // old one.
  thread_.reset();

  rx = listen(Hotkey{96, kShiftFlag});
  const Case with_shift_f5[] = {{"ctrl+shift", {"37", "50"}}, {"alt+shift", {"64", "50"}}};
  for (const auto& c : with_shift_f5) {
    SCOPED_TRACE(c.name);
    for (const auto& key : c.held) xdotool({"keydown", key});
    xdotool({"keydown", "71"});
    EXPECT_EQ(next(rx), false);
    xdotool({"keyup", "71"});
    std::optional<bool> m;
    // The same bounded drain of repeat presses as in the Shift+F5 test.
    for (int repeats = 0; (m = next(rx)) == false && repeats < 100; ++repeats) {
    }
    EXPECT_EQ(m, true);
    for (const auto& key : c.held) xdotool({"keyup", key});
  }
  // None of the shifted F5 presses in either case reached the window.
  EXPECT_EQ(window_->events().find("press 71"), std::string::npos) << window_->events();
  // Other modifiers do not stand in for a required Shift: Ctrl+F5 goes to the window.
  xdotool({"keydown", "37"});
  xdotool({"key", "71"});
  xdotool({"keyup", "37"});
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return window_->events().find("release 71 F5") != std::string::npos; }));
  EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvError::Timeout);
}

// When another client already holds one modifier combination of the key, the listener still starts
// and catches the combinations it did get, while the taken one stays with that client and produces
// no report.
TEST_F(HotkeyDesktop, ACombinationTakenByAnotherProgramStaysWithIt) {
  // Another client holds Ctrl+Right Super, as a desktop shortcut would.
  DisplayPtr other = open_display();
  ASSERT_TRUE(other);
  // The grab is made on a second connection's root window; XSync makes sure the server has
  // processed it before the listener starts its own grabs.
  XGrabKey(other.get(), 134, ControlMask, DefaultRootWindow(other.get()), False, GrabModeAsync, GrabModeAsync);
  XSync(other.get(), False);

  auto rx = listen(Hotkey{54, 0});
  ASSERT_TRUE(listener_->running.load());
  xdotool({"keydown", "64"});  // Alt_L: a combination the listener has
  xdotool({"keydown", "134"});
  EXPECT_EQ(next(rx), false);
  xdotool({"keyup", "134"});
  EXPECT_EQ(next(rx), true);
  xdotool({"keyup", "64"});
  xdotool({"keydown", "37"});
  xdotool({"keydown", "134"});
  xdotool({"keyup", "134"});
  xdotool({"keyup", "37"});
  // Ctrl+134 went to the other client's grab, so nothing was reported.
  EXPECT_EQ(rx.recv_timeout(200ms).error(), RecvError::Timeout);
}

// In every setup failure the channel ends up disconnected, so a waiting receiver learns of it.
TEST_F(HotkeyDesktop, FailuresDisconnectTheChannel) {
  // Key 63 (fn) has no X key.
  {
    auto [tx, rx] = make_channel<bool>();
    // Built directly rather than through listen, so listen_for_hotkey runs on this thread and
    // returns its error.
    HotkeyListener listener(std::move(tx), 0, 63);
    const auto result = listen_for_hotkey(listener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Inference error: No X key for hotkey code 63");
    // The sender moved into the listener is gone after the failure, so the receiver sees
    // Disconnected at once.
    EXPECT_EQ(rx.recv_timeout(100ms).error(), RecvError::Disconnected);
  }
  // A second client cannot grab a key that is already grabbed.
  auto rx = listen(Hotkey{62, 0});
  {
    auto [tx, rx2] = make_channel<bool>();
    HotkeyListener second(std::move(tx), 0, 62);
    testing::internal::CaptureStderr();
    // run_hotkey_listener prints the error to stderr instead of returning it.
    run_hotkey_listener(second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibbit] Hotkey listener error: Inference error: XGrabKey failed \u2014 accessibility "
              "permission may be missing\n");
    EXPECT_EQ(rx2.recv_timeout(100ms).error(), RecvError::Disconnected);
  }
  // The same listener run twice.
  const auto again = listen_for_hotkey(*listener_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Inference error: HotkeyListener already running");
  // The running one still works.
  xdotool({"keydown", "105"});
  EXPECT_EQ(next(rx), false);
  xdotool({"keyup", "105"});
  EXPECT_EQ(next(rx), true);
}

// When the server disappears under the listener, its thread has to end with the channel
// disconnected and running cleared, without taking down the test process.
TEST_F(HotkeyDesktop, LosingTheXServerEndsTheListenerNotTheProcess) {
  auto rx = listen(Hotkey{54, 0});
  // The window is a client of the server, so it goes first.
  window_.reset();
  x_.reset();  // the X server goes away under the listener
  EXPECT_EQ(rx.recv_timeout(3000ms).error(), RecvError::Disconnected);
  // running is polled rather than read once, giving the thread time to clear it.
  EXPECT_TRUE(qbt::fixtures::wait_until([&] { return !listener_->running.load(); }));
}

// accessibility_trusted reports true while DISPLAY points at the running server and false once
// DISPLAY is unset.
TEST_F(HotkeyDesktop, AccessibilityTrustFollowsTheDisplay) {
  EXPECT_TRUE(accessibility_trusted());
  unsetenv("DISPLAY");
  EXPECT_FALSE(accessibility_trusted());
}

// With no DISPLAY the listener fails before any grab, prints the accessibility error and
// disconnects the channel.
TEST(HotkeyListenerNoDisplay, ReportsAccessibilityDenied) {
  unsetenv("DISPLAY");
  auto [tx, rx] = make_channel<bool>();
  HotkeyListener listener(std::move(tx), 0, 54);
  testing::internal::CaptureStderr();
  run_hotkey_listener(listener);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quibbit] Hotkey listener error: Accessibility permission denied\n");
  EXPECT_EQ(rx.recv_timeout(100ms).error(), RecvError::Disconnected);
}
