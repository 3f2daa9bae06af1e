#pragma once
// Kernel libraries embedded in the program by the build (engine/shaders):
// each is the bytes of a shared object, found by its library name.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

extern "C" {
struct qbt_embedded_blob {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};
// The engine's libraries: "mel_preprocess", "whisper_encoder", ...
const qbt_embedded_blob* qbt_engine_kernel_blobs(size_t* count);
}

namespace qbt::gpu {

using EmbeddedRegistry = const qbt_embedded_blob* (*)(size_t*);

// The bytes of the embedded library `name`, or none. They live for the whole
// run of the program.
std::optional<std::span<const std::byte>> embedded_library(std::string_view name,
                                                           EmbeddedRegistry registry = qbt_engine_kernel_blobs);

}  // namespace qbt::gpu
