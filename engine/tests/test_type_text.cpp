#include "output/type_text.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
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
