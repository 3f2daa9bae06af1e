#pragma once
// Turning a published Whisper checkpoint on the model hub into the engine's
// model store: download, rename, convert to f16, one file per tensor, the
// vocabulary, Whisper's mel filterbank and, last, the manifest that marks the
// store complete.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_file.hpp"

namespace qbt::download {

struct ModelSpec {
  std::string_view name;  // matched exactly, lower case
  std::string_view repo;
  std::uint64_t d_model;
  std::uint64_t n_layers;  // encoder and decoder alike
  std::uint64_t n_heads;
  std::uint64_t d_ff;
  std::uint64_t n_mels;
  std::uint64_t vocab_size;
};

std::span<const ModelSpec> model_table();
const ModelSpec* find_model(std::string_view name);

struct StoreName {
  bool encoder;  // else a decoder tensor
  std::string name;
};

// The store's name for a hub tensor; none for tensors outside
// "model.encoder." and "model.decoder." (proj_out.weight among them).
std::optional<StoreName> rename_hub_tensor(std::string_view hub_name);

// The tensors the store holds, in the order they are written and listed.
std::vector<std::string> encoder_tensor_names(std::size_t n_layers);
std::vector<std::string> decoder_tensor_names(std::size_t n_layers);

// Builds the store for `name` in `dir`, first removing a "manifest.json"
// that stands there. Writes its lines to standard error and returns the
// failure's text. A failure removes the working copy of the checkpoint but no
// file of the store, which without "manifest.json" counts as not installed;
// an interruption (options.interrupted, asked during both downloads, before
// each tensor file and before the manifest) fails with kInterrupted and also
// removes every file this run made. Every tensor's shape is checked against
// the model's dimensions before the first tensor file is written, and
// vocab.json is read by the engine's own loader before the manifest is.
// Tests narrow those dimensions with QBT_TEST_SETUP_D_MODEL (setup_model.cpp).
std::expected<void, std::string> setup_model(const std::string& name, const std::filesystem::path& dir,
                                             const DownloadOptions& options = {});

}  // namespace qbt::download
