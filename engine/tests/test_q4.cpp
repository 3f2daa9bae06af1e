/*
 * Tests quantize_q4, which turns a row-major matrix of little-endian f16 values into 4-bit codes
 * plus one f16 scale for each group of 32 columns in a row. The helpers build the input bytes and
 * read back a group's scale and a value's code. The tests cover the scale and rounding on single
 * groups (zeros, NaN and infinity among them), the layout over several groups, the decoding error
 * bound, and the errors for bad sizes.
 */
#include "weights/f16.hpp"
#include "weights/q4.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace qbt::weights;

namespace {

// Each value becomes its f16 bits, low byte first, so 1.0f gives 0x00, 0x3C.
std::vector<uint8_t> f16_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> out;
  for (float v : values) {
    const uint16_t h = f32_to_f16(v);
    out.push_back(static_cast<uint8_t>(h & 0xFF));
    out.push_back(static_cast<uint8_t>(h >> 8));
  }
  return out;
}

uint16_t scale_at(const Q4Packed& q, size_t i) {
  return static_cast<uint16_t>(q.scales[2 * i] | (q.scales[2 * i + 1] << 8));
}

// Row r starts r * n_cols / 2 bytes in, and an even column sits in the low nibble, an odd one in
// the high: with 32 columns, (0, 5) is the high nibble of byte 2.
uint8_t code_at(const Q4Packed& q, uint64_t n_cols, uint64_t r, uint64_t c) {
  const uint8_t b = q.codes[r * n_cols / 2 + c / 2];
  return c % 2 == 0 ? (b & 0x0F) : (b >> 4);
}

}  // namespace

// The scale is the largest magnitude divided by 7, stored as f16 (7 gives 1.0, 0x3C00), and a code
// is value / scale rounded half away from zero, plus 8: 3.5 gives 12, -0.5 gives 7, 0.49 gives 8.
TEST(Q4, SingleGroups) {
  struct Case {
    const char* what;
    std::vector<float> group;  // 32 values
    uint16_t scale;
    std::vector<uint8_t> codes;  // expected code per value, or empty with `all`
    // -1 skips the whole-group check; otherwise every byte must hold `all` in both nibbles, so 8
    // means 0x88.
    int all = -1;
  };
  std::vector<float> alternating(32);
  for (int i = 0; i < 32; ++i) alternating[i] = i % 2 == 0 ? 7.0f : -7.0f;
  std::vector<float> halves(32, 0.0f);
  halves[0] = 7.0f, halves[1] = 3.5f, halves[2] = -3.5f, halves[3] = -7.0f, halves[4] = 0.49f, halves[5] = -0.5f;
  std::vector<float> with_nan(32, 1.0f);
  // NaN values get code 8 and are passed over when the maximum is found, so 7 still sets scale 1.0
  // and each 1.0 gets code 9.
  with_nan[0] = NAN, with_nan[1] = 7.0f, with_nan[2] = -NAN;
  std::vector<float> with_inf(32, 2.0f);
  // An infinite maximum gives the f16 infinity 0x7C00 as scale, and every code in the group is 8,
  // the infinite value's too.
  with_inf[3] = INFINITY;
  const Case cases[] = {
      {"zeros", std::vector<float>(32, 0.0f), 0x0000, {}, 8},
      {"7 and -7", alternating, 0x3C00, {}, -1},
      {"halves round away from zero", halves, 0x3C00, {15, 12, 4, 1, 8, 7}},
      {"NaN never raises the maximum", with_nan, 0x3C00, {8, 15, 8, 9}},
      {"NaN only", std::vector<float>(32, NAN), 0x0000, {}, 8},
      {"infinite maximum", with_inf, 0x7C00, {}, 8},
  };
  for (const Case& c : cases) {
    auto q = quantize_q4(f16_bytes(c.group), 1, 32);
    ASSERT_TRUE(q) << c.what << ": " << q.error();
    ASSERT_EQ(q->codes.size(), 16u) << c.what;
    ASSERT_EQ(q->scales.size(), 2u) << c.what;
    EXPECT_EQ(scale_at(*q, 0), c.scale) << c.what;
    if (c.all >= 0) {
      for (uint8_t b : q->codes) EXPECT_EQ(b, c.all * 0x11) << c.what;
    }
    for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(code_at(*q, 32, 0, i), c.codes[i]) << c.what << " value " << i;
  }
  // Codes 15 and 1 alternate, and with the even column in the low nibble each byte is 0x1F.
  auto alt = quantize_q4(f16_bytes(alternating), 1, 32).value();
  for (uint8_t b : alt.codes) EXPECT_EQ(b, 0x1F);
}

TEST(Q4, TwoByTwoGroupsLayout) {
  // Group (r, g) peaks at 7 * (2r + g + 1), so its scale is 2r + g + 1; each
  // value's column is recoverable from its code.
  std::vector<float> m(2 * 64);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 64; ++c) {
      const float scale = static_cast<float>(2 * r + c / 32 + 1);
      // c % 15 - 7 runs over -7..7 inside every 32-column group, so the group's maximum is 7 *
      // scale and each code is c % 15 + 1.
      m[r * 64 + c] = scale * static_cast<float>(c % 15 - 7);
    }
  }
  auto q = quantize_q4(f16_bytes(m), 2, 64);
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->codes.size(), 64u);
  ASSERT_EQ(q->scales.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(f16_to_f32(scale_at(*q, i)), static_cast<float>(i + 1)) << i;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 64; ++c) EXPECT_EQ(code_at(*q, 64, r, c), c % 15 + 1) << r << "," << c;
  }
}

TEST(Q4, DecodedValuesStayWithinHalfAStep) {
  std::vector<float> m(4 * 96);
  for (size_t i = 0; i < m.size(); ++i) m[i] = std::sin(static_cast<float>(i) * 0.37f) * (1.0f + i % 7);
  const auto bytes = f16_bytes(m);
  auto q = quantize_q4(bytes, 4, 96).value();
  for (uint64_t r = 0; r < 4; ++r) {
    for (uint64_t c = 0; c < 96; ++c) {
      const float v = f16_to_f32(f32_to_f16(m[r * 96 + c]));
      const float scale = f16_to_f32(scale_at(q, r * 3 + c / 32));
      const float decoded = (static_cast<float>(code_at(q, 96, r, c)) - 8.0f) * scale;
      // Half a step is the rounding limit, and the extra 1% allows for the scale itself being
      // rounded to f16.
      EXPECT_LE(std::fabs(decoded - v), 0.5f * scale * 1.01f) << r << "," << c;
    }
  }
}

TEST(Q4, RefusesBrokenPreconditions) {
  const std::vector<uint8_t> bytes(2 * 48);
  // 96 bytes hold 48 values, not 96, and the size is reported ahead of the 48 columns not being a
  // multiple of 32.
  EXPECT_EQ(quantize_q4(bytes, 2, 48).error(), "f16 data size mismatch");
  EXPECT_EQ(quantize_q4(bytes, 1, 48).error(), "n_cols must be multiple of Q4_GROUP_SIZE");
  // 2^62 rows of 8 f16 values would need 2^66 bytes, more than 64 bits can count, and the answer
  // is still a size mismatch.
  EXPECT_EQ(quantize_q4(bytes, 1ull << 62, 8).error(), "f16 data size mismatch");
  auto empty = quantize_q4({}, 0, 32);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->codes.empty());
}
