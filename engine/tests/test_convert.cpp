// Conversion of hub checkpoints into the model store: f16 rounding, tensor
// renaming, the expected tensor lists and Whisper's mel filterbank.
#include "download/convert.hpp"
#include "download/mel_filterbank.hpp"
#include "download/setup_model.hpp"
#include "fixtures/hub_checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>

namespace {

using namespace qbt::download;

// Both helpers pass the raw IEEE bit pattern of the value, the form a tensor file holds, to the
// 32-bit or 64-bit conversion under test.
std::uint16_t f32_case(float v) { return f32_to_f16_bits(std::bit_cast<std::uint32_t>(v)); }
std::uint16_t f64_case(double v) { return f64_to_f16_bits(std::bit_cast<std::uint64_t>(v)); }

// A half is NaN when all five exponent bits are set (mask 0x7c00) and the ten-bit mantissa is not
// zero. All exponent bits with a zero mantissa is infinity, 0x7c00 itself.
bool is_f16_nan(std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// Each value is exact in double. The expected bits follow the IEEE half layout: sign in bit 15,
// exponent in bits 10 to 14 biased by 15, mantissa in bits 0 to 9. For example 1.0 has exponent
// 15, and 15<<10 = 0x3c00. -2.5 is -1.25·2^1, so it takes sign 0x8000, exponent 16<<10 = 0x4000
// and mantissa 0.25·1024 = 0x100, which gives 0xc100.
TEST(ConvertF16, RoundsToNearestEvenAtEveryBoundary) {
  struct Case {
    double value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3c00},
      {1.00048828125, 0x3c00},          // halfway 1 .. 1+2^-10: the even neighbour
      {1.00146484375, 0x3c02},          // halfway 1+2^-10 .. 1+2^-9: up to the even one
      {-2.5, 0xc100},
      {65504.0, 0x7bff},                // largest half
      {65519.0, 0x7bff},                // below the halfway point to 65536
      {65520.0, 0x7c00},                // halfway: ties to the even "65536", infinity
      {70000.0, 0x7c00},
      {-70000.0, 0xfc00},
      {1e300, 0x7c00},
      {std::ldexp(1.0, -14), 0x0400},   // smallest normal
      {std::ldexp(1.0, -24), 0x0001},   // smallest subnormal
      {std::ldexp(3.0, -25), 0x0002},   // halfway 1 .. 2 units: even
      {std::ldexp(1.0, -25), 0x0000},   // halfway 0 .. 1 unit: even zero
      {-std::ldexp(1.0, -25), 0x8000},
      {std::ldexp(1.0, -14) - std::ldexp(1.0, -25), 0x0400},  // subnormal rounding up into the normals
      {std::ldexp(1.0, -30), 0x0000},
      {1e-300, 0x0000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f64_case(c.value), c.bits) << "f64 " << c.value;
    const float f = static_cast<float>(c.value);
    // Only values that survive the cast to float unchanged go through the f32 path. Values float
    // cannot hold, such as 1e300 or 1e-300, would otherwise be rounded once by the cast before the
    // converter ever saw them.
    if (static_cast<double>(f) == c.value) {
      EXPECT_EQ(f32_case(f), c.bits) << "f32 " << c.value;
    }
  }
  // Infinities keep their sign. The smallest float subnormal lies far below 2^-25, half of the
  // smallest half subnormal, so it rounds to a zero of the same sign.
  EXPECT_EQ(f32_case(std::numeric_limits<float>::infinity()), 0x7c00);
  EXPECT_EQ(f32_case(-std::numeric_limits<float>::infinity()), 0xfc00);
  EXPECT_EQ(f32_case(std::numeric_limits<float>::denorm_min()), 0x0000);
  EXPECT_EQ(f32_case(-std::numeric_limits<float>::denorm_min()), 0x8000);
}

TEST(ConvertF16, NanStaysNanWhateverItsPayload) {
  // The patterns are quiet, signalling, negative and low-payload NaNs. 0x7f800001 and 0x7f801000
  // carry payload only below bit 13, the bits a 23-to-10-bit narrowing drops, so a NaN must not
  // come out as infinity. The sign, bit 31 (bit 15 after the shift by 16), must carry over.
  for (std::uint32_t bits : {0x7fc00000u, 0x7f800001u, 0xff800001u, 0x7f801000u, 0x7fffffffu}) {
    const std::uint16_t h = f32_to_f16_bits(bits);
    EXPECT_TRUE(is_f16_nan(h)) << std::hex << bits;
    EXPECT_EQ(h & 0x8000, (bits >> 16) & 0x8000);
  }
  // Doubles follow the same rule: 0x7ff0000000000001 has payload only in its lowest bit, and
  // 0xfff8000000000000 is a negative quiet NaN.
  EXPECT_TRUE(is_f16_nan(f64_to_f16_bits(0x7ff0000000000001ull)));
  EXPECT_TRUE(is_f16_nan(f64_to_f16_bits(0xfff8000000000000ull)));
}

TEST(ConvertF16, F64IsRoundedOnceNotThroughF32) {
  // Just above halfway between 1 and 1+2^-10, by less than f32 can hold:
  // through f32 it would become an exact tie and round down to 1.0.
  const double v = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  // Through float, v becomes exactly 1+2^-11, because 2^-40 lies below float's 23-bit mantissa.
  // That is a tie, and it rounds to the even 0x3c00. The direct path sees the value above the tie
  // and rounds up to 0x3c01.
  EXPECT_EQ(f32_case(static_cast<float>(v)), 0x3c00);
  EXPECT_EQ(f64_case(v), 0x3c01);
}

#if defined(__FLT16_MAX__)
// The compiler's own conversions round to nearest even in one step; random
// bit patterns from every exponent range must agree with them.
TEST(ConvertF16, AgreesWithTheCompilersConversionOnRandomPatterns) {
  // The fixed seed makes failures reproducible. Each draw tests its low 32 bits as a float and a
  // reshaped 64-bit pattern as a double.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2'000'000; ++i) {
    const auto bits64 = rng();
    const auto bits32 = static_cast<std::uint32_t>(bits64);
    const float f = std::bit_cast<float>(bits32);
    // NaNs are left out here, since only their NaN-ness and sign are required, and the payload
    // test checks those.
    if (!std::isnan(f)) {
      ASSERT_EQ(f32_to_f16_bits(bits32), std::bit_cast<std::uint16_t>(static_cast<_Float16>(f))) << std::hex << bits32;
    }
    // Doubles near half precision's range, where the rounding happens.
    const std::uint64_t near = (bits64 & 0x800fffffffffffffull) | ((0x3e0ull + (bits64 >> 52) % 48) << 52);
    // near keeps the sign and the 52-bit mantissa of bits64 but forces the biased exponent to
    // 0x3e0 + (0..47), that is 992 to 1039. This spans 2^-31 to 2^16, from below half's smallest
    // subnormal 2^-24 to past its overflow point at 65520.
    const double d = std::bit_cast<double>(near);
    ASSERT_EQ(f64_to_f16_bits(near), std::bit_cast<std::uint16_t>(static_cast<_Float16>(d))) << std::hex << near;
  }
}
#endif

// Splits each value into width bytes, lowest first, so le_bytes({0x3c00}, 2) gives {0x00, 0x3c}.
// Bits above width bytes are dropped.
std::vector<std::uint8_t> le_bytes(std::initializer_list<std::uint64_t> values, int width) {
  std::vector<std::uint8_t> out;
  for (auto v : values) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(ConvertTensor, EachTypeGivesLittleEndianF16OfTheRightSize) {
  const auto f16 = le_bytes({0x3c00, 0x7e00, 0x0001}, 2);
  // F16 data passes through unchanged, including the NaN 0x7e00 and the subnormal 0x0001.
  EXPECT_EQ(convert_tensor_to_f16(f16, Dtype::F16).value(), f16);

  const auto bf16 = le_bytes({0x3f80, 0x3f81, 0x4780, 0xc000}, 2);  // 1, 1+2^-7, 65536, -2
  // 0x3f81 carries the 2^-7 mantissa bit, which becomes 2^3 in half's 10-bit mantissa: 0x3c00 + 8
  // = 0x3c08. 65536 is above 65504 and becomes infinity.
  EXPECT_EQ(convert_tensor_to_f16(bf16, Dtype::BF16).value(), le_bytes({0x3c00, 0x3c08, 0x7c00, 0xc000}, 2));

  const auto f32 = le_bytes({std::bit_cast<std::uint32_t>(70000.0f), std::bit_cast<std::uint32_t>(1.00048828125f)}, 4);
  // The tensor path rounds like the scalar one: 70000 overflows to infinity, and the exact tie
  // 1+2^-11 goes to the even 1.0.
  EXPECT_EQ(convert_tensor_to_f16(f32, Dtype::F32).value(), le_bytes({0x7c00, 0x3c00}, 2));

  const auto f64 = le_bytes({std::bit_cast<std::uint64_t>(-1.0), std::bit_cast<std::uint64_t>(0.5)}, 8);
  // -1 is sign 0x8000 plus 0x3c00. 0.5 has exponent 14, and 14<<10 = 0x3800.
  EXPECT_EQ(convert_tensor_to_f16(f64, Dtype::F64).value(), le_bytes({0xbc00, 0x3800}, 2));

  // An empty buffer divides evenly for every width and yields an empty result, not an error.
  EXPECT_TRUE(convert_tensor_to_f16({}, Dtype::F32).value().empty());
}

TEST(ConvertTensor, RefusesRaggedDataAndTypesItCannotConvert) {
  const std::vector<std::uint8_t> six(6), twelve(12), three(3);
  EXPECT_EQ(convert_tensor_to_f16(six, Dtype::F32).error(), "F32 data length 6 not multiple of 4");
  EXPECT_EQ(convert_tensor_to_f16(twelve, Dtype::F64).error(), "F64 data length 12 not multiple of 8");
  EXPECT_EQ(convert_tensor_to_f16(three, Dtype::BF16).error(), "BF16 data length 3 not multiple of 2");
  const std::pair<Dtype, const char*> unsupported[] = {
      {Dtype::BOOL, "BOOL"}, {Dtype::U8, "U8"},   {Dtype::I8, "I8"},   {Dtype::F8_E5M2, "F8_E5M2"},
      {Dtype::F8_E4M3, "F8_E4M3"}, {Dtype::I16, "I16"}, {Dtype::U16, "U16"}, {Dtype::I32, "I32"},
      {Dtype::U32, "U32"}, {Dtype::I64, "I64"}, {Dtype::U64, "U64"},
  };
  // Even I64 and U64, whose 8-byte width does not divide 12, get the dtype message, so an
  // unsupported dtype is refused regardless of length.
  for (const auto& [dtype, name] : unsupported) {
    EXPECT_EQ(convert_tensor_to_f16(twelve, dtype).error(), std::string("Unsupported tensor dtype: ") + name);
  }
}

TEST(Renaming, HubNamesMapOntoExactlyTheExpectedStoreNames) {
  // layers.N becomes blocks.N and k_proj becomes attn.key. The result carries the store name and
  // whether it belongs to the encoder.
  EXPECT_EQ(rename_hub_tensor("model.encoder.layers.3.self_attn.k_proj.weight")->name,
            "encoder.blocks.3.attn.key.weight");
  EXPECT_EQ(rename_hub_tensor("model.decoder.layers.0.encoder_attn_layer_norm.bias")->name,
            "decoder.blocks.0.cross_attn_ln.bias");
  // Names outside the mapping give an empty result, including an encoder name without the "model."
  // prefix.
  EXPECT_FALSE(rename_hub_tensor("proj_out.weight"));
  EXPECT_FALSE(rename_hub_tensor("encoder.conv1.weight"));

  // Every tensor of a hub checkpoint lands on one expected name, and every
  // expected name is reached.
  for (std::size_t layers : {1u, 4u, 32u}) {
    qbt::fixtures::HubDims dims;
    dims.n_layers = layers;
    std::set<std::string> encoder, decoder;
    for (const auto& [hub, shape] : qbt::fixtures::hub_tensor_shapes(dims)) {
      const auto renamed = rename_hub_tensor(hub);
      ASSERT_TRUE(renamed) << hub;
      // renamed->encoder picks the set, and insert().second is false if a second hub tensor lands
      // on the same store name.
      EXPECT_TRUE((renamed->encoder ? encoder : decoder).insert(renamed->name).second) << hub;
    }
    const auto want_encoder = encoder_tensor_names(layers);
    const auto want_decoder = decoder_tensor_names(layers);
    // The counts grow linearly with depth. With 32 layers that is 7 + 480 = 487 encoder names and
    // 4 + 768 = 772 decoder names.
    EXPECT_EQ(want_encoder.size(), 7 + 15 * layers);
    EXPECT_EQ(want_decoder.size(), 4 + 24 * layers);
    EXPECT_EQ(encoder, std::set<std::string>(want_encoder.begin(), want_encoder.end()));
    EXPECT_EQ(decoder, std::set<std::string>(want_decoder.begin(), want_decoder.end()));
  }
  // Beyond membership, the lists have a fixed order, pinned here by position for a two-block
  // model.
  EXPECT_EQ(encoder_tensor_names(2)[5], "encoder.blocks.0.attn_ln.weight");
  EXPECT_EQ(encoder_tensor_names(2).back(), "encoder.ln_post.bias");
  EXPECT_EQ(decoder_tensor_names(2)[2], "decoder.blocks.0.self_attn_ln.weight");
  EXPECT_EQ(decoder_tensor_names(2).back(), "decoder.ln.bias");
}

TEST(ModelTable, NamesMatchExactlyAndCarryTheirDimensions) {
  // Lookup is an exact string match: a different case, a prefix or a trailing space all miss, and
  // so does the empty string.
  ASSERT_EQ(model_table().size(), 5u);
  EXPECT_EQ(find_model("medium")->vocab_size, 51865u);
  EXPECT_EQ(find_model("medium")->n_layers, 24u);
  EXPECT_EQ(find_model("large-v3")->n_mels, 128u);
  EXPECT_EQ(find_model("large-v3")->repo, "openai/whisper-large-v3");
  for (const char* bad : {"Large-v3", "large", "TINY", "tiny ", ""}) EXPECT_EQ(find_model(bad), nullptr) << bad;
}

// Reads the whole file and reinterprets its bytes as host-order floats, dropping a trailing
// partial float. A missing file gives an empty vector, which the size assertion below then
// catches.
std::vector<float> read_f32le(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(WhisperMelFilterbank, MatchesWhisperOwnFiltersWithinOneMillionthOfEachPeak) {
  for (std::size_t n_mels : {80u, 128u}) {
    // Each reference file holds n_mels rows of kWhisperFftBins f32 values, row-major.
    const auto want = read_f32le(std::string(QBT_SHARED_DATA) + "/mel_" + std::to_string(n_mels) + "_f32le.bin");
    ASSERT_EQ(want.size(), n_mels * kWhisperFftBins);
    const auto got = whisper_mel_filterbank(n_mels);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t m = 0; m < n_mels; ++m) {
      const auto row = want.begin() + static_cast<std::ptrdiff_t>(m * kWhisperFftBins);
      // The tolerance scales with each filter's own maximum, so every row is held to the same
      // relative precision. A zero peak would make the bound zero, hence the assertion.
      const float peak = *std::max_element(row, row + static_cast<std::ptrdiff_t>(kWhisperFftBins));
      ASSERT_GT(peak, 0.0f);
      for (std::size_t k = 0; k < kWhisperFftBins; ++k) {
        const std::size_t i = m * kWhisperFftBins + k;
        EXPECT_LE(std::fabs(got[i] - want[i]), 1e-6f * peak) << n_mels << " mels, filter " << m << " bin " << k;
      }
    }
  }
}

}  // namespace
