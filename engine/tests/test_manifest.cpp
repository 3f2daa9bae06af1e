/*
 * Tests loading, validating and writing a model's manifest.json: load_manifest reads the file from
 * a directory, parses and checks it, and returns either a WhisperManifest or an error string,
 * while manifest_json_text writes one back. Test text is built from an ordered list of raw JSON
 * members, so any key can be replaced, dropped, reordered or repeated, then written into a TempDir
 * and loaded through load_text. Cases cover required and optional keys, the mel-band default, type
 * and syntax errors with their messages, unreadable or unusual files, path quoting, the written
 * form, and damaged input that must give an error rather than a crash.
 */
#include "fixtures/model_store.hpp"
#include "weights/file_io.hpp"
#include "weights/manifest.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace qbt::weights;
using qbt::fixtures::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One tensor of 384 f16 elements; its 768 bytes are 384 times 2.
constexpr const char* kTensor =
    R"({"name": "encoder.conv1.bias", "shape": [384], "dtype": "f16", "file": "encoder_conv1_bias.bin", "bytes": 768})";

// Members of a manifest as raw JSON text, in document order, so a test can
// repeat, drop or mistype any of them.
using Members = std::vector<std::pair<std::string, std::string>>;

// The four optional keys are n_mels, vocab_size, n_decoder_layers and max_target_positions; values
// are raw JSON, so the model name carries its own quotes.
Members tiny_members() {
  return {{"model", "\"whisper-tiny\""}, {"d_model", "384"},   {"n_heads", "6"},
          {"n_layers", "4"},             {"d_ff", "1536"},     {"d_k", "64"},
          {"n_mels", "80"},              {"tensors", fmt::format("[{}]", kTensor)},
          {"vocab_size", "51865"},       {"n_decoder_layers", "4"},
          {"max_target_positions", "448"}};
}

// One member per line with a comma after every one but the last, so the line and column numbers in
// error messages are predictable.
std::string object_text(const Members& members) {
  std::string s = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    s += fmt::format("  \"{}\": {}{}\n", members[i].first, members[i].second, i + 1 < members.size() ? "," : "");
  }
  return s + "}";
}

// Replaces the value of the first member with that key, or appends the member if none has it;
// because the value is inserted verbatim, it can also slip in extra members, as the duplicate-key
// case does.
Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = value;
      return m;
    }
  }
  m.emplace_back(key, value);
  return m;
}

// Removes every member whose key is listed.
Members without(Members m, std::initializer_list<std::string> keys) {
  std::erase_if(m, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
  return m;
}

// Every load writes the same file name in the directory, overwriting the previous case's text.
std::expected<WhisperManifest, std::string> load_text(const TempDir& dir, std::string_view text) {
  EXPECT_TRUE(qbt::fixtures::write_text_file(dir / "manifest.json", text));
  return load_manifest(dir.path());
}

}  // namespace

TEST(Manifest, LoadsEveryKeyAndRemembersItsDirectory) {
  TempDir dir;
  auto m = load_text(dir, object_text(tiny_members()));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->model, "whisper-tiny");
  EXPECT_EQ(m->d_model, 384u);
  EXPECT_EQ(m->n_heads, 6u);
  EXPECT_EQ(m->n_layers, 4u);
  EXPECT_EQ(m->d_ff, 1536u);
  EXPECT_EQ(m->d_k, 64u);
  EXPECT_EQ(m->n_mels, 80u);
  EXPECT_EQ(m->vocab_size, 51865u);
  EXPECT_EQ(m->n_decoder_layers, 4u);
  EXPECT_EQ(m->max_target_positions, 448u);
  ASSERT_EQ(m->tensors.size(), 1u);
  EXPECT_EQ(m->tensors[0].name, "encoder.conv1.bias");
  EXPECT_EQ(m->tensors[0].shape, std::vector<uint64_t>{384});
  EXPECT_EQ(m->tensors[0].dtype, "f16");
  EXPECT_EQ(m->tensors[0].file, "encoder_conv1_bias.bin");
  EXPECT_EQ(m->dir, dir.path());
}

// Absent and explicit null both leave the optional empty.
TEST(Manifest, OptionalKeysAbsentOrNullStayAbsent) {
  TempDir dir;
  for (const Members& members :
       {without(tiny_members(), {"n_mels", "vocab_size", "n_decoder_layers", "max_target_positions"}),
        with(with(with(with(tiny_members(), "n_mels", "null"), "vocab_size", "null"), "n_decoder_layers", "null"),
             "max_target_positions", "null")}) {
    auto m = load_text(dir, object_text(members));
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->n_mels);
    EXPECT_FALSE(m->vocab_size);
    EXPECT_FALSE(m->n_decoder_layers);
    EXPECT_FALSE(m->max_target_positions);
  }
}

// effective_n_mels takes n_mels when it is a number and otherwise falls back on the model name; in
// these cases 'whisper-large-v3' and 'v3-large' give 128, while 'whisper-Large-v3' with its
// capital, 'large-v2' and 'medium' give 80, and an explicit number wins in either direction.
TEST(Manifest, EffectiveMelBands) {
  struct Case { const char* model; const char* n_mels; uint64_t expect; };
  const Case cases[] = {
      {"whisper-large-v3", nullptr, 128}, {"whisper-large-v3", "null", 128},
      {"whisper-medium", nullptr, 80},    {"whisper-large-v3", "80", 80},
      {"whisper-Large-v3", nullptr, 80},  {"whisper-large-v2", nullptr, 80},
      {"v3-large", nullptr, 128},         {"whisper-tiny", "128", 128},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Members members = with(tiny_members(), "model", fmt::format("\"{}\"", c.model));
    members = c.n_mels ? with(members, "n_mels", c.n_mels) : without(members, {"n_mels"});
    auto m = load_text(dir, object_text(members));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(effective_n_mels(*m), c.expect) << c.model << " n_mels=" << (c.n_mels ? c.n_mels : "absent");
  }
}

// Parsing tolerates unknown keys holding any nested value, keys in any order, a tensor entry
// without bytes or with bytes of any type, an empty tensor list and -0 in an unsigned field.
TEST(Manifest, AcceptedVariations) {
  TempDir dir;
  const std::string no_bytes = R"({"name": "a", "shape": [], "dtype": "f16", "file": "a.bin"})";
  const std::vector<std::pair<const char*, Members>> cases = {
      {"unknown keys of any kind", with(with(tiny_members(), "future", R"({"x": [1, {"y": null}]})"), "z", "-1.5")},
      {"tensor entry without bytes", with(tiny_members(), "tensors", fmt::format("[{}]", no_bytes))},
      {"bytes of any type are skipped", with(tiny_members(), "tensors",
                                             R"([{"bytes": "many", "name": "a", "shape": [], "dtype": "f16", "file": "a.bin"}])")},
      {"no tensors at all", with(tiny_members(), "tensors", "[]")},
      {"keys in another order", [] { auto m = tiny_members(); std::reverse(m.begin(), m.end()); return m; }()},
      {"minus zero is zero", with(tiny_members(), "n_layers", "-0")},
  };
  for (const auto& [what, members] : cases) {
    // Whitespace after the closing brace is accepted.
    auto m = load_text(dir, object_text(members) + " \n\t ");
    EXPECT_TRUE(m) << what << ": " << m.error();
  }
}

// Only prefixes are compared because some messages go on to give a location; unsigned fields
// accept only plain integers, so a fraction, an exponent, a value over 64 bits or a quoted number
// is a type error, and with two keys missing just one is named.
TEST(Manifest, ParseFailuresNameTheProblem) {
  struct Case { const char* what; std::string text; std::string message; };
  const std::string prefix = "Failed to parse Whisper manifest JSON: ";
  const Case cases[] = {
      {"missing d_model and tensors", object_text(without(tiny_members(), {"d_model", "tensors"})),
       prefix + "missing field `d_model`"},
      {"missing tensors", object_text(without(tiny_members(), {"tensors"})), prefix + "missing field `tensors`"},
      {"missing model", object_text(without(tiny_members(), {"model", "d_k"})), prefix + "missing field `model`"},
      {"negative", object_text(with(tiny_members(), "d_model", "-1")), prefix + "invalid type for `d_model`: integer `-1`"},
      {"fraction", object_text(with(tiny_members(), "d_model", "1280.5")), prefix + "invalid type for `d_model`: floating point `1280.5`"},
      {"exponent", object_text(with(tiny_members(), "d_ff", "1e3")), prefix + "invalid type for `d_ff`"},
      {"beyond 64 bits", object_text(with(tiny_members(), "n_layers", "18446744073709551616")), prefix + "invalid type for `n_layers`"},
      {"string number", object_text(with(tiny_members(), "n_heads", "\"6\"")), prefix + "invalid type for `n_heads`: string \"6\""},
      {"null required", object_text(with(tiny_members(), "d_k", "null")), prefix + "invalid type for `d_k`: null"},
      {"optional of wrong type", object_text(with(tiny_members(), "vocab_size", "true")), prefix + "invalid type for `vocab_size`: boolean `true`"},
      {"model not a string", object_text(with(tiny_members(), "model", "3")), prefix + "invalid type for `model`"},
      {"tensors not an array", object_text(with(tiny_members(), "tensors", "{}")), prefix + "invalid type for `tensors`"},
      {"tensor without file", object_text(with(tiny_members(), "tensors", R"([{"name": "a", "shape": [], "dtype": "f16"}])")),
       prefix + "missing field `file`"},
      {"shape with fraction", object_text(with(tiny_members(), "tensors", R"([{"name": "a", "shape": [2, 0.5], "dtype": "f16", "file": "a"}])")),
       prefix + "invalid type for `tensors[0].shape[1]`"},
      {"tensor entry not an object", object_text(with(tiny_members(), "tensors", "[1]")), prefix + "invalid type for `tensors[0]`"},
      {"duplicate key", object_text(with(tiny_members(), "n_layers", "4,\n  \"d_model\": 384")), prefix + "duplicate field `d_model`"},
      {"duplicate key in a tensor entry",
       object_text(with(tiny_members(), "tensors", R"([{"name": "a", "name": "b", "shape": [], "dtype": "f16", "file": "a"}])")),
       prefix + "duplicate field `name`"},
      {"trailing characters", object_text(tiny_members()) + " x", prefix + "parse error"},
      {"two objects", object_text(tiny_members()) + "{}", prefix + "parse error"},
      {"truncated", object_text(tiny_members()).substr(0, 40), prefix + "parse error"},
      {"empty file", "", prefix + "parse error"},
      {"root not an object", "[1, 2]", prefix + "invalid type: an array"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto m = load_text(dir, c.text);
    ASSERT_FALSE(m) << c.what;
    EXPECT_THAT(m.error(), StartsWith(c.message)) << c.what;
  }
}

TEST(Manifest, ReadErrorsGiveLineAndColumnOrPath) {
  TempDir dir;
  // A duplicate is placed where the repeated key ends.
  auto dup = load_text(dir, "{\"model\": \"m\",\n \"model\": \"n\"}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Failed to parse Whisper manifest JSON: duplicate field `model` at line 2 column 8");
  auto syntax = load_text(dir, "{\"model\": \"m\",\n \"d_model\": x}");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error(), HasSubstr("line 2"));
}

// d_k is checked after parsing, and any value other than 64 gets its own message without the parse
// prefix.
TEST(Manifest, WrongDk) {
  TempDir dir;
  auto m = load_text(dir, object_text(with(tiny_members(), "d_k", "32")));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Expected d_k=64, got 32 — all Whisper variants use d_k=64");
}

// Read failures name the full path to manifest.json and carry the system's error text.
TEST(Manifest, UnreadableManifest) {
  TempDir dir;
  const auto missing = dir / "no such dir";
  auto m = load_manifest(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), fmt::format("Failed to read \"{}\": No such file or directory",
                                   (missing / "manifest.json").string()));

  // A directory in place of the file gives the system's 'Is a directory' error.
  std::filesystem::create_directory(dir / "manifest.json");
  m = load_manifest(dir.path());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), HasSubstr("manifest.json\": Is a directory"));
  std::filesystem::remove(dir / "manifest.json");

  // The byte sequence is not valid UTF-8, which load_manifest reports as a read failure rather
  // than a parse failure.
  m = load_text(dir, "{\"model\": \"caf\xC3\"}");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), StartsWith("Failed to read \""));
  EXPECT_THAT(m.error(), HasSubstr("valid UTF-8"));
}

// load_manifest must refuse, rather than read, a FIFO, a link to an endless device, or any file
// over 4194304 bytes; the 5 MiB file is 5242880 bytes.
TEST(Manifest, OddFilesInItsPlaceAreReadErrorsNotHangsOrExhaustedMemory) {
  TempDir dir;
  const auto path = dir / "manifest.json";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"link to /dev/urandom", [&] { std::filesystem::create_symlink("/dev/urandom", path); }, "not a regular file"},
      {"5 MiB file", [&] {
         qbt::fixtures::write_text_file(path, "");
         std::filesystem::resize_file(path, 5u << 20);
       }, "file too large (5242880 bytes, at most 4194304)"},
  };
  alarm(30);  // a FIFO that blocks the open would hang here for good
  for (const auto& c : cases) {
    c.make();
    const auto m = load_manifest(dir.path());
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), fmt::format("Failed to read {}: {}", quote_path(path), c.reason)) << c.what;
    std::filesystem::remove(path);
  }
  // Cancels the alarm once every case has returned.
  alarm(0);
}

TEST(Manifest, QuotedPaths) {
  EXPECT_EQ(quote_path("/a/b c"), "\"/a/b c\"");
  EXPECT_EQ(quote_path("/a\"b\\c\nd\te\x01"), "\"/a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quote_path("/caf\xC3\xA9/\xFF"), "\"/caf\xC3\xA9/\\xFF\"");
}

// The written form sorts keys at every level, indents by two spaces and computes bytes from the
// shape: 384 elements give 768, and an empty shape counts as one element, giving 2.
TEST(Manifest, WrittenFormRoundTrips) {
  WhisperManifest m;
  m.model = "whisper-tiny";
  m.d_model = 384;
  m.n_heads = 6;
  m.n_layers = 4;
  m.d_ff = 1536;
  m.d_k = 64;
  m.n_mels = 80;
  m.vocab_size = 51865;
  m.n_decoder_layers = 4;
  m.max_target_positions = 448;
  m.tensors = {{"encoder.conv1.bias", {384}, "f16", tensor_file_name("encoder.conv1.bias")},
               {"x", {}, "f16", "x.bin"}};
  const std::string text = manifest_json_text(m);
  EXPECT_EQ(text, R"({
  "d_ff": 1536,
  "d_k": 64,
  "d_model": 384,
  "max_target_positions": 448,
  "model": "whisper-tiny",
  "n_decoder_layers": 4,
  "n_heads": 6,
  "n_layers": 4,
  "n_mels": 80,
  "tensors": [
    {
      "bytes": 768,
      "dtype": "f16",
      "file": "encoder_conv1_bias.bin",
      "name": "encoder.conv1.bias",
      "shape": [
        384
      ]
    },
    {
      "bytes": 2,
      "dtype": "f16",
      "file": "x.bin",
      "name": "x",
      "shape": []
    }
  ],
  "vocab_size": 51865
})");
  TempDir dir;
  // The written text loads again, including the empty shape.
  auto back = load_text(dir, text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->tensors.size(), 2u);
  EXPECT_EQ(back->tensors[0].shape, m.tensors[0].shape);
  EXPECT_TRUE(back->tensors[1].shape.empty());
}

// Dots and slashes become underscores, then .bin is appended.
TEST(Manifest, TensorFileNames) {
  EXPECT_EQ(tensor_file_name("encoder.conv1.weight"), "encoder_conv1_weight.bin");
  EXPECT_EQ(tensor_file_name("a/b.c"), "a_b_c.bin");
}

// Damaged text of any kind is an error value, never a crash or a read past
// the end (the sanitizer build runs this too).
TEST(Manifest, MangledTextNeverCrashes) {
  // Every strict prefix of a valid document, the empty one included, must fail.
  TempDir dir;
  const std::string good = object_text(tiny_members());
  for (size_t n = 0; n < good.size(); ++n) {
    auto m = load_text(dir, good.substr(0, n));
    EXPECT_FALSE(m) << "prefix of " << n << " bytes";
  }
  // A fixed-seed linear congruential generator gives the same 500 mutations on every run; each
  // changes three bytes to JSON-like characters, and only the absence of a crash is checked.
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  const char alphabet[] = "{}[]\",:-0123456789.eE ntrufalsx\\";
  for (int i = 0; i < 500; ++i) {
    std::string text = good;
    for (int k = 0; k < 3; ++k) text[next() % text.size()] = alphabet[next() % (sizeof alphabet - 1)];
    (void)load_text(dir, text);
  }
  // Deep nesting inside a key the reader skips.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Two hundred thousand nested brackets under an unknown key must be skipped and the manifest
  // must still load.
  auto m = load_text(dir, object_text(with(tiny_members(), "deep", deep)));
  EXPECT_TRUE(m) << m.error();
}
