#include "weights/decoder_weights.hpp"

#include "weights/tensor_file.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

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


template <class Layer>
constexpr auto block_members() {
  return std::array{&Layer::sa_ln_w, &Layer::sa_ln_b, &Layer::sa_wq,    &Layer::sa_bq,    &Layer::sa_wk,
                    &Layer::sa_wv,   &Layer::sa_bv,   &Layer::sa_wo,    &Layer::sa_bo,    &Layer::ca_ln_w,
                    &Layer::ca_ln_b, &Layer::ca_wq,   &Layer::ca_bq,    &Layer::ca_wk,    &Layer::ca_wv,
                    &Layer::ca_bv,   &Layer::ca_wo,   &Layer::ca_bo,    &Layer::ffn_ln_w, &Layer::ffn_ln_b,
                    &Layer::ffn_w1,  &Layer::ffn_b1,  &Layer::ffn_w2,   &Layer::ffn_b2};
}

uint64_t block_count(const WhisperManifest& manifest) {
  return manifest.n_decoder_layers.value_or(DEFAULT_N_DECODER_LAYERS);
}

// Every tensor name in reading order, until `visit` returns false.
template <class Visit>
void for_each_name(uint64_t blocks, Visit&& visit) {
  if (!visit(std::string("decoder.token_embedding")) || !visit(std::string("decoder.positional_embedding"))) return;
  for (uint64_t i = 0; i < blocks; ++i) {
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    for (std::string_view name : kDecoderBlockTensors)
      if (!visit(p + std::string(name))) return;
  }
  if (visit(std::string("decoder.ln.weight"))) visit(std::string("decoder.ln.bias"));
}

// The loader for either form of the record: `read(array, name)` fills one
// array and returns the first failure's message.
template <class Weights, class Layer, class Read>
std::expected<std::optional<Weights>, std::string> load_with(const WhisperManifest& manifest, Read&& read) {
  if (!has_decoder_tensors(manifest)) return std::optional<Weights>{};

  // The head width is d_model / n_heads; refuse before dividing and before
  // reading gigabytes that could never be used.
  if (manifest.n_heads == 0) {
    return std::unexpected(std::string("n_heads is 0 in Whisper manifest — cannot split d_model into heads"));
  }

  Weights w;
  w.d_model = manifest.d_model;
  w.n_heads = manifest.n_heads;
  w.d_ff = manifest.d_ff;
  w.vocab_size = manifest.vocab_size.value_or(DEFAULT_VOCAB_SIZE);
  const uint64_t blocks = block_count(manifest);
  const uint64_t positions = manifest.max_target_positions.value_or(DEFAULT_MAX_TARGET_POSITIONS);

  std::string error;
  const auto one = [&](auto& dst, const std::string& name) {
    if (!error.empty()) return;
    if (auto failed = read(dst, name)) error = std::move(*failed);
  };

  one(w.token_embedding, "decoder.token_embedding");
  one(w.positional_embedding, "decoder.positional_embedding");
  // No reservation by the manifest's count: a wrong count then fails at the
  // first missing tensor instead of at an enormous allocation.
  constexpr auto members = block_members<Layer>();
  for (uint64_t i = 0; i < blocks && error.empty(); ++i) {
    Layer& l = w.layers.emplace_back();
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    for (size_t k = 0; k < members.size(); ++k) one(l.*members[k], p + std::string(kDecoderBlockTensors[k]));
  }
  one(w.ln_w, "decoder.ln.weight");
  one(w.ln_b, "decoder.ln.bias");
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
    const Layer& l0 = w.layers.front();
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
  return std::optional<Weights>(std::move(w));
}

// The bytes every decoder tensor takes, summed over the reading order; none
// when a tensor is missing, its size unknown, odd or beyond 64 bits (the
// host loader then reports what is wrong, in its own words).
std::optional<uint64_t> planned_bytes(const WhisperManifest& manifest) {
  std::unordered_map<std::string_view, const TensorMeta*> by_name;
  for (const TensorMeta& t : manifest.tensors) by_name.emplace(t.name, &t);  // the first entry wins
  uint64_t total = 0;
  bool ok = true;
  for_each_name(block_count(manifest), [&](const std::string& name) {
    const auto it = by_name.find(name);
    const std::optional<uint64_t> bytes = it == by_name.end() ? std::nullopt : tensor_byte_count(*it->second);
    ok = bytes && *bytes % 2 == 0 && !__builtin_add_overflow(total, *bytes, &total);
    return ok;
  });
  if (!ok) return std::nullopt;
  return total;
}

// Large pages where the system allows them: one fault per 2 MB instead of
// per 4 kB while the tensors are read in, and fewer TLB misses for the
// decoders that stream the weights at every token.
void advise_huge_pages(const gpu::Buffer& buffer) {
  if (buffer.length() < (uint64_t{2} << 20)) return;  // smaller than one large page
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buffer.contents());
  const uintptr_t first = (start + page - 1) / page * page;
  if (buffer.length() <= first - start) return;
  (void)madvise(reinterpret_cast<void*>(first), buffer.length() - (first - start), MADV_HUGEPAGE);
}

}  // namespace

DecoderWeightsView view_of(const DecoderWeights& w) {
  DecoderWeightsView v;
  v.token_embedding = w.token_embedding;
  v.positional_embedding = w.positional_embedding;
  constexpr auto from = block_members<DecoderLayerWeights>();
  constexpr auto to = block_members<DecoderLayerView>();
  v.layers.reserve(w.layers.size());
  for (const DecoderLayerWeights& l : w.layers) {
    DecoderLayerView& out = v.layers.emplace_back();
    for (size_t k = 0; k < from.size(); ++k) out.*to[k] = l.*from[k];
  }
  v.ln_w = w.ln_w;
  v.ln_b = w.ln_b;
  v.d_model = w.d_model;
  v.n_heads = w.n_heads;
  v.d_k = w.d_k;
  v.d_ff = w.d_ff;
  v.vocab_size = w.vocab_size;
  return v;
}

SharedDecoderWeights share_decoder_weights(DecoderWeights weights) {
  auto owner = std::make_shared<const DecoderWeights>(std::move(weights));
  return SharedDecoderWeights{view_of(*owner), owner, {}};
}

std::expected<std::optional<DecoderWeights>, std::string> load_decoder_weights(const WhisperManifest& manifest) {
  return load_with<DecoderWeights, DecoderLayerWeights>(
      manifest, [&](std::vector<uint16_t>& dst, const std::string& name) -> std::optional<std::string> {
        auto units = read_tensor_f16(manifest, name);
        if (!units) return std::move(units.error());
        dst = std::move(*units);
        return std::nullopt;
      });
}

std::expected<std::optional<SharedDecoderWeights>, std::string> load_decoder_weights(const WhisperManifest& manifest,
                                                                                     const gpu::Device& device) {
  const auto host = [&]() -> std::expected<std::optional<SharedDecoderWeights>, std::string> {
    auto loaded = load_decoder_weights(manifest);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!loaded->has_value()) return std::optional<SharedDecoderWeights>{};
    return std::optional<SharedDecoderWeights>(share_decoder_weights(std::move(**loaded)));
  };
  if (!has_decoder_tensors(manifest)) return std::optional<SharedDecoderWeights>{};
  const std::optional<uint64_t> total = planned_bytes(manifest);
  if (!total) return host();
  // Committed page by page as the tensors land in it.
  std::optional<gpu::Buffer> buffer = device.new_buffer(*total);
  if (!buffer) return host();
  advise_huge_pages(*buffer);

  auto* base = static_cast<unsigned char*>(buffer->contents());
  uint64_t at = 0;
  auto loaded = load_with<DecoderWeightsView, DecoderLayerView>(
      manifest, [&](F16Array& dst, const std::string& name) -> std::optional<std::string> {
        // Read straight into the buffer: no heap copy to zero, fill and copy
        // again. The checks and their texts are read_tensor_f16's.
        auto tensor = open_tensor(manifest, name);
        if (!tensor) return std::move(tensor.error());
        const uint64_t bytes = tensor->size();
        if (bytes % 2 != 0) return fmt::format("Tensor '{}' has odd byte count {} — not valid f16", name, bytes);
        // The file was checked against the same manifest entry the plan
        // sized, so it fits; a tensor listed twice cannot shift it.
        if (bytes > *total - at) return fmt::format("Tensor '{}' does not match its manifest entry", name);
        if (bytes) {
          if (auto read = read_tensor_into(*tensor, base + at); !read) return std::move(read.error());
        }
        auto* units = reinterpret_cast<uint16_t*>(base + at);
        if constexpr (std::endian::native == std::endian::big) {
          for (uint64_t k = 0; k < bytes / 2; ++k) units[k] = static_cast<uint16_t>((units[k] >> 8) | (units[k] << 8));
        }
        dst = F16Array(units, bytes / 2);
        at += bytes;
        return std::nullopt;
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->has_value()) return std::optional<SharedDecoderWeights>{};
  auto owner = std::make_shared<const gpu::Buffer>(*buffer);
  return std::optional<SharedDecoderWeights>(SharedDecoderWeights{std::move(**loaded), std::move(owner), *buffer});
}

}  // namespace qbt::weights
