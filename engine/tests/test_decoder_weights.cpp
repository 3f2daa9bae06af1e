/*
 * Tests the store reader and the decoder loader against stores written by the fixture writer. Each
 * test writes a store under a temporary directory and loads its manifest. It then reads tensors or
 * loads decoder weights and compares them with the values the fixture generates from the same
 * spec. Decoder loading is checked both into host arrays and into one device buffer, and the two
 * must agree on success, absence and error text. Table-driven cases tie each manifest edit or file
 * damage to the first message the reader gives.
 */
#include "fixtures/model_store.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/f16.hpp"
#include "weights/manifest.hpp"
#include "weights/tensor_file.hpp"

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qbt::weights;
using qbt::fixtures::Damage;
using qbt::fixtures::StoreSpec;
using qbt::fixtures::TempDir;
using qbt::fixtures::write_model_store;

namespace {

// Writes the store described by spec under tmp and loads the manifest from the directory the
// writer returns; writer failures carry a "fixture: " prefix so they cannot be mistaken for reader
// messages.
std::expected<WhisperManifest, std::string> store_manifest(const TempDir& tmp, const StoreSpec& spec) {
  auto dir = write_model_store(tmp.path(), spec);
  if (!dir) return std::unexpected("fixture: " + dir.error());
  return load_manifest(*dir);
}

const qbt::gpu::Device& device() {
  // Built on the first call with two worker threads and shared by every later test in the process.
  static const qbt::gpu::Device d = *qbt::gpu::Device::create({.threads = 2});
  return d;
}

// The outcome of loading the decoder of a store: "weights", "none" or the
// error; loading into a device buffer must come to the same.
std::string decoder_outcome(const StoreSpec& spec) {
  TempDir tmp;
  auto m = store_manifest(tmp, spec);
  if (!m) return "manifest: " + m.error();
  auto w = load_decoder_weights(*m);
  // The device load returns the same success, absence or error shape as the host load, so both
  // reduce to one outcome string below.
  auto shared = load_decoder_weights(*m, device());
  // An error gives its text, a loaded value gives "weights", and an empty optional (a store
  // without a decoder) gives "none".
  const std::string outcome = !w ? w.error() : *w ? "weights" : "none";
  EXPECT_EQ(!shared ? shared.error() : *shared ? "weights" : "none", outcome);
  return outcome;
}

// Takes the spec by value, so the caller's copy is untouched; any edit the spec already had is
// replaced, not chained.
StoreSpec edited(StoreSpec spec, std::function<void(nlohmann::json&)> edit) {
  spec.edit_manifest = std::move(edit);
  return spec;
}

}  // namespace

// The whole store of tiny-like dimensions goes through every reader check.
TEST(ModelStore, TinyStoreLoadsBackWithEveryCheck) {
  TempDir tmp;
  const StoreSpec spec;  // whisper-tiny dimensions
  auto m = store_manifest(tmp, spec);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->model, "whisper-tiny");
  EXPECT_EQ(effective_n_mels(*m), 80u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "vocab.json"));

  const auto expected = qbt::fixtures::store_tensors(spec);
  ASSERT_EQ(m->tensors.size(), expected.size());
  // 7 encoder tensors outside blocks, 15 per encoder block over 4 blocks, 4 decoder tensors
  // outside blocks and 24 per decoder block over 4 blocks: 167 tensors.
  EXPECT_EQ(expected.size(), 7 + 4 * 15 + 4 + 4 * 24u);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(m->tensors[i].name, expected[i].name);
    ASSERT_EQ(m->tensors[i].shape, expected[i].shape);
    // The file name comes only from the tensor name, e.g. "encoder.conv1.weight" is stored as
    // "encoder_conv1_weight.bin".
    ASSERT_EQ(m->tensors[i].file, tensor_file_name(expected[i].name));
    auto units = read_tensor_f16(*m, expected[i].name);
    ASSERT_TRUE(units) << units.error();
    // Raw f16 units are compared bit for bit, so any reordering or conversion in the reader would
    // fail here.
    ASSERT_EQ(*units, qbt::fixtures::tensor_values(spec, expected[i])) << expected[i].name;
  }

  auto w = load_decoder_weights(*m);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->has_value());
  const DecoderWeights& d = **w;
  EXPECT_EQ(d.d_model, 384u);
  EXPECT_EQ(d.n_heads, 6u);
  // d_k is d_model / n_heads: 384 / 6 = 64.
  EXPECT_EQ(d.d_k, 64u);
  EXPECT_EQ(d.d_ff, 1536u);
  EXPECT_EQ(d.vocab_size, 51865u);
  // The token embedding holds vocab_size rows of d_model values; the positional embedding holds
  // 448 rows.
  EXPECT_EQ(d.token_embedding.size(), 51865u * 384);
  EXPECT_EQ(d.positional_embedding.size(), 448u * 384);
  ASSERT_EQ(d.layers.size(), 4u);
  EXPECT_EQ(d.layers[3].ffn_w2.size(), 384u * 1536);
  EXPECT_EQ(d.layers[3].ca_bo.size(), 384u);
  EXPECT_EQ(d.ln_b.size(), 384u);
}

TEST(ModelStore, WeightsHaveSensibleScale) {
  const StoreSpec spec = StoreSpec::small();
  for (const auto& t : qbt::fixtures::store_tensors(spec)) {
    // Only two tensors are sampled: a decoder feed-forward weight, expected around mean 0, and a
    // layer-norm weight, expected around mean 1.
    if (t.name != "decoder.blocks.0.ffn.0.weight" && t.name != "encoder.blocks.1.mlp_ln.weight") continue;
    const auto v = qbt::fixtures::tensor_values(spec, t);
    double sum = 0, sq = 0;
    for (uint16_t h : v) {
      const double x = f16_to_f32(h);
      sum += x;
      sq += x * x;
    }
    // Population standard deviation from the mean of squares minus the squared mean.
    const double mean = sum / v.size(), sd = std::sqrt(sq / v.size() - mean * mean);
    EXPECT_NEAR(mean, t.name.ends_with("ln.weight") ? 1.0 : 0.0, 0.005) << t.name;
    EXPECT_NEAR(sd, 0.02, 0.002) << t.name;
  }
}

TEST(DecoderWeights, LoadsTheStoredValuesInOrder) {
  TempDir tmp;
  const StoreSpec spec = StoreSpec::small();
  auto m = store_manifest(tmp, spec);
  ASSERT_TRUE(m) << m.error();
  auto w = load_decoder_weights(*m);
  // On failure the message is the error, or "none" when loading succeeded but produced no decoder.
  ASSERT_TRUE(w && *w) << (w ? "none" : w.error());
  // Looks the tensor up in the fixture's list; an unknown name yields an empty vector, which fails
  // the comparison unless the loaded array is also empty.
  const auto values = [&](const std::string& name) {
    for (const auto& t : qbt::fixtures::store_tensors(spec))
      if (t.name == name) return qbt::fixtures::tensor_values(spec, t);
    return std::vector<uint16_t>{};
  };
  const DecoderWeights& d = **w;
  // The small spec has two decoder blocks.
  ASSERT_EQ(d.layers.size(), 2u);
  EXPECT_EQ(d.token_embedding, values("decoder.token_embedding"));
  EXPECT_EQ(d.layers[1].sa_wk, values("decoder.blocks.1.self_attn.key.weight"));
  EXPECT_EQ(d.layers[1].ca_bv, values("decoder.blocks.1.cross_attn.value.bias"));
  EXPECT_EQ(d.layers[0].ffn_ln_w, values("decoder.blocks.0.ffn_ln.weight"));
  EXPECT_EQ(d.layers[0].ffn_b1, values("decoder.blocks.0.ffn.0.bias"));
  EXPECT_EQ(d.ln_w, values("decoder.ln.weight"));
  EXPECT_EQ(d.d_k, 64u);
}

TEST(DecoderWeights, DeviceLoadPutsEveryArrayInOneBufferInReadingOrder) {
  TempDir tmp;
  auto m = store_manifest(tmp, StoreSpec::small());
  ASSERT_TRUE(m) << m.error();
  auto host = load_decoder_weights(*m);
  auto shared = load_decoder_weights(*m, device());
  ASSERT_TRUE(host && *host && shared && *shared);
  // view_of lays the host arrays out with the same fields as the device view, so each pair below
  // compares one array in both forms.
  const DecoderWeightsView want = view_of(**host);
  const DecoderWeightsView& got = (*shared)->view;
  ASSERT_EQ(got.layers.size(), want.layers.size());
  std::vector<std::pair<F16Array, F16Array>> arrays = {{got.token_embedding, want.token_embedding},
                                                       {got.positional_embedding, want.positional_embedding}};
  for (size_t i = 0; i < got.layers.size(); ++i) {
    const auto &g = got.layers[i], &w = want.layers[i];
    for (auto [a, b] : {std::pair{g.sa_ln_w, w.sa_ln_w}, {g.sa_ln_b, w.sa_ln_b}, {g.sa_wq, w.sa_wq}, {g.sa_bq, w.sa_bq},
                        {g.sa_wk, w.sa_wk}, {g.sa_wv, w.sa_wv}, {g.sa_bv, w.sa_bv}, {g.sa_wo, w.sa_wo},
                        {g.sa_bo, w.sa_bo}, {g.ca_ln_w, w.ca_ln_w}, {g.ca_ln_b, w.ca_ln_b}, {g.ca_wq, w.ca_wq},
                        {g.ca_bq, w.ca_bq}, {g.ca_wk, w.ca_wk}, {g.ca_wv, w.ca_wv}, {g.ca_bv, w.ca_bv},
                        {g.ca_wo, w.ca_wo}, {g.ca_bo, w.ca_bo}, {g.ffn_ln_w, w.ffn_ln_w}, {g.ffn_ln_b, w.ffn_ln_b},
                        {g.ffn_w1, w.ffn_w1}, {g.ffn_b1, w.ffn_b1}, {g.ffn_w2, w.ffn_w2}, {g.ffn_b2, w.ffn_b2}})
      arrays.emplace_back(a, b);
  }
  arrays.emplace_back(got.ln_w, want.ln_w);
  arrays.emplace_back(got.ln_b, want.ln_b);
  // Two embeddings, 24 arrays for each of the two blocks, and the final norm's weight and bias: 52
  // arrays.
  EXPECT_EQ(arrays.size(), 2 + 24 * 2 + 2u);
  // A cursor walks the buffer. Each array must start exactly where the previous one ended, so the
  // buffer holds no padding and the arrays follow in reading order.
  const auto* at = static_cast<const uint16_t*>((*shared)->buffer.contents());
  for (size_t k = 0; k < arrays.size(); ++k) {
    const auto [a, b] = arrays[k];
    ASSERT_EQ(a.data(), at) << "array " << k;
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "array " << k;
    at += a.size();
  }
  // After the last array the cursor must sit exactly at the buffer's end, so nothing trails the
  // arrays.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(at),
            static_cast<const unsigned char*>((*shared)->buffer.contents()) + (*shared)->buffer.length());
  EXPECT_EQ(got.d_model, want.d_model);
  EXPECT_EQ(got.d_k, want.d_k);
  EXPECT_EQ(got.vocab_size, want.vocab_size);
}

TEST(DecoderWeights, Outcomes) {
  const StoreSpec small = StoreSpec::small();
  const auto only = [&](std::function<bool(const std::string&)> keep) {
    StoreSpec s = small;
    s.include = std::move(keep);
    return s;
  };
  const auto damaged = [&](std::map<std::string, Damage> damage) {
    StoreSpec s = small;
    s.damage = std::move(damage);
    return s;
  };
  // The key pointer and value are copied into the edit; the keys passed are string literals, so
  // the pointer outlives the spec.
  const auto set = [&](const char* key, nlohmann::json value) {
    return edited(small, [=](nlohmann::json& j) { j[key] = value; });
  };
  StoreSpec big_vocab = small;
  big_vocab.vocab_size = 51866;  // large-v3's real count, with a manifest that does not say so
  // With vocab_size erased the loader expects 51865 rows: 51865 * 128 = 6638720 against the stored
  // 51866 * 128 = 6638848.
  big_vocab.edit_manifest = [](nlohmann::json& j) { j.erase("vocab_size"); };
  StoreSpec no_decoder = small;
  no_decoder.decoder = false;
  // n_heads 0 would be refused for a store with a decoder, but a store without one returns "none"
  // before dimensions are checked.
  StoreSpec no_decoder_no_heads = no_decoder;
  no_decoder_no_heads.n_heads = 0;

  struct Case { const char* what; StoreSpec spec; std::string outcome; };
  // Worked sizes with d_model 128: 447 * 128 = 57216 against 448 * 128 = 57344. d_model 64 with
  // doubled vocab and positions keeps both embedding sizes, so the first block's query matrix
  // fails, 64 * 64 = 4096 against 128 * 128. d_ff 1024 gives 131072 against 512 * 128 = 65536.
  // 2^62 * 128 is printed in full without wrapping. With zero blocks the bogus d_ff 7 is never
  // checked. Without n_decoder_layers four blocks are read, so the two-block store lacks block 2.
  // The final norm comes after the blocks in reading order.
  const Case cases[] = {
      {"sound store", small, "weights"},
      {"encoder only, manifest still naming decoder dimensions", no_decoder, "none"},
      {"encoder only and n_heads 0: dimensions not looked at", no_decoder_no_heads, "none"},
      {"only decoder.ln.weight",
       only([](const std::string& n) { return n.starts_with("encoder.") || n == "decoder.ln.weight"; }),
       "Tensor 'decoder.token_embedding' not found in Whisper manifest"},
      {"vocab_size absent on a 51866-token store", big_vocab,
       "token_embedding shape mismatch: expected 6638720 (vocab_size=51865 * d_model=128), got 6638848"},
      {"fewer positions than stored", set("max_target_positions", 447),
       "positional_embedding shape mismatch: expected 57216 (max_target_positions=447 * d_model=128), got 57344"},
      {"d_model that still fits both embeddings",
       edited(small, [](nlohmann::json& j) { j["d_model"] = 64; j["vocab_size"] = 2 * 51865; j["max_target_positions"] = 896; }),
       "decoder layer 0 sa_wq shape mismatch: expected 4096 (d_model=64 * d_model), got 16384"},
      {"wrong d_ff", set("d_ff", 1024),
       "decoder layer 0 ffn_w1 shape mismatch: expected 131072 (d_ff=1024 * d_model=128), got 65536"},
      {"no blocks: block checks skipped", edited(small, [](nlohmann::json& j) { j["n_decoder_layers"] = 0; j["d_ff"] = 7; }),
       "weights"},
      {"n_heads 0", set("n_heads", 0), "n_heads is 0 in Whisper manifest — cannot split d_model into heads"},
      {"absent n_decoder_layers means 4 blocks", edited(small, [](nlohmann::json& j) { j.erase("n_decoder_layers"); }),
       "Tensor 'decoder.blocks.2.self_attn_ln.weight' not found in Whisper manifest"},
      {"absurd dimensions", set("vocab_size", 1ull << 62),
       "token_embedding shape mismatch: expected 590295810358705651712 (vocab_size=4611686018427387904 * d_model=128), got 6638720"},
      {"missing block tensor", damaged({{"decoder.blocks.1.cross_attn.key.weight", Damage::omit}}),
       "Tensor 'decoder.blocks.1.cross_attn.key.weight' not found in Whisper manifest"},
      {"bad dtype", damaged({{"decoder.ln.bias", Damage::bad_dtype}}),
       "Unknown dtype 'F16' for tensor 'decoder.ln.bias' in manifest"},
      {"first failure in read order wins",
       damaged({{"decoder.ln.weight", Damage::no_file}, {"decoder.blocks.0.ffn.2.bias", Damage::extra_byte}}),
       "Size mismatch for 'decoder.blocks.0.ffn.2.bias' ("},
  };
  // Only prefixes are matched because the last message goes on with a temporary path;
  // decoder_outcome also checks that the device load agrees on each case.
  for (const Case& c : cases) {
    EXPECT_THAT(decoder_outcome(c.spec), ::testing::StartsWith(c.outcome)) << c.what;
  }
}

TEST(DecoderWeights, MissingNDecoderLayersLoadsFourBlocksWhateverTheStoreHolds) {
  TempDir tmp;
  StoreSpec spec = StoreSpec::small();
  spec.n_decoder_layers = 6;
  // A null n_decoder_layers is treated like an absent one: four blocks load and the store's fifth
  // and sixth are ignored.
  spec.edit_manifest = [](nlohmann::json& j) { j["n_decoder_layers"] = nullptr; };
  auto m = store_manifest(tmp, spec);
  ASSERT_TRUE(m) << m.error();
  auto w = load_decoder_weights(*m);
  ASSERT_TRUE(w && *w) << (w ? "none" : w.error());
  EXPECT_EQ((*w)->layers.size(), 4u);
}

// Every kind of damage to a store gives the reader's message, never a crash.
TEST(ModelStore, BrokenStoresGiveTheirMessages) {
  struct Case { const char* tensor; Damage damage; std::string message; };
  // Expected sizes with d_model 128: mlp.0.bias is 512 f16 values, or 1024 bytes, and the
  // positional embedding is 1500 * 128 * 2 = 384000 bytes.
  const Case cases[] = {
      {"encoder.conv1.weight", Damage::no_file, "Failed to read \"{dir}/encoder_conv1_weight.bin\": No such file or directory"},
      {"encoder.blocks.1.mlp.0.bias", Damage::extra_byte,
       "Size mismatch for 'encoder.blocks.1.mlp.0.bias' (\"{dir}/encoder_blocks_1_mlp_0_bias.bin\"): expected 1024 bytes, got 1025"},
      {"encoder.positional_embedding", Damage::short_file,
       "Size mismatch for 'encoder.positional_embedding' (\"{dir}/encoder_positional_embedding.bin\"): expected 384000 bytes, got 383999"},
      {"encoder.ln_post.bias", Damage::bad_dtype, "Unknown dtype 'F16' for tensor 'encoder.ln_post.bias' in manifest"},
      {"encoder.blocks.0.attn.key.weight", Damage::omit, "Tensor 'encoder.blocks.0.attn.key.weight' not found in Whisper manifest"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    StoreSpec spec = StoreSpec::small();
    // No decoder and no vocabulary keep the store to the encoder tensors; only the damaged tensor
    // is read.
    spec.decoder = false;
    spec.vocab = qbt::fixtures::Vocab::none;
    spec.damage[c.tensor] = c.damage;
    auto m = store_manifest(tmp, spec);
    ASSERT_TRUE(m) << m.error();
    auto bytes = read_tensor(*m, c.tensor);
    ASSERT_FALSE(bytes) << c.tensor;
    std::string expected = c.message;
    // The messages quote the full file path, so the five-character "{dir}" placeholder becomes
    // this test's temporary directory.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, tmp.path().string());
    EXPECT_EQ(bytes.error(), expected);
  }
}

TEST(ModelStore, ManifestEditsKeepTheWriterForm) {
  TempDir tmp;
  StoreSpec spec = StoreSpec::small();
  spec.decoder = false;
  spec.vocab = qbt::fixtures::Vocab::synthetic;
  spec.edit_manifest = [](nlohmann::json& j) { j["d_k"] = 32; };
  ASSERT_TRUE(write_model_store(tmp.path(), spec));
  auto m = load_manifest(tmp.path());
  // Editing the manifest after writing lets a value the loader refuses reach the file; d_k 32 is
  // rejected when the manifest is loaded.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Expected d_k=64, got 32 — all Whisper variants use d_k=64");

  std::ifstream f(tmp / "manifest.json");
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The written manifest has sorted keys and two-space indentation, so d_ff comes before d_k, and
  // the text ends without a newline.
  EXPECT_TRUE(text.starts_with("{\n  \"d_ff\": 512,\n  \"d_k\": 32,\n"));
  EXPECT_NE(text.back(), '\n');

  std::ifstream v(tmp / "vocab.json");
  const auto vocab = nlohmann::json::parse(v);
  // The synthetic vocabulary has 257 entries, with the end-of-text token at 50257.
  EXPECT_EQ(vocab.size(), 257u);
  EXPECT_EQ(vocab["!"], 0);
  EXPECT_EQ(vocab["\xC4\xA0"], 220);  // the space byte's stand-in
  EXPECT_EQ(vocab["<|endoftext|>"], 50257);
}
