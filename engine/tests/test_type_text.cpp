#include "output/type_text.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

using namespace qbt::output;
using qbt::fixtures::TestWindow;
using qbt::fixtures::Xvfb;

namespace {
std::vector<std::size_t> chunk_sizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  for (const auto& c : type_text_chunks(text)) sizes.push_back(c.size());
  return sizes;
}
}  // namespace

TEST(TypeText, ChunkBoundaries) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"", {}},
      {std::string(20, 'a'), {20}},
      {std::string(21, 'a'), {20, 1}},
      {std::string(45, 'a'), {20, 20, 5}},
      // The 20th unit would be a high surrogate: the pair moves whole.
      {std::string(19, 'a') + emoji, {19, 2}},
      {std::string(19, 'a') + emoji + "b", {19, 3}},
      // A pair at units 19-20 of the only chunk stays.
      {std::string(18, 'a') + emoji, {20}},
      {emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji, {20, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_sizes(c.text), c.sizes) << c.text;

  const auto chunks = type_text_chunks(std::string(19, 'a') + emoji);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], u"\U0001F600");
}

TEST(TypeText, IllFormedUtf8BecomesReplacementCharacters) {
  const auto chunks = type_text_chunks("a\xFF" "b\xE2\x82");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], u"a\uFFFDb\uFFFD");
}

TEST(TypeText, WithoutADisplayNothingHappens) {
  unsetenv("DISPLAY");
  type_text("hello");  // must simply return
}

namespace {

// The process's locale for one typing: the variables set or removed, and the
// global locale taken from them, as a program started that way would have.
class ProcessLocale {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ProcessLocale(const Vars& vars) : saved_locale_(std::setlocale(LC_ALL, nullptr)) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::setlocale(LC_ALL, "");
  }
  ~ProcessLocale() {
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::setlocale(LC_ALL, saved_locale_.c_str());
  }
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;

 private:
  std::string saved_locale_;
  Vars saved_env_;
};

}  // namespace

TEST(TypeText, TextArrivesIntactInTheFocusedWindow) {
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  ASSERT_TRUE(window) << window.error();
  x->export_display();

  // A Latin-1 locale of our own, built from the system's locale sources.
  auto locales = qbt::fixtures::TempDir::create("qbt-locale");
  ASSERT_TRUE(locales) << locales.error();
  const std::string latin1 = "en_US.ISO-8859-1";
  qbt::fixtures::run_program({"localedef", "-i", "en_US", "-f", "ISO-8859-1", (locales->path() / latin1).string()});
  ASSERT_TRUE(std::filesystem::exists(locales->path() / latin1)) << "localedef could not build " << latin1;

  // More than one chunk, non-ASCII in several scripts, a pair across the
  // first chunk boundary, and characters that need shifted keys.
  const std::string text =
      "Hello, World! Caf\xC3\xA9 \xF0\x9F\x98\x80 na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC "
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 (x+y)*2=?";
  struct Case {
    const char* name;
    ProcessLocale::Vars vars;
  };
  const Case cases[] = {
      {"as the test runs", {}},
      // A service or an autostart entry: nothing says UTF-8.
      {"no locale variables", {{"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"LANG", std::nullopt}}},
      {"Latin-1", {{"LOCPATH", locales->path().string()}, {"LC_ALL", latin1}}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ProcessLocale locale(c.vars);
      type_text(text);
    }
    EXPECT_TRUE(qbt::fixtures::wait_until([&] { return window->text().substr(before) == text; }))
        << "received: " << window->text().substr(before);
    before = window->text().size();
  }
}

namespace {

// Holds a process stopped (SIGSTOP) while it lives: it reads none of its
// events until SIGCONT, as a busy or swapping application would.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    stopped_ = qbt::fixtures::wait_until([&] { return state() == 'T'; });
  }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool stopped() const { return stopped_; }

 private:
  // The state letter of /proc/PID/stat, after the command name in parentheses.
  char state() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    const auto paren = stat.rfind(") ");
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  }
  pid_t pid_;
  bool stopped_ = false;
};

// A client of our own on the test's server, for changing its keyboard map as
// another program would.
class XClient {
 public:
  explicit XClient(const Xvfb& x) : display_(XOpenDisplay(x.display().c_str())) {
    // Outlives the server in one test: a lost connection must not end us.
    if (display_) XSetIOErrorExitHandler(display_, [](Display*, void*) {}, nullptr);
  }
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return display_ != nullptr; }
  void bind(int code, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display_, code, 2, syms, 1);
    XSync(display_, False);
  }
  int min_keycode() const {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    return min;
  }
  int keysyms_per_keycode(const std::vector<unsigned long>& map) const {
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    return static_cast<int>(map.size()) / (max - min + 1);
  }

 private:
  Display* display_;
};

// The keycodes of `map` (as Xvfb::keyboard_map reads it) whose keysyms pass
// `test`; those whose keysyms are all NoSymbol; whether `sym` is anywhere.
std::vector<int> keycodes_where(const std::vector<unsigned long>& map, int min, int per,
                                const std::function<bool(const unsigned long*)>& test) {
  std::vector<int> codes;
  for (std::size_t i = 0; per > 0 && i + per <= map.size(); i += per)
    if (test(map.data() + i)) codes.push_back(min + static_cast<int>(i) / per);
  return codes;
}
std::vector<int> empty_keycodes(const std::vector<unsigned long>& map, int min, int per) {
  return keycodes_where(map, min, per, [per](const unsigned long* s) {
    return std::all_of(s, s + per, [](unsigned long k) { return k == NoSymbol; });
  });
}
bool map_has(const std::vector<unsigned long>& map, KeySym sym) {
  return std::find(map.begin(), map.end(), sym) != map.end();
}

}  // namespace

// An application that reads its key events late (busy, swapping, stopped)
// looks each keycode up only then: the characters bound for the text must
// still be there. Several texts typed one after another, some sharing
// characters, others needing new ones while the first's bindings stand.
TEST(TypeText, AWindowThatReadsLateStillGetsEveryCharacter) {
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  ASSERT_TRUE(window) << window.error();
  x->export_display();

  const std::string texts[] = {
      "F\xC3\xBCr Gen\xC3\xBC" "belie: Gr\xC3\xB6\xC3\x9F" "e, \xC3\xA4" "rgerlich, Caf\xC3\xA9. ",
      "Stra\xC3\x9F" "e \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\xBC" "ber ",
      "na\xC3\xAFve \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x80\x94 \xC3\xBF \xC3\xA9t\xC3\xA9 end.",
  };
  std::string expected;
  {
    Stopped stopped(window->pid());
    ASSERT_TRUE(stopped.stopped());
    for (const std::string& text : texts) {
      type_text(text);
      expected += text;
    }
  }
  // The last text ends in plain ASCII, which arrives whatever became of the
  // rest: once it is there the window has read everything.
  ASSERT_TRUE(qbt::fixtures::wait_until([&] { return window->text().ends_with("end."); }, std::chrono::seconds(60)))
      << "received: " << window->text();
  EXPECT_EQ(window->text(), expected);
}

// What typing bound stays until the daemon's end gives the spare keycodes
// back; a keycode that another program has bound since is left to it.
TEST(TypeText, RestoringTheKeyboardMapEmptiesTheKeysThatTypingBound) {
  auto started = Xvfb::start();
  ASSERT_TRUE(started) << started.error();
  std::optional<Xvfb> x(std::move(*started));
  auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  ASSERT_TRUE(window) << window.error();
  x->export_display();
  XClient other(*x);
  ASSERT_TRUE(other.ok());

  const auto before = x->keyboard_map();
  const int min = other.min_keycode();
  const int per = other.keysyms_per_keycode(before);
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
  type_text(text);
  ASSERT_TRUE(qbt::fixtures::wait_until([&] { return window->text() == text; })) << window->text();
  auto typed = x->keyboard_map();
  for (const KeySym sym : {KeySym{XK_udiaeresis}, KeySym{XK_ssharp}, KeySym{0x10065E5}, KeySym{0x101F600}})
    EXPECT_TRUE(map_has(typed, sym)) << "binding gone after the text: " << std::hex << sym;

  // Another program takes the keycode of "ü" for itself.
  const auto taken = keycodes_where(typed, min, per, [](const unsigned long* s) { return s[0] == XK_udiaeresis; });
  ASSERT_EQ(taken.size(), 1u);
  other.bind(taken[0], XK_F35);

  restore_keyboard_map();
  auto after = x->keyboard_map();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const int code = min + static_cast<int>(i) / per;
    if (code == taken[0]) {
      EXPECT_TRUE(i % per != 0 || after[i] == XK_F35) << "the other program's key was taken back";
    } else {
      EXPECT_EQ(after[i], before[i]) << "keycode " << code << " column " << i % per;
    }
  }
  restore_keyboard_map();  // nothing left to give back
  EXPECT_EQ(x->keyboard_map(), after);

  // Typing goes on after a restore, and a restore with the server gone
  // neither waits nor ends the process.
  type_text("\xC3\xA4");
  ASSERT_TRUE(qbt::fixtures::wait_until([&] { return window->text() == text + "\xC3\xA4"; })) << window->text();
  x.reset();
  restore_keyboard_map();
}

// With few spare keycodes a new character takes the keycode of the least
// recently typed one; a character of the text itself keeps its key.
TEST(TypeText, FewSpareKeysGoToTheLeastRecentlyTypedCharacters) {
  auto x = Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto window = TestWindow::start(QBT_TEST_WINDOW_EXE, *x);
  ASSERT_TRUE(window) << window.error();
  x->export_display();
  XClient other(*x);
  ASSERT_TRUE(other.ok());
  {
    // Four empty keycodes stay: libxdo's scratch key and three for us.
    const auto map = x->keyboard_map();
    const auto empty = empty_keycodes(map, other.min_keycode(), other.keysyms_per_keycode(map));
    ASSERT_GT(empty.size(), 4u);
    for (std::size_t i = 4; i < empty.size(); ++i) other.bind(empty[i], XK_F35);
  }
  const KeySym ae = XK_adiaeresis, oe = XK_odiaeresis, ue = XK_udiaeresis, ss = XK_ssharp, e = XK_eacute;
  struct Step {
    std::string text;
    std::vector<KeySym> bound;  // of ä ö ü ß é
  };
  const Step steps[] = {
      {"\xC3\xA4\xC3\xB6\xC3\xBC", {ae, oe, ue}},
      {"\xC3\x9F", {oe, ue, ss}},                   // ä was typed longest ago
      {"\xC3\xB6\xC3\xA9", {oe, ss, e}},            // ö is typed again: ü goes
      {"\xC3\x9F\xC3\xA4", {ss, e, ae}},            // then ö is the oldest
      {"a\xC3\xA9 \xC3\xA4 \xC3\x9F", {ss, e, ae}}, // all three bound: nothing moves
      // ü finds every key taken by this very text: it goes to libxdo's
      // scratch key, which is unbound at once, so only a prompt reader is
      // sure to get it.
      {"\xC3\xBC\xC3\xA9\xC3\xA4\xC3\x9F.", {ss, e, ae}},
  };
  std::string expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    type_text(step.text);
    if (step.text.ends_with(".")) {
      EXPECT_TRUE(qbt::fixtures::wait_until([&] {
        return window->text().starts_with(expected) && window->text().ends_with("\xC3\xA9\xC3\xA4\xC3\x9F.");
      })) << window->text();
    } else {
      expected += step.text;
      EXPECT_TRUE(qbt::fixtures::wait_until([&] { return window->text() == expected; })) << window->text();
    }
    const auto map = x->keyboard_map();
    std::vector<KeySym> bound;
    for (const KeySym sym : {ae, oe, ue, ss, e})
      if (map_has(map, sym)) bound.push_back(sym);
    auto want = step.bound;
    std::sort(want.begin(), want.end());
    std::sort(bound.begin(), bound.end());
    EXPECT_EQ(bound, want);
  }
}
