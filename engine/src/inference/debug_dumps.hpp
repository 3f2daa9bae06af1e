#pragma once
// What the debug switches of the encode pass do after the command buffer has
// completed: statistics of the work buffers (QBT_DEBUG_LAYERS), the encoder
// output for the external decoder (QBT_LEGACY_IPC) and the intermediate
// buffers as files (QBT_DUMP_MEL). The files live in /tmp, which every user
// can write to, so they are never written through a symbolic link.
#include <filesystem>
#include <span>
#include <string_view>

#include "error/engine_error.hpp"
#include "gpu/buffer.hpp"

namespace qbt::weights {
struct EncoderWeights;
}

namespace qbt::inference {

struct WhisperPipeline;

inline constexpr std::string_view ENCODER_FILE = "/tmp/whisper_enc.bin";

// "[inter] {label}: ok min=.. max=.." or, with NaNs, where the first one is.
void probe_buffer(std::string_view label, const gpu::Buffer& buffer, size_t count, size_t width);
void probe_work_buffers(const WhisperPipeline& pipeline, const weights::EncoderWeights& weights);

// Creates or truncates `path` and writes `bytes`; a symbolic link at the path
// is refused, and so is anything but a regular file ("not a regular file"),
// without waiting on a FIFO. Failures are kind Io with the system's text.
error::Result<void> write_dump_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

error::Result<void> dump_encoder_output(const WhisperPipeline& pipeline, const weights::EncoderWeights& weights);
error::Result<void> dump_debug_buffers(const WhisperPipeline& pipeline, const weights::EncoderWeights& weights);

}  // namespace qbt::inference
