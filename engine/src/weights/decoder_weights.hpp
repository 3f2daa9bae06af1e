#pragma once
// The token decoder's weights, as the tensor files hold them: half-precision
// bit patterns, matrices [out, in] row-major. Loaded once and read by both
// decoders from the same memory: the engine loads them straight into one
// device buffer, which the GPU decoder binds as its packed weights and the
// CPU decoder reads through views.
#include "gpu/device.hpp"
#include "weights/manifest.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbt::weights {

// The tensors of one decoder block after "decoder.blocks.{i}.", in reading
// order: the order of the members of both forms of the record, and of the
// store that setup writes.
inline constexpr std::array<std::string_view, 24> kDecoderBlockTensors{
    "self_attn_ln.weight",   "self_attn_ln.bias",      "self_attn.query.weight", "self_attn.query.bias",
    "self_attn.key.weight",  "self_attn.value.weight", "self_attn.value.bias",   "self_attn.out.weight",
    "self_attn.out.bias",    "cross_attn_ln.weight",   "cross_attn_ln.bias",     "cross_attn.query.weight",
    "cross_attn.query.bias", "cross_attn.key.weight",  "cross_attn.value.weight", "cross_attn.value.bias",
    "cross_attn.out.weight", "cross_attn.out.bias",    "ffn_ln.weight",          "ffn_ln.bias",
    "ffn.0.weight",          "ffn.0.bias",             "ffn.2.weight",           "ffn.2.bias",
};

struct DecoderLayerWeights {
  std::vector<uint16_t> sa_ln_w, sa_ln_b;
  std::vector<uint16_t> sa_wq, sa_bq, sa_wk, sa_wv, sa_bv, sa_wo, sa_bo;  // no key bias
  std::vector<uint16_t> ca_ln_w, ca_ln_b;
  std::vector<uint16_t> ca_wq, ca_bq, ca_wk, ca_wv, ca_bv, ca_wo, ca_bo;  // no key bias
  std::vector<uint16_t> ffn_ln_w, ffn_ln_b;
  std::vector<uint16_t> ffn_w1, ffn_b1;  // [d_ff, d_model], [d_ff]
  std::vector<uint16_t> ffn_w2, ffn_b2;  // [d_model, d_ff], [d_model]
};

struct DecoderWeights {
  std::vector<uint16_t> token_embedding;       // [vocab_size, d_model]
  std::vector<uint16_t> positional_embedding;  // [positions, d_model]
  std::vector<DecoderLayerWeights> layers;     // block 0 first
  std::vector<uint16_t> ln_w, ln_b;
  uint64_t d_model = 0;
  uint64_t n_heads = 0;
  uint64_t d_k = 0;  // d_model / n_heads; the manifest's d_k is not used
  uint64_t d_ff = 0;
  uint64_t vocab_size = 0;
};

// The same arrays as views into memory owned elsewhere.
using F16Array = std::span<const uint16_t>;

struct DecoderLayerView {
  F16Array sa_ln_w, sa_ln_b;
  F16Array sa_wq, sa_bq, sa_wk, sa_wv, sa_bv, sa_wo, sa_bo;
  F16Array ca_ln_w, ca_ln_b;
  F16Array ca_wq, ca_bq, ca_wk, ca_wv, ca_bv, ca_wo, ca_bo;
  F16Array ffn_ln_w, ffn_ln_b;
  F16Array ffn_w1, ffn_b1;
  F16Array ffn_w2, ffn_b2;
};

struct DecoderWeightsView {
  F16Array token_embedding;
  F16Array positional_embedding;
  std::vector<DecoderLayerView> layers;
  F16Array ln_w, ln_b;
  uint64_t d_model = 0;
  uint64_t n_heads = 0;
  uint64_t d_k = 0;
  uint64_t d_ff = 0;
  uint64_t vocab_size = 0;
};

DecoderWeightsView view_of(const DecoderWeights& weights);

// Decoder weights that several readers share: the views, and whatever keeps
// the memory they point into alive. When `buffer` is set, every array lies in
// it back to back in reading order (the embeddings, each block's 24 arrays,
// the final norm) from offset 0 on: for a store of the usual shapes that is
// the GPU decoder's packed layout, so it binds the buffer as it is.
struct SharedDecoderWeights {
  DecoderWeightsView view;
  std::shared_ptr<const void> owner;
  gpu::Buffer buffer;
};

// Takes the host arrays over (no buffer).
SharedDecoderWeights share_decoder_weights(DecoderWeights weights);

// Three outcomes: the weights; none, when the store has no tensor whose name
// begins with "decoder." (an encoder-only store, which is valid); or the
// message of the first failure, after which nothing stays allocated.
std::expected<std::optional<DecoderWeights>, std::string> load_decoder_weights(const WhisperManifest& manifest);

// The same outcomes, messages and checks, with every tensor read into one
// buffer of `device` (each file's bytes pass through one transient array of
// that tensor only). When the manifest does not say how long every tensor is,
// or the buffer cannot be made, the arrays are host memory instead.
std::expected<std::optional<SharedDecoderWeights>, std::string> load_decoder_weights(
    const WhisperManifest& manifest, const gpu::Device& device);

}  // namespace qbt::weights
