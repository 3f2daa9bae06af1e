// upload_encoder_weights on stores written by the test-support writer: every
// layout the encoder's kernels read, the 4-bit lists only for wide models,
// the order that decides which fault a broken store reports, and nothing
// left on the device after a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fixtures/model_store.hpp"
#include "gpu/device.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/q4.hpp"
#include "weights/tensor_file.hpp"

namespace qbt::weights {
namespace {

using H = std::vector<uint16_t>;

H contents(const gpu::Buffer& b) {
  H v(b.length() / 2);
  std::memcpy(v.data(), b.contents(), v.size() * 2);
  return v;
}

std::vector<uint8_t> bytes_of(const gpu::Buffer& b) {
  auto* p = static_cast<const uint8_t*>(b.contents());
  return {p, p + b.length()};
}

struct Store {
  qbt::fixtures::TempDir tmp{"qbt-upload"};
  qbt::fixtures::StoreSpec spec;
  WhisperManifest manifest;

  explicit Store(qbt::fixtures::StoreSpec s) : spec(std::move(s)) {
    spec.decoder = false;
    auto dir = qbt::fixtures::write_model_store(tmp.path(), spec);
    EXPECT_TRUE(dir) << dir.error();
    auto m = load_manifest(tmp.path());
    EXPECT_TRUE(m) << m.error();
    if (m) manifest = *m;
  }
  H values(const std::string& name) const {
    for (const auto& t : manifest.tensors)
      if (t.name == name) return qbt::fixtures::tensor_values(spec, t);
    ADD_FAILURE() << name;
    return {};
  }
  std::vector<uint8_t> file(const std::string& name) const { return *read_tensor(manifest, name); }
};

// [rows][cols] -> [cols][rows]
H transposed(const H& m, size_t rows, size_t cols) {
  H t(m.size());
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
  return t;
}

H cat(std::initializer_list<H> parts) {
  H out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

gpu::Device device(uint64_t max_buffer = 1ull << 40, unsigned threads = 1) {
  return *gpu::Device::create({.threads = threads, .max_buffer_length = max_buffer});
}

TEST(EncoderUpload, BuildsEveryLayoutOfASmallStore) {
  Store s(qbt::fixtures::StoreSpec::small());
  const size_t d = 128, ff = 512, mels = 80;
  auto dev = device();
  {
    auto w = upload_encoder_weights(s.manifest, dev);
    ASSERT_TRUE(w) << w.error();
    // d_model 128 runs its layers per frame: only the packed blocks are
    // built until something asks for the rest.
    EXPECT_EQ(w->attn_block.size(), 2u);
    EXPECT_EQ(w->ffn_block.size(), 2u);
    for (auto* list : {&w->w1, &w->w_q, &w->w_qkv, &w->b_qkv, &w->w_o, &w->ffn_ln_b})
      EXPECT_TRUE(list->empty());
    const auto before_completion = contents(w->attn_block[1]);
    ASSERT_TRUE(complete_encoder_layouts(*w));
    ASSERT_TRUE(complete_encoder_layouts(*w));  // a second call changes nothing
    EXPECT_EQ(contents(w->attn_block[1]), before_completion);
    for (auto* list : {&w->attn_block, &w->ffn_block, &w->w1, &w->w2, &w->b1, &w->b2, &w->ffn_ln_w, &w->ffn_ln_b,
                       &w->w_q, &w->w_k, &w->w_v, &w->w_o, &w->b_q, &w->b_v, &w->b_o, &w->attn_ln_w, &w->attn_ln_b,
                       &w->w_qkv, &w->b_qkv})
      EXPECT_EQ(list->size(), 2u);
    for (auto* list : {&w->w1_q4, &w->w1_scales, &w->w2_q4, &w->w2_scales, &w->w_qkv_q4, &w->w_qkv_scales,
                       &w->w_o_q4, &w->w_o_scales})
      EXPECT_TRUE(list->empty());  // d_model 128: no 4-bit copies

    // Convolutions: output channel o, input c, tap k at (c * 3 + k) * d + o.
    auto conv1 = s.values("encoder.conv1.weight");
    auto c1 = contents(w->conv1_w);
    ASSERT_EQ(c1.size(), mels * 3 * d);
    for (size_t o : {size_t{0}, size_t{5}, d - 1})
      for (size_t c : {size_t{0}, size_t{7}, mels - 1})
        for (size_t k = 0; k < 3; ++k) ASSERT_EQ(c1[(c * 3 + k) * d + o], conv1[o * mels * 3 + c * 3 + k]);
    EXPECT_EQ(contents(w->conv2_w), transposed(s.values("encoder.conv2.weight"), d, d * 3));
    EXPECT_EQ(contents(w->pos_embed), s.values("encoder.positional_embedding"));
    EXPECT_EQ(contents(w->ln_post_b), s.values("encoder.ln_post.bias"));

    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto v = [&](const char* leaf) { return s.values("encoder.blocks." + std::to_string(i) + "." + leaf); };
      auto f = [&](const char* leaf) { return s.file("encoder.blocks." + std::to_string(i) + "." + leaf); };
      EXPECT_EQ(contents(w->attn_block[i]),
                cat({v("attn_ln.weight"), v("attn_ln.bias"), transposed(v("attn.query.weight"), d, d),
                     v("attn.query.bias"), transposed(v("attn.key.weight"), d, d),
                     transposed(v("attn.value.weight"), d, d), v("attn.value.bias"),
                     transposed(v("attn.out.weight"), d, d), v("attn.out.bias")}));
      EXPECT_EQ(contents(w->ffn_block[i]),
                cat({v("mlp_ln.weight"), v("mlp_ln.bias"), transposed(v("mlp.0.weight"), ff, d), v("mlp.0.bias"),
                     transposed(v("mlp.2.weight"), d, ff), v("mlp.2.bias")}));
      // The stacked projections are the three files back to back.
      auto qkv = f("attn.query.weight");
      for (const char* leaf : {"attn.key.weight", "attn.value.weight"}) {
        auto more = f(leaf);
        qkv.insert(qkv.end(), more.begin(), more.end());
      }
      EXPECT_EQ(bytes_of(w->w_qkv[i]), qkv);
      EXPECT_EQ(contents(w->b_qkv[i]), cat({v("attn.query.bias"), H(d, 0), v("attn.value.bias")}));
      EXPECT_EQ(bytes_of(w->w1[i]), f("mlp.0.weight"));
      EXPECT_EQ(bytes_of(w->w_o[i]), f("attn.out.weight"));
      EXPECT_EQ(bytes_of(w->ffn_ln_b[i]), f("mlp_ln.bias"));
    }
    struct Size {
      const gpu::Buffer* b;
      size_t bytes;
    } sizes[] = {{&w->audio_buf, 1920000}, {&w->mel_buf, mels * 12000}, {&w->l1_out, d * 6000},
                 {&w->stem_out, d * 3000}, {&w->kv_scratch, d * 6000},  {&w->ffn_buf, ff * 3000},
                 {&w->q_buf, d * 3008},    {&w->attn_out, d * 3008},    {&w->encoder_out, d * 3000}};
    for (auto& sz : sizes) EXPECT_EQ(sz.b->length(), sz.bytes);
    EXPECT_GT(dev.current_allocated_size(), 0u);
  }
  EXPECT_EQ(dev.current_allocated_size(), 0u);  // dropping the record releases everything
}

TEST(EncoderUpload, WideModelsGetFourBitCopies) {
  auto spec = qbt::fixtures::StoreSpec::small();
  spec.model = "whisper-base-test";
  spec.d_model = 512;
  spec.n_heads = 8;
  spec.d_ff = 2048;
  spec.n_layers = 1;
  Store s(spec);
  auto dev = device(1ull << 40, 4);  // the conversions spread over several workers
  auto w = upload_encoder_weights(s.manifest, dev);
  ASSERT_TRUE(w) << w.error();
  // An encode pass of this width reads the GEMM lists only.
  for (auto* list : {&w->w_qkv, &w->b_qkv, &w->w_o, &w->w1, &w->w2, &w->b2, &w->attn_ln_w, &w->ffn_ln_b})
    EXPECT_EQ(list->size(), 1u);
  for (auto* list : {&w->attn_block, &w->ffn_block, &w->w_q, &w->b_v, &w->w1_q4, &w->w_o_scales})
    EXPECT_TRUE(list->empty());
  EXPECT_EQ(bytes_of(w->w2[0]), s.file("encoder.blocks.0.mlp.2.weight"));
  ASSERT_TRUE(complete_encoder_layouts(*w));
  EXPECT_EQ(bytes_of(w->w_k[0]), s.file("encoder.blocks.0.attn.key.weight"));
  EXPECT_EQ(contents(w->ffn_block[0]).size(), (2 * 2048 + 3) * 512 + 2048u);
  for (auto* list : {&w->w1_q4, &w->w1_scales, &w->w2_q4, &w->w2_scales, &w->w_qkv_q4, &w->w_qkv_scales,
                     &w->w_o_q4, &w->w_o_scales})
    ASSERT_EQ(list->size(), 1u);
  auto w1 = quantize_q4(s.file("encoder.blocks.0.mlp.0.weight"), 2048, 512);
  EXPECT_EQ(bytes_of(w->w1_q4[0]), w1->codes);
  EXPECT_EQ(bytes_of(w->w1_scales[0]), w1->scales);
  auto qkv = quantize_q4(bytes_of(w->w_qkv[0]), 3 * 512, 512);
  EXPECT_EQ(bytes_of(w->w_qkv_q4[0]), qkv->codes);
  EXPECT_EQ(w->w2_q4[0].length(), 512u * 2048 / 2);
  EXPECT_EQ(w->w_o_scales[0].length(), 512u * 512 / 32 * 2);
}

// A width whose projection files are not whole pages cannot be mapped back to
// back: the stacked projections are read together instead, byte for byte the
// same.
TEST(EncoderUpload, StackedProjectionsOfFilesThatAreNotWholePages) {
  auto spec = qbt::fixtures::StoreSpec::small();
  spec.d_model = 96;
  spec.n_heads = 1;
  spec.d_ff = 192;
  spec.n_layers = 1;
  Store s(spec);
  auto dev = device(1ull << 40, 3);
  auto w = upload_encoder_weights(s.manifest, dev);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(complete_encoder_layouts(*w));
  auto qkv = s.file("encoder.blocks.0.attn.query.weight");
  for (const char* leaf : {"attn.key.weight", "attn.value.weight"}) {
    auto more = s.file(std::string("encoder.blocks.0.") + leaf);
    qkv.insert(qkv.end(), more.begin(), more.end());
  }
  EXPECT_EQ(bytes_of(w->w_qkv[0]), qkv);
}

// Large v3 without "n_mels": 128 bands, conv1 read as 1280 rows of 384. With
// no blocks the lists are empty and the single buffers all exist.
TEST(EncoderUpload, LargeV3WithoutBandCountAndNoBlocks) {
  auto spec = qbt::fixtures::StoreSpec::small();
  spec.model = "whisper-large-v3";
  spec.d_model = 1280;
  spec.n_heads = 20;
  spec.d_ff = 5120;
  spec.n_mels = 128;
  spec.n_layers = 0;
  spec.edit_manifest = [](nlohmann::json& j) { j.erase("n_mels"); };
  Store s(spec);
  ASSERT_FALSE(s.manifest.n_mels.has_value());
  auto dev = device();
  auto w = upload_encoder_weights(s.manifest, dev);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(contents(w->conv1_w), transposed(s.values("encoder.conv1.weight"), 1280, 384));
  EXPECT_EQ(w->mel_buf.length(), 128u * 12000);
  EXPECT_TRUE(w->attn_block.empty() && w->w_qkv.empty() && w->w1_q4.empty());
  for (const gpu::Buffer* b : {&w->audio_buf, &w->conv2_b, &w->pos_embed, &w->ln_post_w, &w->hidden_buf,
                               &w->ln_buf, &w->k_buf, &w->v_buf})
    EXPECT_TRUE(*b);
}

TEST(EncoderUpload, FirstFaultInStepOrderIsReportedAndNothingStays) {
  auto spec = qbt::fixtures::StoreSpec::small();
  spec.d_model = 64;
  spec.n_heads = 1;
  spec.d_ff = 256;
  spec.n_layers = 32;
  spec.include = [](const std::string& name) {
    return name != "encoder.blocks.5.mlp.2.bias" && name != "encoder.blocks.9.attn.key.weight";
  };
  Store s(spec);
  auto dev = device();
  auto w = upload_encoder_weights(s.manifest, dev);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Tensor 'encoder.blocks.5.mlp.2.bias' not found in Whisper manifest");
  EXPECT_EQ(dev.current_allocated_size(), 0u);
}

TEST(EncoderUpload, BufferCreationFailuresCarryTheirMessages) {
  Store s(qbt::fixtures::StoreSpec::small());
  {
    // The positional embedding (384,000 bytes) is the first weight too long.
    auto dev = device(200000);
    auto w = upload_encoder_weights(s.manifest, dev);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Failed to create Buffer");
    EXPECT_EQ(dev.current_allocated_size(), 0u);
  }
  {
    // Every weight fits; the first work buffer (audio) does not.
    auto dev = device(1900000);
    auto w = upload_encoder_weights(s.manifest, dev);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Failed to allocate Buffer of 1920000 bytes");
    EXPECT_EQ(dev.current_allocated_size(), 0u);
  }
}

// A tensor whose shape agrees with its file but not with the dimensions
// would shift every later piece of its packed block: refused.
TEST(EncoderUpload, ShapesThatDisagreeWithTheDimensionsAreRefused) {
  auto spec = qbt::fixtures::StoreSpec::small();
  const std::string name = "encoder.blocks.1.attn_ln.bias";
  spec.edit_manifest = [&](nlohmann::json& j) {
    for (auto& t : j["tensors"])
      if (t["name"] == name) t["shape"] = {130};
  };
  Store s(spec);
  std::string file;
  for (const auto& t : s.manifest.tensors)
    if (t.name == name) file = t.file;
  {
    std::ofstream out(s.tmp.path() / file, std::ios::binary | std::ios::trunc);
    std::vector<char> bytes(260, 0);
    out.write(bytes.data(), bytes.size());
  }
  ASSERT_TRUE(read_tensor(s.manifest, name));  // the file agrees with its own shape
  auto dev = device();
  auto w = upload_encoder_weights(s.manifest, dev);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Tensor 'encoder.blocks.1.attn_ln.bias' holds 260 bytes, the model's dimensions need 256 "
                       "(128 f16 values)");
  EXPECT_EQ(dev.current_allocated_size(), 0u);
}

}  // namespace
}  // namespace qbt::weights
