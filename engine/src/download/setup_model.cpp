#include "download/setup_model.hpp"

#include "decode/whisper_tokenizer.hpp"
#include "download/convert.hpp"
#include "download/file_writer.hpp"
#include "download/mapped_file.hpp"
#include "download/mel_filterbank.hpp"
#include "download/safetensors.hpp"
#include "platform/console.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/manifest.hpp"

#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qbt::download {

namespace {

constexpr std::array<ModelSpec, 5> kModels{{
    {"tiny", "openai/whisper-tiny", 384, 4, 6, 1536, 80, 51865},
    {"base", "openai/whisper-base", 512, 6, 8, 2048, 80, 51865},
    {"small", "openai/whisper-small", 768, 12, 12, 3072, 80, 51865},
    {"medium", "openai/whisper-medium", 1024, 24, 16, 4096, 80, 51865},
    {"large-v3", "openai/whisper-large-v3", 1280, 32, 20, 5120, 128, 51866},
}};

constexpr std::uint64_t kHeadWidth = 64;
constexpr std::uint64_t kMaxTargetPositions = 448;
constexpr std::uint64_t kAudioPositions = 1500;
// Tests install checkpoints far narrower than the published ones (a large-v3
// store is 3 GB): a multiple of 64 here replaces d_model, with d_ff at
// 4 x d_model and one head per 64 columns; the rest of the row stays.
constexpr const char* kTestWidthVariable = "QBT_TEST_SETUP_D_MODEL";
constexpr std::string_view kWorkingFile = "model.safetensors.tmp";

using Rule = std::pair<std::string_view, std::string_view>;

constexpr std::array<Rule, 12> kEncoderRules{{
    {"model.encoder.", "encoder."},
    {".layers.", ".blocks."},
    {".self_attn.q_proj.", ".attn.query."},
    {".self_attn.k_proj.", ".attn.key."},
    {".self_attn.v_proj.", ".attn.value."},
    {".self_attn.out_proj.", ".attn.out."},
    {".self_attn_layer_norm.", ".attn_ln."},
    {".final_layer_norm.", ".mlp_ln."},
    {".fc1.", ".mlp.0."},
    {".fc2.", ".mlp.2."},
    {"encoder.layer_norm.", "encoder.ln_post."},
    {"encoder.embed_positions.weight", "encoder.positional_embedding"},
}};

constexpr std::array<Rule, 18> kDecoderRules{{
    {"model.decoder.", "decoder."},
    {".layers.", ".blocks."},
    {".self_attn.q_proj.", ".self_attn.query."},
    {".self_attn.k_proj.", ".self_attn.key."},
    {".self_attn.v_proj.", ".self_attn.value."},
    {".self_attn.out_proj.", ".self_attn.out."},
    {".self_attn_layer_norm.", ".self_attn_ln."},
    {".encoder_attn.q_proj.", ".cross_attn.query."},
    {".encoder_attn.k_proj.", ".cross_attn.key."},
    {".encoder_attn.v_proj.", ".cross_attn.value."},
    {".encoder_attn.out_proj.", ".cross_attn.out."},
    {".encoder_attn_layer_norm.", ".cross_attn_ln."},
    {".final_layer_norm.", ".ffn_ln."},
    {".fc1.", ".ffn.0."},
    {".fc2.", ".ffn.2."},
    {"decoder.layer_norm.", "decoder.ln."},
    {"decoder.embed_tokens.weight", "decoder.token_embedding"},
    {"decoder.embed_positions.weight", "decoder.positional_embedding"},
}};

constexpr std::array<std::string_view, 15> kEncoderBlockTensors{
    "attn_ln.weight", "attn_ln.bias",  "attn.query.weight", "attn.query.bias", "attn.key.weight",
    "attn.value.weight", "attn.value.bias", "attn.out.weight", "attn.out.bias", "mlp_ln.weight",
    "mlp_ln.bias", "mlp.0.weight", "mlp.0.bias", "mlp.2.weight", "mlp.2.bias",
};

template <std::size_t N>
std::string apply_rules(std::string name, const std::array<Rule, N>& rules) {
  for (const auto& [from, to] : rules) {
    for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) {
      name.replace(at, from.size(), to);
    }
  }
  return name;
}

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

bool interrupted(const DownloadOptions& options) { return options.interrupted && options.interrupted(); }

ModelSpec with_test_width(ModelSpec model) {
  const char* text = std::getenv(kTestWidthVariable);
  if (text == nullptr) return model;
  char* end = nullptr;
  const unsigned long long width = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || width == 0 || width % kHeadWidth != 0 || width > (1u << 16)) return model;
  model.d_model = width;
  model.d_ff = 4 * width;
  model.n_heads = width / kHeadWidth;
  return model;
}

// The shape the store's tensor must have for `model`: the engine sizes its
// buffers from the manifest's dimensions, so any other shape makes a store
// that counts as installed but cannot load.
std::vector<std::uint64_t> expected_shape(std::string_view name, const ModelSpec& m) {
  const std::uint64_t d = m.d_model;
  const std::uint64_t ff = m.d_ff;
  if (name == "encoder.conv1.weight") return {d, m.n_mels, 3};
  if (name == "encoder.conv2.weight") return {d, d, 3};
  if (name == "encoder.positional_embedding") return {kAudioPositions, d};
  if (name == "decoder.token_embedding") return {m.vocab_size, d};
  if (name == "decoder.positional_embedding") return {kMaxTargetPositions, d};
  if (name.ends_with(".mlp.0.weight") || name.ends_with(".ffn.0.weight")) return {ff, d};
  if (name.ends_with(".mlp.0.bias") || name.ends_with(".ffn.0.bias")) return {ff};
  if (name.ends_with(".mlp.2.weight") || name.ends_with(".ffn.2.weight")) return {d, ff};
  if (name.ends_with(".weight") && (name.find("attn.") != std::string_view::npos)) return {d, d};
  return {d};  // biases and layer norms
}

// Every expected tensor the checkpoint has, checked before the first file
// of the store is written; missing ones are reported in writing order.
std::expected<void, std::string> check_shapes(const Safetensors& checkpoint,
                                              const std::map<std::string, std::string>& hub_names,
                                              const std::vector<std::string>& expected, std::string_view section,
                                              const ModelSpec& model) {
  for (const std::string& store_name : expected) {
    const auto found = hub_names.find(store_name);
    if (found == hub_names.end()) continue;
    const auto tensor = checkpoint.tensor(found->second);
    if (!tensor) return error(fmt::format("Failed to read tensor '{}': {}", found->second, tensor.error()));
    const auto want = expected_shape(store_name, model);
    if (tensor->shape != want) {
      return error(fmt::format("{} tensor '{}' has shape [{}], whisper-{} needs [{}]", section, store_name,
                               fmt::join(tensor->shape, ", "), model.name, fmt::join(want, ", ")));
    }
  }
  return {};
}

// One section (encoder or decoder) of the store: every expected tensor found,
// converted and written, its manifest entry appended.
std::expected<void, std::string> write_tensors(const Safetensors& checkpoint,
                                               const std::map<std::string, std::string>& hub_names,
                                               const std::vector<std::string>& expected, std::string_view section,
                                               const std::filesystem::path& dir, const DownloadOptions& options,
                                               std::vector<weights::TensorMeta>& entries,
                                               std::vector<std::filesystem::path>& made) {
  for (const std::string& store_name : expected) {
    if (interrupted(options)) return error(std::string(kInterrupted));
    const auto found = hub_names.find(store_name);
    if (found == hub_names.end()) {
      return error(fmt::format("{} tensor '{}' not found in safetensors", section, store_name));
    }
    const auto tensor = checkpoint.tensor(found->second);
    if (!tensor) return error(fmt::format("Failed to read tensor '{}': {}", found->second, tensor.error()));
    auto f16 = convert_tensor_to_f16(tensor->data, tensor->dtype);
    if (!f16) return std::unexpected(f16.error());
    std::string file = weights::tensor_file_name(store_name);
    made.push_back(dir / file);
    if (auto written = write_whole_file(dir / file, *f16); !written) {
      return error(fmt::format("Failed to write {}: {}", file, written.error()));
    }
    platform::err("  {}: [{}] f16 -> {} ({} bytes)", store_name, fmt::join(tensor->shape, ", "), file, f16->size());
    // The manifest's "bytes" is computed from shape and dtype, which the
    // reader has checked against the data: the same number as written here.
    entries.push_back(weights::TensorMeta{store_name, tensor->shape, "f16", std::move(file)});
  }
  return {};
}

}  // namespace

std::span<const ModelSpec> model_table() { return kModels; }

const ModelSpec* find_model(std::string_view name) {
  for (const ModelSpec& m : kModels) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<StoreName> rename_hub_tensor(std::string_view hub_name) {
  if (hub_name.starts_with("model.encoder.")) return StoreName{true, apply_rules(std::string(hub_name), kEncoderRules)};
  if (hub_name.starts_with("model.decoder.")) return StoreName{false, apply_rules(std::string(hub_name), kDecoderRules)};
  return std::nullopt;
}

std::vector<std::string> encoder_tensor_names(std::size_t n_layers) {
  std::vector<std::string> names{"encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight",
                                 "encoder.conv2.bias", "encoder.positional_embedding"};
  for (std::size_t i = 0; i < n_layers; ++i) {
    for (std::string_view t : kEncoderBlockTensors) names.push_back(fmt::format("encoder.blocks.{}.{}", i, t));
  }
  names.emplace_back("encoder.ln_post.weight");
  names.emplace_back("encoder.ln_post.bias");
  return names;
}

std::vector<std::string> decoder_tensor_names(std::size_t n_layers) {
  std::vector<std::string> names{"decoder.token_embedding", "decoder.positional_embedding"};
  for (std::size_t i = 0; i < n_layers; ++i) {
    for (std::string_view t : weights::kDecoderBlockTensors) names.push_back(fmt::format("decoder.blocks.{}.{}", i, t));
  }
  names.emplace_back("decoder.ln.weight");
  names.emplace_back("decoder.ln.bias");
  return names;
}

namespace {

// Everything from the download to the manifest; `made` collects each file of
// the store this run creates, before it is written.
std::expected<void, std::string> build_store(const ModelSpec& spec, const std::filesystem::path& dir,
                                             const DownloadOptions& options,
                                             std::vector<std::filesystem::path>& made) {
  const ModelSpec* model = &spec;
  const std::filesystem::path working = dir / kWorkingFile;
  // The working copy is as large as the checkpoint (3 GB for large-v3) and
  // of no use to the next run, which downloads afresh: it goes however this
  // ends. unlink, not remove: a directory of that name is not ours.
  struct RemoveWorkingFile {
    const std::filesystem::path& path;
    ~RemoveWorkingFile() { (void)::unlink(path.c_str()); }
  } remove_working{working};
  if (auto got = download_file(hub_file_url(model->repo, "model.safetensors"), working, options); !got) {
    return std::unexpected(got.error());
  }

  std::vector<weights::TensorMeta> entries;
  {
    platform::err_line("[quibbit] Parsing safetensors...");
    auto mapped = MappedFile::open(working);
    if (!mapped) return error(fmt::format("Failed to read safetensors: {}", mapped.error()));
    auto checkpoint = Safetensors::parse(mapped->bytes());
    if (!checkpoint) return error(fmt::format("Failed to parse safetensors: {}", checkpoint.error()));

    std::map<std::string, std::string> encoder_names;
    std::map<std::string, std::string> decoder_names;
    for (std::string& hub_name : checkpoint->names()) {
      if (auto renamed = rename_hub_tensor(hub_name)) {
        (renamed->encoder ? encoder_names : decoder_names)[renamed->name] = std::move(hub_name);
      }
    }
    platform::err("[quibbit] Found {} encoder, {} decoder tensors", encoder_names.size(), decoder_names.size());

    const auto layers = static_cast<std::size_t>(model->n_layers);
    const auto encoder_expected = encoder_tensor_names(layers);
    const auto decoder_expected = decoder_tensor_names(layers);
    if (auto c = check_shapes(*checkpoint, encoder_names, encoder_expected, "Encoder", *model); !c) return c;
    if (auto c = check_shapes(*checkpoint, decoder_names, decoder_expected, "Decoder", *model); !c) return c;
    if (auto w = write_tensors(*checkpoint, encoder_names, encoder_expected, "Encoder", dir, options, entries, made);
        !w) {
      return w;
    }
    if (auto w = write_tensors(*checkpoint, decoder_names, decoder_expected, "Decoder", dir, options, entries, made);
        !w) {
      return w;
    }
  }

  const std::filesystem::path vocab = dir / "vocab.json";
  made.push_back(vocab);
  if (auto got = download_file(hub_file_url(model->repo, "vocab.json"), vocab, options); !got) {
    return std::unexpected(got.error());
  }
  // The engine reads it with this same loader; one it refuses (the HTML page
  // of a proxy, say) leaves the model without a decoder, so it must not
  // count as installed.
  if (auto loaded = decode::load_vocab(vocab); !loaded) {
    return error(fmt::format("vocab.json {} ({})", decode::vocab_failure_kind(loaded.error()),
                             loaded.error().display()));
  }

  made.push_back(dir / "mel_fb_whisper.bin");
  if (auto written = write_mel_filterbank(dir / "mel_fb_whisper.bin", model->n_mels); !written) {
    return error(fmt::format("Failed to write mel_fb_whisper.bin: {}", written.error()));
  }

  weights::WhisperManifest manifest;
  manifest.model = fmt::format("whisper-{}", model->name);
  manifest.d_model = model->d_model;
  manifest.n_heads = model->n_heads;
  manifest.n_layers = model->n_layers;
  manifest.d_ff = model->d_ff;
  manifest.d_k = kHeadWidth;
  manifest.n_mels = model->n_mels;
  manifest.tensors = std::move(entries);
  manifest.vocab_size = model->vocab_size;
  manifest.n_decoder_layers = model->n_layers;
  manifest.max_target_positions = kMaxTargetPositions;
  const std::string text = weights::manifest_json_text(manifest);
  // The last point at which an interruption undoes the run: once the
  // manifest is in place, the store is installed.
  if (interrupted(options)) return error(std::string(kInterrupted));
  // The manifest marks the store complete, so it appears whole or not at all:
  // a cut-off one (a full disk) would count as installed.
  if (auto written = replace_file_atomically(dir / "manifest.json", text); !written) {
    return error(
        fmt::format("Failed to write manifest: {}: {}", (dir / "manifest.json").string(), written.error()));
  }

  platform::err("[quibbit] Wrote {} tensors to {}", manifest.tensors.size(), dir.string());
  return {};
}

}  // namespace

std::expected<void, std::string> setup_model(const std::string& name, const std::filesystem::path& dir,
                                             const DownloadOptions& options) {
  const ModelSpec* found = find_model(name);
  if (found == nullptr) return error(fmt::format("Unknown model: {}", name));
  const ModelSpec spec = with_test_width(*found);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error(fmt::format("Failed to create output dir: {}: {}", dir.string(), ec.message()));

  // A manifest standing here is one that did not load, or whose vocabulary
  // did not: while the store is rebuilt it must not count as installed.
  (void)::unlink((dir / "manifest.json").c_str());

  std::vector<std::filesystem::path> made;
  auto built = build_store(spec, dir, options, made);
  // An interrupted run takes back every file it made (a partly written
  // vocab.json among them); other failures leave them for the next run,
  // which replaces them.
  if (!built && built.error() == kInterrupted) {
    for (const auto& path : made) (void)::unlink(path.c_str());
  }
  return built;
}

}  // namespace qbt::download
