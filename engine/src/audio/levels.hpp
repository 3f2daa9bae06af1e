#pragma once
// How loud a stretch of 16 kHz samples is, and where a long recording is
// cut into windows the encoder can take whole.
#include <cstddef>
#include <span>

namespace qbt::audio {

// Below this root mean square a recording holds no speech worth decoding:
// the daemon warns of a muted microphone, and a window of a long recording
// with no 100 ms this loud is left out (decoding silence makes up words).
inline constexpr float kNearSilentRms = 0.001f;

// The root mean square of the samples; 0 for none.
float rms(std::span<const float> samples);

// Whether some 100 ms of the samples (all of them when they are shorter)
// reaches kNearSilentRms. A short quiet sentence in a window of silence
// counts, though the whole window's mean is far below the threshold. A
// sample that is not a finite number counts as sound too: a faulty sample
// says nothing about whether the rest is speech.
bool holds_sound(std::span<const float> samples);

// Where a window that does not reach the end of its recording ends: in the
// middle of the quietest 100 ms (least mean energy) that lies wholly within
// its last 10 to 5 seconds, so that the cut falls in a pause rather than in
// a word. Of equally quiet stretches the latest wins. `window` is a full
// window of at least 10 s; the result is an index into it, after at least
// its first 20 s when the window is 30 s long.
std::size_t quiet_cut(std::span<const float> window);

}  // namespace qbt::audio
