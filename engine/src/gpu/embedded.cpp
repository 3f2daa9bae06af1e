/*
 * Finds a library's bytes by exact name in the registry's table, as a span from begin to end; the
 * first match wins, and an unknown name gives none.
 */
#include "gpu/embedded.hpp"

namespace qbt::gpu {

std::optional<std::span<const std::byte>> embedded_library(std::string_view name, EmbeddedRegistry registry) {
  size_t count = 0;
  const qbt_embedded_blob* blobs = registry(&count);
  for (size_t i = 0; i < count; ++i) {
    if (name == blobs[i].name) {
      auto* begin = reinterpret_cast<const std::byte*>(blobs[i].begin);
      return std::span<const std::byte>(begin, static_cast<size_t>(blobs[i].end - blobs[i].begin));
    }
  }
  return std::nullopt;
}

}  // namespace qbt::gpu
