#pragma once
// What the GPU decoder's source files share: running a command buffer, the
// form its failures are reported in, and the cross-attention projection
// that starts every decode.
#include <cstdint>
#include <string>

#include "decode/gpu_decoder.hpp"

namespace qbt::decode {

// The error names every file of the decoder uses, from one place.
using error::EngineError;
using error::fail;
using error::Result;

namespace detail {

inline uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

// The command buffer's failure in a debug form: code, description, domain
// and user information.
std::string debug_error(const gpu::CommandBuffer& cb);

// Commits, waits, and tells whether the command buffer completed.
bool run(gpu::CommandBuffer& cb);

// The cross-attention keys and values of every layer, by the first variant
// the decoder has.
Result<void> project_cross_kv(GpuDecoder& d, const gpu::Buffer& encoder_out);

}  // namespace detail

}  // namespace qbt::decode
