#pragma once
// The token decoder's weights in host memory, as the tensor files hold them:
// half-precision bit patterns, matrices [out, in] row-major. Loaded once and
// shared by the GPU decoder (which packs them into one buffer) and the CPU
// decoder (which computes with them directly).
#include "weights/manifest.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qbt::weights {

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

// Three outcomes: the weights; none, when the store has no tensor whose name
// begins with "decoder." (an encoder-only store, which is valid); or the
// message of the first failure, after which nothing stays allocated.
std::expected<std::optional<DecoderWeights>, std::string> load_decoder_weights(const WhisperManifest& manifest);

}  // namespace qbt::weights
