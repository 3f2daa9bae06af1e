/*
 * Debug output that runs after a pass has completed. probe_buffer scans a buffer of halves on the
 * CPU for NaNs and for its value range, and probe_work_buffers runs it over each work buffer. The
 * dump functions write the leading bytes of buffers to fixed files through write_dump_file.
 * buffer_bytes clamps each requested length to the buffer's length, so a short buffer gives a
 * shorter file rather than a read past its end.
 */
#include "inference/debug_dumps.hpp"
#include "platform/file_create.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <unistd.h>
#include <utility>

#include "inference/whisper_pipeline.hpp"
#include "platform/console.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/f16.hpp"
#include "weights/file_io.hpp"

namespace qbt::inference {

using error::EngineError;
using error::fail;
using error::Result;

namespace {

EngineError io_error(int err) { return EngineError::io(weights::system_error_text(err)); }

// The first `bytes` of a buffer (never more than it holds).
std::span<const std::byte> buffer_bytes(const gpu::Buffer& buffer, size_t bytes) {
  return {static_cast<const std::byte*>(buffer.contents()), std::min(bytes, buffer.length())};
}

}  // namespace

void probe_buffer(std::string_view label, const gpu::Buffer& buffer, size_t count, size_t width) {
  // count is in halves and is held to the number of halves the buffer holds.
  count = std::min(count, buffer.length() / 2);
  const auto* h = static_cast<const uint16_t*>(buffer.contents());
  size_t nans = 0, first = 0;
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < count; ++i) {
    // In an f16 value, an exponent of all ones with a non-zero mantissa is a NaN. Infinities,
    // 0x7C00 once the sign is masked off, fall through into min and max.
    if ((h[i] & 0x7FFFu) > 0x7C00u) {
      if (nans++ == 0) first = i;
      continue;
    }
    const float v = weights::f16_to_f32(h[i]);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (nans > 0) {
    // first is a flat index; frame = first / width and dim = first % width.
    platform::err("[inter] {}: nan={} first=(frame={},dim={})", label, nans, first / width, first % width);
  } else {
    platform::err("[inter] {}: ok min={:.3f} max={:.3f}", label, lo, hi);
  }
}

void probe_work_buffers(const WhisperPipeline& p, const weights::EncoderWeights& w) {
  // The attention buffers are probed over 1504 rows, which is 1500 padded to a multiple of 32; the
  // other buffers over 1500.
  const size_t d = p.d_model, frames = ENCODER_FRAMES, padded = 1504;
  probe_buffer("hidden_buf", w.hidden_buf, d * frames, d);
  probe_buffer("ln_buf", w.ln_buf, d * frames, d);
  probe_buffer("q_buf", w.q_buf, d * padded, d);
  probe_buffer("k_buf", w.k_buf, d * padded, d);
  probe_buffer("v_buf", w.v_buf, d * padded, d);
  probe_buffer("attn_out", w.attn_out, d * padded, d);
  probe_buffer("ffn_buf", w.ffn_buf, p.d_ff * frames, p.d_ff);
}

Result<void> write_dump_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  auto fd = platform::open_regular_for_writing(path, 0644);
  if (!fd) return fail(EngineError::io(fd.error()));
  if (!platform::write_all(fd->get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return fail(io_error(errno));
  // The close result is checked too, so an error reported only at close still fails the write.
  if (fd->close() != 0) return fail(io_error(errno));
  return {};
}

Result<void> dump_encoder_output(const WhisperPipeline& p, const weights::EncoderWeights& w) {
  // d_model × 1500 halves at 2 bytes each.
  return write_dump_file(ENCODER_FILE, buffer_bytes(w.encoder_out, p.d_model * ENCODER_FRAMES * 2));
}

Result<void> dump_debug_buffers(const WhisperPipeline& p, const weights::EncoderWeights& w) {
  const size_t d = p.d_model;
  const struct {
    const char* path;
    const gpu::Buffer& buffer;
    size_t bytes;
  } files[] = {
      {"/tmp/whisper_mel_gpu.bin", w.mel_buf, p.n_mels * MEL_FRAMES * 4},
      {"/tmp/whisper_l1_gpu.bin", w.l1_out, d * MEL_FRAMES * 2},
      {"/tmp/whisper_stem_gpu.bin", w.stem_out, d * ENCODER_FRAMES * 2},
      {"/tmp/whisper_encoder_gpu.bin", w.encoder_out, d * ENCODER_FRAMES * 2},
  };
  for (const auto& f : files) {
    // Stops at the first failure; files written before it are left in place.
    if (auto r = write_dump_file(f.path, buffer_bytes(f.buffer, f.bytes)); !r) return r;
  }
  platform::err_line("[quibbit] Wrote /tmp/whisper_mel_gpu.bin and /tmp/whisper_stem_gpu.bin");
  return {};
}

}  // namespace qbt::inference
