// The safetensors reader: a well-formed checkpoint reads back exactly, and
// every malformed one is refused with a message, never read out of bounds.
#include "download/mapped_file.hpp"
#include "download/safetensors.hpp"
#include "fixtures/hub_checkpoint.hpp"
#include "fixtures/model_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace qbt::download;
namespace fs = std::filesystem;


// The 8-byte length, the header text, then `data_bytes` bytes of data.
std::vector<std::uint8_t> file_with_header(const std::string& header, std::size_t data_bytes,
                                           std::optional<std::uint64_t> declared_length = std::nullopt) {
  // Left unset, the length field is the real header size; tests set it to claim a header that runs
  // past the file.
  const std::uint64_t len = declared_length.value_or(header.size());
  std::vector<std::uint8_t> out;
  // The length goes first, as 8 bytes, least significant first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  // Data bytes count up from 0, wrapping past 255.
  for (std::size_t i = 0; i < data_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(Safetensors, ReadsBackWhatWasWritten) {
  qbt::fixtures::TempDir dir;
  // The cases cover a scalar (empty shape, one F16 value), a zero-element shape with no data, and
  // a name holding quotes and a newline.
  const std::vector<qbt::fixtures::RawTensor> tensors = {
      {"model.encoder.conv1.bias", "F32", {3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"scalar", "F16", {}, {0x00, 0x3c}},
      {"empty", "BF16", {4, 0}, {}},
      {"ids", "I64", {1}, {7, 0, 0, 0, 0, 0, 0, 0}},
      {"weird \"name\"\n", "U8", {2, 1}, {9, 8}},
  };
  qbt::fixtures::write_safetensors(dir.path() / "m.safetensors", tensors);
  auto mapped = MappedFile::open(dir.path() / "m.safetensors");
  ASSERT_TRUE(mapped) << mapped.error();
  auto st = Safetensors::parse(mapped->bytes());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->size(), tensors.size());  // "__metadata__" is no tensor
  for (const auto& t : tensors) {
    auto view = st->tensor(t.name);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(dtype_name(view->dtype), t.dtype);
    EXPECT_EQ(view->shape, t.shape);
    // The view's data must hold exactly the bytes written for the tensor.
    EXPECT_EQ(std::vector<std::uint8_t>(view->data.begin(), view->data.end()), t.data) << t.name;
  }
  // A name not in the file gives an error, not a view.
  EXPECT_FALSE(st->tensor("missing"));
}

TEST(Safetensors, RefusesEveryMalformedFile) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    const char* message_part;
  };
  // An F32 tensor of shape [2] takes 8 bytes, matching offsets 0 to 8; `one` makes such an entry
  // the file's only tensor "t", and most cases below spoil one field of it.
  const std::string ok_entry = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";
  auto one = [&](const std::string& entry) { return "{\"t\":{" + entry + "}}"; };
  // Worked sizes: a header declared 9 bytes longer than the header plus 8 data bytes exceeds the
  // file; F32 of shape [3] needs 12 bytes but gets 8; 2^32 * 2^32 elements overflow 64 bits;
  // offsets near 2^64 are outside the data rather than wrapping round.
  const Case cases[] = {
      {"empty file", {}, "too short"},
      {"seven bytes", {1, 0, 0, 0, 0, 0, 0}, "too short"},
      {"length beyond the file", file_with_header("{}", 0, 3), "exceeds"},
      {"length near 2^64", file_with_header("{}", 8, UINT64_MAX), "exceeds"},
      {"length one past the file", file_with_header(one(ok_entry), 8, one(ok_entry).size() + 9), "exceeds"},
      {"not JSON", file_with_header("{\"t\": ", 8), "invalid JSON"},
      {"trailing garbage", file_with_header("{} x", 8), "invalid JSON"},
      {"not an object", file_with_header("[1,2]", 8), "not a JSON object"},
      {"entry not an object", file_with_header(R"({"t":5})", 8), "not a JSON object"},
      {"metadata not an object", file_with_header(R"({"__metadata__":"x"})", 0), "__metadata__"},
      {"no dtype", file_with_header(one(R"("shape":[2],"data_offsets":[0,8])"), 8), "dtype"},
      {"dtype not text", file_with_header(one(R"("dtype":4,"shape":[2],"data_offsets":[0,8])"), 8), "dtype"},
      {"unknown dtype", file_with_header(one(R"("dtype":"F4","shape":[2],"data_offsets":[0,8])"), 8), "unknown dtype"},
      {"lower-case dtype", file_with_header(one(R"("dtype":"f32","shape":[2],"data_offsets":[0,8])"), 8), "unknown dtype"},
      {"no shape", file_with_header(one(R"("dtype":"F32","data_offsets":[0,8])"), 8), "shape"},
      {"negative dim", file_with_header(one(R"("dtype":"F32","shape":[-2],"data_offsets":[0,8])"), 8), "shape"},
      {"fractional dim", file_with_header(one(R"("dtype":"F32","shape":[2.0],"data_offsets":[0,8])"), 8), "shape"},
      {"overflowing shape", file_with_header(one(R"("dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8])"), 8), "overflows"},
      {"no offsets", file_with_header(one(R"("dtype":"F32","shape":[2])"), 8), "data_offsets"},
      {"one offset", file_with_header(one(R"("dtype":"F32","shape":[2],"data_offsets":[8])"), 8), "data_offsets"},
      {"three offsets", file_with_header(one(R"("dtype":"F32","shape":[2],"data_offsets":[0,8,8])"), 8), "data_offsets"},
      {"negative offset", file_with_header(one(R"("dtype":"F32","shape":[2],"data_offsets":[-8,0])"), 8), "data_offsets"},
      {"backwards offsets", file_with_header(one(R"("dtype":"F32","shape":[0],"data_offsets":[8,0])"), 8), "backwards"},
      {"end past the data", file_with_header(one(R"("dtype":"F32","shape":[2],"data_offsets":[4,12])"), 8), "outside"},
      {"begin past the data", file_with_header(one(R"("dtype":"F32","shape":[0],"data_offsets":[9,9])"), 8), "outside"},
      {"huge offsets", file_with_header(one(R"("dtype":"U8","shape":[1],"data_offsets":[18446744073709551614,18446744073709551615])"), 8), "outside"},
      {"too few bytes for the shape", file_with_header(one(R"("dtype":"F32","shape":[3],"data_offsets":[0,8])"), 8), "needs 12"},
      {"too many bytes for the shape", file_with_header(one(R"("dtype":"F16","shape":[2],"data_offsets":[0,8])"), 8), "needs 4"},
      {"duplicate tensor", file_with_header(R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"t":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})", 8), "duplicate"},
  };
  for (const Case& c : cases) {
    auto st = Safetensors::parse(c.file);
    // Every case must be refused.
    ASSERT_FALSE(st) << c.what;
    // The message need only contain the case's fragment, and it must not span lines.
    EXPECT_NE(st.error().find(c.message_part), std::string::npos) << c.what << ": " << st.error();
    EXPECT_EQ(st.error().find('\n'), std::string::npos) << c.what;
  }
}

TEST(Safetensors, MessagesQuoteTensorNamesSoTheyStayOnOneLine) {
  // The tensor name holds a real newline, and the message must show it escaped as backslash-n
  // inside quotes.
  auto st = Safetensors::parse(file_with_header(R"({"a\nb":{"dtype":"X","shape":[],"data_offsets":[0,0]}})", 0));
  ASSERT_FALSE(st);
  // The unknown dtype is quoted as well, after the tensor's name.
  EXPECT_EQ(st.error(), R"(tensor "a\nb": unknown dtype "X")");
}

TEST(MappedFile, ReportsWhatStopsItFromMappingAFile) {
  qbt::fixtures::TempDir dir;
  auto missing = MappedFile::open(dir.path() / "nope");
  ASSERT_FALSE(missing);
  // The errors are the system's own texts for a missing file and for a directory.
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto directory = MappedFile::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");
  std::ofstream(dir.path() / "empty").close();
  auto empty = MappedFile::open(dir.path() / "empty");
  // A zero-byte file maps to no bytes without error, and the parser then refuses it.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
  EXPECT_FALSE(Safetensors::parse(empty->bytes()));
}

}  // namespace
