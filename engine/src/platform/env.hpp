#pragma once
// Environment switches (QBT_CPU_DECODER, QBT_DEBUG_LAYERS, QBT_DUMP_MEL,
// QBT_LEGACY_IPC) and the decoder choice that one of them steers.

namespace qbt::platform {

// True when the variable is present with a valid UTF-8 value, the empty value
// included. A value that is not valid UTF-8 counts as not set.
bool env_switch_set(const char* name);

// Whether a transcription takes the GPU path (GPU decoder, CPU decoder as its
// fallback) rather than the CPU path. The GPU path needs both decoders. Only
// the daemon loop and the `file` command honour QBT_CPU_DECODER; `serve` and
// `bench` pass honour_cpu_switch = false.
bool use_gpu_path(bool has_gpu_decoder, bool has_cpu_decoder, bool honour_cpu_switch);

}  // namespace qbt::platform
