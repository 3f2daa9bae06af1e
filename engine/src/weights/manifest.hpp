#pragma once
// The model store's header, "manifest.json": the model's name, its
// dimensions and every tensor file of the store. Read once per command and
// handed by reference to everything that reads tensors.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbt::weights {

// Defaults of the optional dimensions, applied by the decoder loader.
inline constexpr uint64_t DEFAULT_VOCAB_SIZE = 51865;
inline constexpr uint64_t DEFAULT_N_DECODER_LAYERS = 4;
inline constexpr uint64_t DEFAULT_MAX_TARGET_POSITIONS = 448;

struct TensorMeta {
  std::string name;
  std::vector<uint64_t> shape;  // outermost first; empty for a single element
  std::string dtype;            // "f16" or "f32" in a sound store
  std::string file;             // relative to the model directory
};

struct WhisperManifest {
  std::string model;
  uint64_t d_model = 0;
  uint64_t n_heads = 0;
  uint64_t n_layers = 0;
  uint64_t d_ff = 0;
  uint64_t d_k = 0;
  std::optional<uint64_t> n_mels;
  std::vector<TensorMeta> tensors;
  std::optional<uint64_t> vocab_size;
  std::optional<uint64_t> n_decoder_layers;
  std::optional<uint64_t> max_target_positions;
  std::filesystem::path dir;  // where the manifest was read from; tensor files are joined onto it
};

// Reads and checks <dir>/manifest.json. Only d_k is checked against the
// model; tensor files are not opened. The error is the message text.
std::expected<WhisperManifest, std::string> load_manifest(const std::filesystem::path& dir);

// The mel-band count the encoder's input has: the manifest's n_mels, or 128
// for a large v3 model and 80 for every other. Every consumer sizes its mel
// data by this one function, so the filterbank and conv1 always agree.
uint64_t effective_n_mels(const WhisperManifest& manifest);
uint64_t effective_n_mels(std::string_view model, std::optional<uint64_t> n_mels);

// Bytes of one element of a dtype: 2 for "f16", 4 for "f32", none otherwise
// (names are matched exactly, lower case).
std::optional<uint64_t> dtype_size(std::string_view dtype);

// Elements of a shape (1 for an empty one); none when the product does not
// fit in 64 bits.
std::optional<uint64_t> element_count(const std::vector<uint64_t>& shape);

// The length a tensor's file must have; none for an unknown dtype or a size
// beyond 64 bits.
std::optional<uint64_t> tensor_byte_count(const TensorMeta& tensor);

// The file name the store gives a tensor: every '.' and '/' becomes '_',
// then ".bin" ("encoder.conv1.weight" -> "encoder_conv1_weight.bin").
std::string tensor_file_name(std::string_view tensor_name);

// The manifest in the form the setup command writes: every key (absent
// optional dimensions as null), keys in ascending order, two-space
// indentation, no final newline; each tensor entry with "bytes", its file's
// length. `dir` is not written.
std::string manifest_json_text(const WhisperManifest& manifest);

}  // namespace qbt::weights
