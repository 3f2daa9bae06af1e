// The normal encode pass: samples in, mel, stem, layers and final norm in
// one command buffer, one wait, then the debug switches.
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "inference/bench_pass.hpp"
#include "inference/debug_dumps.hpp"
#include "inference/kernel_params.hpp"
#include "inference/whisper_pipeline.hpp"
#include "platform/env.hpp"
#include "weights/encoder_upload.hpp"

namespace qbt::inference {

using error::EngineError;
using error::fail;

namespace {

// Threadgroup width for the mel and stem kernels.
constexpr uint32_t THREADS = 256;

uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

Result<void> encode_mel(const WhisperPipeline& p, gpu::CommandBuffer& cb, const weights::EncoderWeights& w) {
  // No pre-emphasis and no dither: the model was trained on plain log-mel.
  const MelParams mel{.n_samples = PASS_SAMPLES,
                      .n_frames = MEL_FRAMES,
                      .n_mels = u32(p.n_mels),
                      .n_fft = 400,
                      .hop_length = 160,
                      .window_size = 400,
                      .dither = 0.0f,
                      .preemph_coeff = 0.0f};
  // The frame pass runs one threadgroup per mel frame, with a hop of 160 samples between frames.
  auto enc = cb.compute_command_encoder();
  enc.set_pipeline(p.mel_compute);
  enc.set_buffer(w.audio_buf, 0, 0);
  enc.set_buffer(p.mel_fb, 0, 1);
  enc.set_buffer(w.mel_buf, 0, 2);
  enc.set_bytes(&mel, sizeof mel, 3);
  enc.dispatch_threadgroups({MEL_FRAMES, 1, 1}, {THREADS, 1, 1});
  enc.end_encoding();

  const MelNormParams norm{.n_frames = MEL_FRAMES, .n_mels = u32(p.n_mels)};
  // The normalization is encoded after the frame pass's encoder has ended, as one threadgroup with
  // a thread per mel band covering all frames.
  auto enc2 = cb.compute_command_encoder();
  enc2.set_pipeline(p.mel_normalize);
  enc2.set_buffer(w.mel_buf, 0, 0);
  enc2.set_bytes(&norm, sizeof norm, 1);
  enc2.dispatch_threadgroups({1, 1, 1}, {u32(p.n_mels), 1, 1});
  enc2.end_encoding();
  return {};
}

Result<void> encode_conv_stem(const WhisperPipeline& p, gpu::CommandBuffer& cb, const weights::EncoderWeights& w,
                              uint32_t t) {
  // The first layer runs over 2t mel frames and the second emits t encoder frames. With a
  // 160-sample hop, that is 320 samples per encoder frame, the figure bench_frame_count divides
  // by.
  const WhisperStemParams params{.d_model = u32(p.d_model), .n_mels = u32(p.n_mels), .t_mel = 2 * t, .t_enc = t};
  auto l1 = cb.compute_command_encoder();
  l1.set_pipeline(p.whisper_conv_stem_l1);
  l1.set_buffer(w.mel_buf, 0, 0);
  l1.set_buffer(w.conv1_w, 0, 1);
  l1.set_buffer(w.conv1_b, 0, 2);
  l1.set_buffer(w.l1_out, 0, 3);
  l1.set_bytes(&params, sizeof params, 4);
  l1.dispatch_threadgroups({2 * t, 1, 1}, {THREADS, 1, 1});
  l1.end_encoding();

  auto l2 = cb.compute_command_encoder();
  l2.set_pipeline(p.whisper_conv_stem_l2);
  l2.set_buffer(w.l1_out, 0, 0);
  l2.set_buffer(w.conv2_w, 0, 1);
  l2.set_buffer(w.conv2_b, 0, 2);
  l2.set_buffer(w.stem_out, 0, 3);
  l2.set_bytes(&params, sizeof params, 4);
  l2.dispatch_threadgroups({t, 1, 1}, {THREADS, 1, 1});
  l2.end_encoding();
  return {};
}

Result<EncodeTiming> encode_audio(const WhisperPipeline& p, const weights::EncoderWeights& w,
                                  std::span<const float> samples, bool bench) {
  // The check happens before anything is written: the buffer must hold a whole pass of floats.
  if (w.audio_buf.length() < PASS_SAMPLES * sizeof(float)) {
    return fail(EngineError::inference(fmt::format("audio_buf holds {} bytes, the pass needs {}",
                                                   w.audio_buf.length(), PASS_SAMPLES * sizeof(float))));
  }
  // Longer input is cut at 30 s, shorter input padded with silence.
  std::vector<float> scratch(PASS_SAMPLES, 0.0f);
  // Longer input is cut to PASS_SAMPLES, and the zero-filled rest of scratch pads shorter input.
  std::copy_n(samples.begin(), std::min<size_t>(samples.size(), PASS_SAMPLES), scratch.begin());
  std::memcpy(w.audio_buf.contents(), scratch.data(), PASS_SAMPLES * sizeof(float));

  // The bench pass gets the unclipped sample count to size its frame count.
  if (bench) return encode_audio_bench(p, w, samples.size());

  gpu::CommandQueue queue = p.queue;  // a handle on the pipeline's one queue
  auto cb = queue.command_buffer();
  if (auto r = encode_mel(p, cb, w); !r) return fail(std::move(r.error()));
  // The normal pass always encodes all 1500 frames, whatever the input's length.
  if (auto r = encode_conv_stem(p, cb, w, ENCODER_FRAMES); !r) return fail(std::move(r.error()));
  if (auto r = encode_encoder_layers(p, cb, w, ENCODER_FRAMES); !r) return fail(std::move(r.error()));
  cb.commit();
  cb.wait_until_completed();
  if (auto error = cb.error()) return fail(EngineError::inference(fmt::format("GPU error: {}", *error)));
  // This time covers the whole buffer, including mel and stem, which is why those two are reported
  // as 0.
  const double encoder_ms = (cb.gpu_end_time() - cb.gpu_start_time()) * 1000.0;

  // These switches are checked only after the wait, so the buffers they read hold finished
  // results.
  if (platform::env_switch_set("QBT_DEBUG_LAYERS")) probe_work_buffers(p, w);
  bool encoder_file_written = false;
  if (platform::env_switch_set("QBT_LEGACY_IPC")) {
    if (auto r = dump_encoder_output(p, w); !r) return fail(std::move(r.error()));
    encoder_file_written = true;
  }
  if (platform::env_switch_set("QBT_DUMP_MEL")) {
    if (auto r = dump_debug_buffers(p, w); !r) return fail(std::move(r.error()));
  }
  return EncodeTiming{.encoder_ms = encoder_ms, .conv_stem_ms = 0.0, .mel_ms = 0.0, .decode_ms = 0.0,
                      .t_enc = ENCODER_FRAMES, .encoder_file_written = encoder_file_written};
}

}  // namespace qbt::inference
