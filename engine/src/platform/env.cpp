/*
 * Reads environment switches, counting a variable as set only when its value is valid UTF-8. From
 * those switches and the decoders on hand, it decides whether transcription takes the GPU path.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace qbt::platform {

bool env_switch_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value);
}

bool use_gpu_path(bool has_gpu_decoder, bool has_cpu_decoder, bool honour_cpu_switch) {
  if (!has_gpu_decoder || !has_cpu_decoder) return false;
  return !(honour_cpu_switch && env_switch_set("QBT_CPU_DECODER"));
}

}  // namespace qbt::platform
