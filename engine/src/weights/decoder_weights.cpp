#include "weights/decoder_weights.hpp"

#include "weights/tensor_file.hpp"

#include <fmt/format.h>

namespace qbt::weights {

namespace {

// Products of manifest dimensions, which may be anything: formed wide so an
// absurd manifest yields a clean mismatch message, never a wrapped number.
using Wide = unsigned __int128;

std::string wide_text(Wide v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

bool has_decoder_tensors(const WhisperManifest& manifest) {
  for (const TensorMeta& t : manifest.tensors) {
    if (t.name.starts_with("decoder.")) return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<DecoderWeights>, std::string> load_decoder_weights(const WhisperManifest& manifest) {
  if (!has_decoder_tensors(manifest)) return std::optional<DecoderWeights>{};

  // The head width is d_model / n_heads; refuse before dividing and before
  // reading gigabytes that could never be used.
  if (manifest.n_heads == 0) {
    return std::unexpected(std::string("n_heads is 0 in Whisper manifest — cannot split d_model into heads"));
  }

  DecoderWeights w;
  w.d_model = manifest.d_model;
  w.n_heads = manifest.n_heads;
  w.d_ff = manifest.d_ff;
  w.vocab_size = manifest.vocab_size.value_or(DEFAULT_VOCAB_SIZE);
  const uint64_t blocks = manifest.n_decoder_layers.value_or(DEFAULT_N_DECODER_LAYERS);
  const uint64_t positions = manifest.max_target_positions.value_or(DEFAULT_MAX_TARGET_POSITIONS);

  std::string error;
  const auto read = [&](std::vector<uint16_t>& dst, const std::string& name) {
    if (!error.empty()) return;
    auto units = read_tensor_f16(manifest, name);
    if (!units) {
      error = std::move(units.error());
      return;
    }
    dst = std::move(*units);
  };

  read(w.token_embedding, "decoder.token_embedding");
  read(w.positional_embedding, "decoder.positional_embedding");
  // No reservation by the manifest's count: a wrong count then fails at the
  // first missing tensor instead of at an enormous allocation.
  for (uint64_t i = 0; i < blocks && error.empty(); ++i) {
    DecoderLayerWeights& l = w.layers.emplace_back();
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    read(l.sa_ln_w, p + "self_attn_ln.weight");
    read(l.sa_ln_b, p + "self_attn_ln.bias");
    read(l.sa_wq, p + "self_attn.query.weight");
    read(l.sa_bq, p + "self_attn.query.bias");
    read(l.sa_wk, p + "self_attn.key.weight");
    read(l.sa_wv, p + "self_attn.value.weight");
    read(l.sa_bv, p + "self_attn.value.bias");
    read(l.sa_wo, p + "self_attn.out.weight");
    read(l.sa_bo, p + "self_attn.out.bias");
    read(l.ca_ln_w, p + "cross_attn_ln.weight");
    read(l.ca_ln_b, p + "cross_attn_ln.bias");
    read(l.ca_wq, p + "cross_attn.query.weight");
    read(l.ca_bq, p + "cross_attn.query.bias");
    read(l.ca_wk, p + "cross_attn.key.weight");
    read(l.ca_wv, p + "cross_attn.value.weight");
    read(l.ca_bv, p + "cross_attn.value.bias");
    read(l.ca_wo, p + "cross_attn.out.weight");
    read(l.ca_bo, p + "cross_attn.out.bias");
    read(l.ffn_ln_w, p + "ffn_ln.weight");
    read(l.ffn_ln_b, p + "ffn_ln.bias");
    read(l.ffn_w1, p + "ffn.0.weight");
    read(l.ffn_b1, p + "ffn.0.bias");
    read(l.ffn_w2, p + "ffn.2.weight");
    read(l.ffn_b2, p + "ffn.2.bias");
  }
  read(w.ln_w, "decoder.ln.weight");
  read(w.ln_b, "decoder.ln.bias");
  if (!error.empty()) return std::unexpected(std::move(error));

  const Wide d = w.d_model;
  const Wide tok = Wide{w.vocab_size} * d;
  if (tok != w.token_embedding.size()) {
    return std::unexpected(fmt::format("token_embedding shape mismatch: expected {} (vocab_size={} * d_model={}), got {}",
                                       wide_text(tok), w.vocab_size, w.d_model, w.token_embedding.size()));
  }
  const Wide pos = Wide{positions} * d;
  if (pos != w.positional_embedding.size()) {
    return std::unexpected(fmt::format(
        "positional_embedding shape mismatch: expected {} (max_target_positions={} * d_model={}), got {}",
        wide_text(pos), positions, w.d_model, w.positional_embedding.size()));
  }
  if (!w.layers.empty()) {
    const DecoderLayerWeights& l0 = w.layers.front();
    if (d * d != l0.sa_wq.size()) {
      return std::unexpected(fmt::format("decoder layer 0 sa_wq shape mismatch: expected {} (d_model={} * d_model), got {}",
                                         wide_text(d * d), w.d_model, l0.sa_wq.size()));
    }
    const Wide ff = Wide{w.d_ff} * d;
    if (ff != l0.ffn_w1.size()) {
      return std::unexpected(fmt::format("decoder layer 0 ffn_w1 shape mismatch: expected {} (d_ff={} * d_model={}), got {}",
                                         wide_text(ff), w.d_ff, w.d_model, l0.ffn_w1.size()));
    }
  }
  w.d_k = w.d_model / w.n_heads;
  return std::optional<DecoderWeights>(std::move(w));
}

}  // namespace qbt::weights
