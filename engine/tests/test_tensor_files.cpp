/*
 * Tests the tensor readers against manifests built in a temporary directory. It covers byte-count
 * and dtype checks, lookup by name, refusal of non-regular files, and a mapping that survives the
 * file being written again. read_tensor, read_tensor_f16 and open_tensor must all report the same
 * error text, and open_tensor's result is what map_tensor maps. It also covers the f16 helpers:
 * little-endian unit packing, transpose, exact widening, and round-to-nearest-even narrowing,
 * checked against the compiler's _Float16 where it exists.
 */
#include "download/file_writer.hpp"
#include "fixtures/model_store.hpp"
#include "weights/f16.hpp"
#include "weights/file_io.hpp"
#include "weights/tensor_file.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

using namespace qbt::weights;
using qbt::fixtures::TempDir;

namespace {

// Gives deterministic bytes that differ between neighbours, so a misplaced byte changes the
// comparison. Values wrap modulo 256; for example, index 37 gives 37 * 7 + 1 = 260, which is
// stored as 4.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// Views the bytes as chars for the text-file fixture. A failed ASSERT here returns only from this
// helper, not from the calling test.
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(qbt::fixtures::write_text_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// Relative tensor file names resolve against the temp dir. Model and d_k are fixed; only the
// tensor list and the dir vary between tests.
WhisperManifest manifest_in(const TempDir& dir, std::vector<TensorMeta> tensors) {
  WhisperManifest m;
  m.model = "whisper-test";
  m.d_k = 64;
  m.tensors = std::move(tensors);
  m.dir = dir.path();
  return m;
}

}  // namespace

TEST(TensorFiles, SizeAndDtypeChecks) {
  // Each case writes file_bytes of pattern data and expects both readers to agree: equal bytes on
  // success, or identical error text on failure.
  struct Case {
    const char* what;
    std::vector<uint64_t> shape;
    const char* dtype;
    size_t file_bytes;
    std::string error;  // empty: the read succeeds
  };
  // This is the quoted path as the errors print it; {dir} is swapped for the real temp dir before
  // comparing.
  const std::string path = "\"{dir}/t.bin\"";
  // The expected size is the product of the shape times the dtype width. For example, [2,3] f16
  // needs 2 * 3 * 2 = 12 bytes, a scalar's empty product gives 2, and a zero dimension gives 0, so
  // an empty file is valid. Dtype names are matched exactly, case included, and 2^62 * 4 elements
  // already exceeds 64 bits.
  const Case cases[] = {
      {"scalar", {}, "f16", 2, ""},
      {"matrix", {2, 3}, "f16", 12, ""},
      {"f32 vector", {3}, "f32", 12, ""},
      {"zero dimension, empty file", {4, 0}, "f16", 0, ""},
      {"scalar, empty file", {}, "f16", 0, "Size mismatch for 't' (" + path + "): expected 2 bytes, got 0"},
      {"one byte too many", {2, 3}, "f16", 13, "Size mismatch for 't' (" + path + "): expected 12 bytes, got 13"},
      {"one byte too few", {2, 3}, "f16", 11, "Size mismatch for 't' (" + path + "): expected 12 bytes, got 11"},
      {"f32 size for f16", {3}, "f16", 12, "Size mismatch for 't' (" + path + "): expected 6 bytes, got 12"},
      {"upper-case dtype", {2, 3}, "F16", 12, "Unknown dtype 'F16' for tensor 't' in manifest"},
      {"bf16", {2, 3}, "bf16", 12, "Unknown dtype 'bf16' for tensor 't' in manifest"},
      {"shape overflows", {1ull << 62, 4}, "f16", 0, "Shape [4611686018427387904, 4] of tensor 't' is too large for a 64-bit byte count"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The same file is rewritten each round, so each case sees only its own size.
    write_bytes(dir / "t.bin", pattern(c.file_bytes));
    const auto m = manifest_in(dir, {{"t", c.shape, c.dtype, "t.bin"}});
    auto bytes = read_tensor(m, "t");
    // Even the f32 case must read as 16-bit units, matching the byte reader's little-endian
    // packing.
    auto units = read_tensor_f16(m, "t");
    if (c.error.empty()) {
      ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
      EXPECT_EQ(*bytes, pattern(c.file_bytes)) << c.what;
      ASSERT_TRUE(units) << c.what << ": " << units.error();
      EXPECT_EQ(*units, f16_bits_from_bytes(*bytes)) << c.what;
    } else {
      std::string expected = c.error;
      // Only the first {dir} is replaced, and each expected message holds exactly one.
      if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
      ASSERT_FALSE(bytes) << c.what;
      EXPECT_EQ(bytes.error(), expected) << c.what;
      ASSERT_FALSE(units) << c.what;
      EXPECT_EQ(units.error(), expected) << c.what;
    }
  }
}

TEST(TensorFiles, LookupAndReadFailures) {
  TempDir dir;
  // Read little-endian, these files hold 0x3C00 and 0xBC00, so the result shows which of the two
  // "w" entries was read.
  write_bytes(dir / "first.bin", {0x00, 0x3C});
  write_bytes(dir / "second.bin", {0x00, 0xBC});
  const auto m = manifest_in(dir, {{"w", {}, "f16", "first.bin"},
                                   {"w", {}, "f16", "second.bin"},
                                   {"gone", {1}, "f16", "gone.bin"},
                                   {"gone_bad_dtype", {1}, "q4", "gone.bin"},
                                   {"a dir", {1}, "f16", "."}});
  // The first entry of a repeated name is the one read.
  auto w = read_tensor_f16(m, "w");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, std::vector<uint16_t>{0x3C00});

  // Names are matched case-sensitively, so 'W' does not find 'w'.
  EXPECT_EQ(read_tensor(m, "W").error(), "Tensor 'W' not found in Whisper manifest");
  EXPECT_EQ(read_tensor_f16(m, "missing").error(), "Tensor 'missing' not found in Whisper manifest");

  // Errors quote the manifest dir joined with the file name, followed by the system's error text.
  const std::string gone = fmt::format("Failed to read \"{}/gone.bin\": No such file or directory", dir.path().string());
  EXPECT_EQ(read_tensor(m, "gone").error(), gone);
  // The file is read before its dtype is looked at.
  EXPECT_EQ(read_tensor(m, "gone_bad_dtype").error(), gone);
  // '.' resolves to the temp dir itself, so this entry fails at the read, not at lookup.
  EXPECT_EQ(read_tensor(m, "a dir").error(),
            fmt::format("Failed to read \"{}/.\": Is a directory", dir.path().string()));
}

// Only regular files hold tensors. A FIFO without a writer must not block
// the open, and a device must not be read at all.
TEST(TensorFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Absolute file names are used as given, not joined with dir, as the expected messages below
  // show.
  const auto m = manifest_in(dir, {{"zero", {4}, "f16", "/dev/zero"},
                                   {"null", {0}, "f16", "/dev/null"},
                                   {"fifo", {4}, "f16", fifo.string()}});
  for (const TensorMeta& t : m.tensors) {
    const std::string& name = t.name;
    const std::string& path = t.file;
    SCOPED_TRACE(name);
    const std::string want = fmt::format("Failed to read \"{}\": Not a regular file", path);
    auto bytes = read_tensor(m, name);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), want);
    auto units = read_tensor_f16(m, name);
    ASSERT_FALSE(units);
    EXPECT_EQ(units.error(), want);
    // open_tensor, the step before map_tensor, applies the same refusal.
    auto opened = open_tensor(m, name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), want);
  }
}

// A running engine maps its tensor files. When setup writes the store again
// meanwhile, the mapping keeps the bytes it had instead of losing its pages
// (which a truncation in place would do, with a bus error at the next read).
TEST(TensorFiles, AMappedTensorOutlivesTheStoreBeingWrittenAgain) {
  TempDir dir;
  // This is three 4096-byte pages, and {3 * 2048} f16 elements is the same 12288 bytes.
  const auto old_bytes = pattern(3 * 4096);
  ASSERT_TRUE(qbt::download::write_whole_file(dir / "t.bin", old_bytes));
  const auto m = manifest_in(dir, {{"t", {3 * 2048}, "f16", "t.bin"}});
  auto file = open_tensor(m, "t");
  ASSERT_TRUE(file) << file.error();
  auto mapping = map_tensor(*file);
  ASSERT_TRUE(mapping) << mapping.error();
  // Faults in every page before the rewrite, so the comparison below checks pages already present
  // in the mapping.
  ASSERT_TRUE(mapping->prefault(0, mapping->size()));

  // After this, the path holds the new 10 bytes while the mapping must still show all 12288 old
  // ones.
  ASSERT_TRUE(qbt::download::write_whole_file(dir / "t.bin", std::vector<uint8_t>(10, 0)));
  EXPECT_TRUE(std::equal(old_bytes.begin(), old_bytes.end(), mapping->data()));
  EXPECT_EQ(std::filesystem::file_size(dir / "t.bin"), 10u);
}

TEST(TensorFiles, F16BitsAreLittleEndian) {
  EXPECT_EQ(f16_bits_from_bytes(std::vector<uint8_t>{0x00, 0x3C}), std::vector<uint16_t>{0x3C00});
  // An odd trailing byte is dropped: 3 bytes give a single unit.
  EXPECT_EQ(f16_bits_from_bytes(std::vector<uint8_t>{0x01, 0x02, 0x03}), std::vector<uint16_t>{0x0201});
  EXPECT_TRUE(f16_bits_from_bytes({}).empty());
}

TEST(TensorFiles, TransposeSmallShapes) {
  // [a b c; d e f] -> [a d; b e; c f], with two-byte elements a = 0x0A0A...
  const std::vector<uint8_t> m23 = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1, 0xD0, 0xD1, 0xE0, 0xE1, 0xF0, 0xF1};
  EXPECT_EQ(transpose_f16(m23, 2, 3).value(),
            (std::vector<uint8_t>{0xA0, 0xA1, 0xD0, 0xD1, 0xB0, 0xB1, 0xE0, 0xE1, 0xC0, 0xC1, 0xF0, 0xF1}));
  // A single row or a single column transposes to the same byte order.
  EXPECT_EQ(transpose_f16(m23, 1, 6).value(), m23);
  EXPECT_EQ(transpose_f16(m23, 6, 1).value(), m23);
  // Bytes beyond the matrix are ignored.
  EXPECT_EQ(transpose_f16(m23, 1, 2).value(), (std::vector<uint8_t>{0xA0, 0xA1, 0xB0, 0xB1}));
  // A zero dimension yields an empty result, whether input is left over or there is none.
  EXPECT_TRUE(transpose_f16(m23, 0, 3).value().empty());
  EXPECT_TRUE(transpose_f16({}, 5, 0).value().empty());
}

TEST(TensorFiles, TransposeRefusesShortInput) {
  const std::vector<uint8_t> m23(12);
  // The shapes {1<<62, 8} and {~0, ~0} overflow 64 bits when their sizes are multiplied, and they
  // must still fail with the same message as the plainly short shapes.
  for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{3, 3}, {2, 4}, {1ull << 62, 8}, {~0ull, ~0ull}}) {
    auto t = transpose_f16(m23, rows, cols);
    ASSERT_FALSE(t) << rows << "x" << cols;
    EXPECT_EQ(t.error(), fmt::format("transpose_f16: 12 bytes cannot hold a {} x {} f16 matrix", rows, cols));
  }
}

TEST(TensorFiles, TransposeMatchesDefinitionAcrossTiles) {
  // These uneven shapes compare the transpose with the element-by-element definition instead of
  // only small hand-written cases.
  for (auto [rows, cols] : {std::pair<uint64_t, uint64_t>{37, 70}, {64, 33}, {1, 100}}) {
    const auto in = pattern(rows * cols * 2);
    const auto out = transpose_f16(in, rows, cols).value();
    ASSERT_EQ(out.size(), in.size());
    for (uint64_t r = 0; r < rows; ++r) {
      for (uint64_t c = 0; c < cols; ++c) {
        // Element (r, c) at input offset 2*(r*cols+c) must land at output offset 2*(c*rows+r). For
        // example, in 37x70, element (1,2) moves from byte 144 to byte 2*(2*37+1) = 150.
        ASSERT_EQ(0, std::memcmp(&out[2 * (c * rows + r)], &in[2 * (r * cols + c)], 2)) << r << "," << c;
      }
    }
  }
}

TEST(F16, WideningIsExactForEveryHalf) {
  // All 65536 half bit patterns are widened and then narrowed back, so the round trip must be
  // exact for each one.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    // A NaN has every exponent bit set and a nonzero fraction; infinities have a zero fraction and
    // take the exact branch.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    // A NaN comes back with the top fraction bit 0x200, the quiet bit, set and its other bits
    // kept.
    if (nan) {
      ASSERT_TRUE(std::isnan(f)) << h;
      // The payload survives the round trip.
      ASSERT_EQ(f32_to_f16(f), h | 0x200) << h;
    } else {
      ASSERT_EQ(f32_to_f16(f), h) << h;
    }
  }
  EXPECT_EQ(f16_to_f32(0x3C00), 1.0f);
  // 0x0001 is the smallest subnormal, 2^-24, and 0x7BFF is the largest finite half.
  EXPECT_EQ(f16_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_to_f32(0xFC00), -INFINITY);
}

TEST(F16, NarrowingRoundsToNearestEven) {
  struct Case { float f; uint16_t h; };
  // Halves near 1.0 are 2^-10 apart, so 1 + 2^-11 lies exactly between 0x3C00 and 0x3C01 and goes
  // to the even one; adding 2^-20 breaks the tie upwards. 65520 lies halfway between 65504 and the
  // next step, 65536, so its tie rounds to infinity.
  const Case cases[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // tie, even below
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie, even above
      {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds up out of range
      {std::ldexp(1.0f, -25), 0x0000},  // half the smallest subnormal: tie to zero
      {std::ldexp(1.0f, -25) * 1.0001f, 0x0001},
      {3 * std::ldexp(1.0f, -25), 0x0002},  // 1.5 subnormal steps: tie to even
      {std::ldexp(1023.5f, -24), 0x0400},   // carries into the smallest normal
      {std::ldexp(1.0f, -40), 0x0000},
      {-0.0f, 0x8000},
      {1e-45f, 0x0000},  // f32 subnormal
      {-INFINITY, 0xFC00},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_f16(c.f), c.h) << c.f;
  // For NaN, only the exponent bits and the quiet bit are checked; the sign and the rest of the
  // payload are left open.
  EXPECT_EQ(f32_to_f16(NAN) & 0x7E00, 0x7E00);
}

#if defined(__FLT16_MAX__)
TEST(F16, NarrowingAgreesWithTheCompilerOnRandomFloats) {
  // A fixed seed keeps any failing float reproducible.
  std::mt19937 rng(7);
  for (int i = 0; i < 2'000'000; ++i) {
    uint32_t bits = rng();
    // Most of the time, an exponent near the half-precision range.
    if (i % 4 != 0) bits = (bits & 0x807FFFFFu) | ((98u + rng() % 48u) << 23);
    float f;
    std::memcpy(&f, &bits, 4);
    // NaNs are left out, so their bits are never compared with the compiler's.
    if (std::isnan(f)) continue;
    const _Float16 ref = static_cast<_Float16>(f);
    uint16_t ref_bits;
    std::memcpy(&ref_bits, &ref, 2);
    ASSERT_EQ(f32_to_f16(f), ref_bits) << std::hexfloat << f;
  }
}
#endif
