#pragma once
// The encode pass as the benchmark runs it: only the frames the audio needs,
// the mel, stem and layer stages timed apart, each per-frame kernel of layer
// 0 timed alone, and fixed comparisons of alternative kernels, all reported
// on standard error.
#include <cstddef>
#include <cstdint>

#include "error/engine_error.hpp"
#include "inference/whisper_pipeline.hpp"

namespace qbt::inference {

// Encoder frames for `sample_count` samples: 320 samples a frame plus a
// margin of 15, from 16 to 1500.
uint32_t bench_frame_count(size_t sample_count);

// The benchmark's pass over the samples already in `audio_buf`.
Result<EncodeTiming> encode_audio_bench(const WhisperPipeline& pipeline, const weights::EncoderWeights& weights,
                                        size_t sample_count);

}  // namespace qbt::inference
