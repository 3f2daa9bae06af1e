/*
 * Tests the Whisper tokenizer. load_vocab turns a JSON object mapping byte-level token text to ids
 * into a WhisperTokenizer, and decode_tokens turns ids back into UTF-8 through the inverse byte
 * table, skipping special, timestamp and unknown ids, trimming and folding spaces, and replacing
 * broken UTF-8. Load failures carry an ErrorKind and display text, and vocab_failure_kind sorts
 * them into not found, unreadable and malformed. special_tokens, language_token_id and
 * detect_language_token place task and language ids by vocabulary size, and a fuzz loop checks
 * that mangled files never crash loading or decoding.
 */
#include "decode/whisper_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <random>
#include <vector>

using namespace qbt::decode;
using qbt::error::ErrorKind;

namespace {

// The first test needs this shipped vocabulary to be present.
const std::filesystem::path real_vocab = std::filesystem::path(QBT_SHARED_DATA) / "vocab.json";

// Gives each test a fresh mkdtemp directory, removed with all its contents afterwards. write
// always targets the same vocab.json, replacing any earlier content.
class VocabFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qbt_vocab_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& content) {
    const auto path = dir_ / "vocab.json";
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned and read.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A failed load is recorded as a test failure, and an empty tokenizer is returned so the test
  // can continue.
  WhisperTokenizer load(const std::string& content) {
    auto t = load_vocab(write(content));
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return t ? std::move(*t) : WhisperTokenizer{};
  }

  std::filesystem::path dir_;
};

// Wraps decode_tokens so tests can pass an id list in braces.
std::string decode(const WhisperTokenizer& t, std::vector<std::uint32_t> ids) { return decode_tokens(t, ids); }

}  // namespace

TEST(Tokenizer, RealVocabularyDecodesEnglishAndMultiByteText) {
  auto t = load_vocab(real_vocab);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->tokens.size(), 50258u);  // 50257 BPE tokens and end of text
  EXPECT_EQ(t->byte_decoder.size(), 256u);

  // "And", " so", ",", " my", " fellow", " Americans", ",", " ask", " not"
  EXPECT_EQ(decode(*t, {5289, 370, 11, 452, 7177, 6280, 11, 1029, 406}), "And so, my fellow Americans, ask not");
  // The prompt, timestamps and end of text around the words are dropped.
  EXPECT_EQ(decode(*t, {50258, 50259, 50359, 50363, 5289, 50364 + 17, 370, 50257}), "And so");
  // " café", "日本", then 語 split over two tokens ("\xE8\xAA" and "\x9E").
  EXPECT_EQ(decode(*t, {25118, 27311, 3549, 252}), "café日本語");
  // A character cut short ends in one replacement character.
  EXPECT_EQ(decode(*t, {27311, 3549}), "日本\xEF\xBF\xBD");
}

TEST_F(VocabFile, ByteDecoderIsTheInverseOfTheByteTable) {
  // The byte decoder does not come from the file: even a one-token vocabulary yields 256 entries.
  const auto t = load(R"({"a": 0})");
  ASSERT_EQ(t.byte_decoder.size(), 256u);
  EXPECT_EQ(t.byte_decoder.at(U'\u0120'), 32);
  // Bytes without a character of their own map to code points from 256 upward, as bytes 0, 127 and
  // 173 show.
  EXPECT_EQ(t.byte_decoder.at(256), 0);
  EXPECT_EQ(t.byte_decoder.at(U'!'), 33);
  EXPECT_EQ(t.byte_decoder.at(U'\u00A1'), 161);
  EXPECT_EQ(t.byte_decoder.at(U'\u00AE'), 174);
  EXPECT_EQ(t.byte_decoder.at(U'\u00FF'), 255);
  EXPECT_EQ(t.byte_decoder.at(289), 127);
  EXPECT_EQ(t.byte_decoder.at(323), 173);
  EXPECT_EQ(t.byte_decoder.count(U'\u00AD'), 0u);  // 173 is not its own character
}

TEST_F(VocabFile, SparseIdsLeaveEmptyTokensAndUnknownIdsAreSkipped) {
  const auto t = load(R"({"a": 0, "b": 5})");
  // tokens is sized by the largest id plus one, so ids 0 and 5 give 6 entries with ids 1 to 4 left
  // empty.
  ASSERT_EQ(t.tokens.size(), 6u);
  EXPECT_EQ(decode(t, {1, 2, 3, 4}), "");
  // Ids at or past tokens.size(), here 6, 1000 and 50000, are skipped rather than treated as
  // errors.
  EXPECT_EQ(decode(t, {0, 6, 5, 1000, 50000}), "ab");
}

TEST_F(VocabFile, SpecialAndTimestampIdsDecodeToNothing) {
  const auto t = load(R"({"x": 0})");
  EXPECT_EQ(decode(t, {}), "");
  // Each of these ids, up to the largest uint32, produces no text, even with a one-token
  // vocabulary.
  EXPECT_EQ(decode(t, {50257, 50258, 50259, 50359, 50363, 50364, 50365, 51864,
                       std::numeric_limits<std::uint32_t>::max()}),
            "");
}

TEST_F(VocabFile, SpacesAreTrimmedAtTheStartAndFoldedInside) {
  // U+0120 is the byte-level form of a space; "Ċ" (U+010A) a line feed,
  // "ĉ" (U+0109) a tab.
  const auto t = load(R"({"Hello": 0, "Ġworld": 1, "ĠĠagain": 2, "Ġhello": 3, "ĠĠĠ": 4,
                          "Ċĉ": 5, "ãĢĢ": 6, "a": 7})");
  // A leading space is dropped only at the very start: ' world' keeps its space after 'Hello',
  // while 'hello' alone loses it.
  EXPECT_EQ(decode(t, {0, 1, 2}), "Hello world again");
  EXPECT_EQ(decode(t, {3}), "hello");
  EXPECT_EQ(decode(t, {7, 3}), "a hello");
  EXPECT_EQ(decode(t, {7, 4}), "a ");                   // a trailing run leaves one space
  EXPECT_EQ(decode(t, {5, 6, 4, 7}), "a");               // tab, line feed, U+3000 lead
  EXPECT_EQ(decode(t, {7, 4, 5, 4, 7}), "a \n\t a");     // other whitespace is copied
}

TEST_F(VocabFile, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  // Byte-level texts: "ì" is 0xEC, "Ģ" (U+0122) 0x80, "A" itself, "À" 0xC0.
  const auto t = load(R"({"ìĢ": 0, "A": 1, "À": 2, "Ã": 3, "©": 4})");
  EXPECT_EQ(decode(t, {0, 1}), "\xEF\xBF\xBD" "A");              // E C 80 cut short: one U+FFFD
  EXPECT_EQ(decode(t, {2, 1}), "\xEF\xBF\xBD" "A");              // C0 never starts a character
  EXPECT_EQ(decode(t, {3, 4}), "é");                             // C3 A9 over two tokens
}

TEST_F(VocabFile, CharactersOutsideTheByteTableAreKeptAsText) {
  const auto t = load(R"({"日": 0, "Ġx": 1})");
  // '日' is outside the byte table, so its UTF-8 is copied unchanged, while the Ġ in the next token
  // still becomes a space.
  EXPECT_EQ(decode(t, {0, 1}), "日 x");
}

TEST_F(VocabFile, LaterMemberWinsASharedId) {
  const auto t = load(R"({"first": 3, "second": 3})");
  // When two members share an id, the one read later overwrites the earlier one.
  EXPECT_EQ(decode(t, {3}), "second");
}

TEST_F(VocabFile, MalformedFilesAreRefused) {
  struct Case {
    const char* content;
    ErrorKind kind;
    const char* display_prefix;
  };
  // Negative, fractional, string, nested, null, trailing-text and over-long values are parse
  // errors, 1000001 fails the range check, and a key with invalid UTF-8 is an Io error.
  const Case cases[] = {
      {"{}", ErrorKind::Tokenizer, "Tokenizer error: vocab.json is empty"},
      {"", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": 1", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"[1, 2]", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": -1}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": 1.5}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": \"1\"}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": {\"b\": 1}}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": [1]}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": null}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": 1} {", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": 99999999999999999999}", ErrorKind::Tokenizer, "Tokenizer error: Failed to parse vocab.json: "},
      {"{\"a\": 1000001}", ErrorKind::Tokenizer, "Tokenizer error: vocab.json token id 1000001 is out of range"},
      {"{\"a\": 18446744073709551615}", ErrorKind::Tokenizer, "Tokenizer error: vocab.json token id"},
      {"{\"\xC3\x28\": 1}", ErrorKind::Io, "I/O error: "},
  };
  for (const auto& c : cases) {
    const auto t = load_vocab(write(c.content));
    ASSERT_FALSE(t.has_value()) << c.content;
    EXPECT_EQ(t.error().kind, c.kind) << c.content;
    // rfind(prefix, 0) returns 0 only when display() starts with the prefix, which lets parser
    // details vary.
    EXPECT_EQ(t.error().display().rfind(c.display_prefix, 0), 0u) << c.content << " -> " << t.error().display();
  }
}

TEST_F(VocabFile, ReadFailuresAreIoErrors) {
  auto missing = load_vocab(dir_ / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory");
  // A directory fails as Io, but its text comes from the system, so only the kind is checked.
  auto directory = load_vocab(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ErrorKind::Io);
}

TEST_F(VocabFile, OddFilesInItsPlaceAreIoErrorsNotHangsOrExhaustedMemory) {
  const auto path = dir_ / "vocab.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* display;
  };
  // Each case puts an odd file in vocab.json's place and removes it afterwards; all four must be
  // classed as unreadable.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "I/O error: not a regular file"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "I/O error: not a regular file"},
      {"link to /dev/urandom", [&] { std::filesystem::create_symlink("/dev/urandom", path); },
       "I/O error: not a regular file"},
      {"11 MiB file", [&] {
         write("");
         // 11 << 20 = 11534336 bytes of holes, just over the 10485760-byte limit.
         std::filesystem::resize_file(path, 11u << 20);
       }, "I/O error: file too large (11534336 bytes, at most 10485760)"},
  };
  alarm(30);  // a FIFO that blocks the open would hang here for good
  for (const auto& c : cases) {
    c.make();
    const auto t = load_vocab(path);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error().display(), c.display) << c.what;
    EXPECT_EQ(vocab_failure_kind(t.error()), "unreadable") << c.what;
    std::filesystem::remove(path);
  }
  alarm(0);
}

TEST_F(VocabFile, FailuresAreToldApartForTheUser) {
  // A missing file is 'not found', a directory is 'unreadable', and both a parse error and an
  // empty object are 'malformed'.
  EXPECT_EQ(vocab_failure_kind(load_vocab(dir_ / "absent.json").error()), "not found");
  EXPECT_EQ(vocab_failure_kind(load_vocab(dir_).error()), "unreadable");
  EXPECT_EQ(vocab_failure_kind(load_vocab(write("{\"a\": -1}")).error()), "malformed");
  EXPECT_EQ(vocab_failure_kind(load_vocab(write("{}")).error()), "malformed");
}

TEST(Tokenizer, SpecialTokenColumnsFollowTheVocabularySize) {
  const auto small = special_tokens(51865);
  EXPECT_EQ(small.end_of_text, 50257u);
  EXPECT_EQ(small.start_of_transcript, 50258u);
  EXPECT_EQ(small.first_language, 50259u);
  EXPECT_EQ(small.translate, 50358u);
  EXPECT_EQ(small.transcribe, 50359u);
  EXPECT_EQ(small.no_timestamps, 50363u);
  EXPECT_EQ(small.first_timestamp, 50364u);
  // With 51866 entries, the ids from translate onward are each one higher than with 51865.
  const auto large = special_tokens(51866);
  EXPECT_EQ(large.translate, 50359u);
  EXPECT_EQ(large.transcribe, 50360u);
  EXPECT_EQ(large.no_timestamps, 50364u);
  EXPECT_EQ(large.first_timestamp, 50365u);
}

TEST(Tokenizer, LanguageLookup) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // Codes and names match regardless of ASCII case, but extra spaces, a wrong spelling or 'auto'
  // give nullopt.
  const Case cases[] = {
      {"en", 50259},      {"EN", 50259},       {"eN", 50259},           {"english", 50259},
      {"EnGlIsH", 50259}, {"de", 50261},       {"German", 50261},       {"br", 50309},
      {"sw", 50318},      {"haw", 50352},      {"Hawaiian", 50352},     {"ha", 50354},
      {"ht", 50339},      {"Haitian Creole", 50339}, {"haitian creole", 50339},
      {"auto", std::nullopt}, {"AUTO", std::nullopt}, {"", std::nullopt},
      {"e", std::nullopt},    {"xx", std::nullopt},   {"en ", std::nullopt},
      {"haitiancreole", std::nullopt}, {"haitian creole!", std::nullopt},  // 15 bytes
      {"ENGLİSH", std::nullopt},  // only ASCII capitals are folded
  };
  for (const auto& c : cases) EXPECT_EQ(language_token_id(c.text, 51865), c.id) << c.text;
}

TEST(Tokenizer, CantoneseNeedsTheLargeVocabulary) {
  EXPECT_EQ(language_token_id("yue", 51866), 50358u);
  EXPECT_EQ(language_token_id("Cantonese", 51866), 50358u);
  // 50358 is the translate task in the smaller vocabulary: detect instead.
  EXPECT_EQ(language_token_id("yue", 51865), std::nullopt);
  EXPECT_EQ(language_token_id("cantonese", 51865), std::nullopt);
  // 'ha' keeps 50354 in the smaller vocabulary, so only Cantonese is refused there.
  EXPECT_EQ(language_token_id("ha", 51865), 50354u);
}

TEST(Tokenizer, DetectionPicksTheHighestLanguageLogitHigherIdOnTies) {
  // The logits are sized for the large vocabulary, and the special set passed in decides which ids
  // count as languages.
  std::vector<float> logits(51866, 0.0f);
  const auto small = special_tokens(51865);
  logits[50300] = 2.0f;
  logits[50358] = 9.0f;  // translate task in this vocabulary: not a language
  // Id 100 is an ordinary token outside the language ids, so its large logit must be ignored.
  logits[100] = 50.0f;
  EXPECT_EQ(detect_language_token(logits, small), 50300u);
  logits[50310] = 2.0f;  // an unnamed language token ties: the higher id wins
  EXPECT_EQ(detect_language_token(logits, small), 50310u);
  // In the large vocabulary 50358 is Cantonese.
  EXPECT_EQ(detect_language_token(logits, special_tokens(51866)), 50358u);
  std::fill(logits.begin(), logits.end(), -1.0f);
  // With all logits equal, the tie rule picks the highest language id, 50357, just below translate
  // in this vocabulary.
  EXPECT_EQ(detect_language_token(logits, small), 50357u);
}

TEST_F(VocabFile, MangledFilesNeverCrash) {
  const std::string good = R"({"Hello": 0, "Ġworld": 1, "Ã©": 2, "\u00e9\"x": 70, "end": 50257})";
  // The seeded generator gives every run the same 1000 mangled inputs.
  std::mt19937 rng(11);
  for (int round = 0; round < 1000; ++round) {
    std::string text = good;
    // Each round makes 1 to 4 edits: replace a byte, erase up to 8 bytes, or insert one JSON
    // punctuation character.
    for (int edits = 1 + round % 4; edits > 0; --edits) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng()); break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), "{}[]\":,-9e\\"[rng() % 11]); break;
      }
      // Keeps the text non-empty so rng() % text.size() never divides by zero.
      if (text.empty()) text.push_back('{');
    }
    const auto t = load_vocab(write(text));
    if (t) {
      // A file that still parses must keep tokens within the id limit, and decoding both known and
      // unknown ids must not crash.
      EXPECT_LE(t->tokens.size(), max_vocab_id + 1);
      decode(*t, {0, 1, 2, 3, 70, 50256});
    }
  }
}
