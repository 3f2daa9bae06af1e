// Library "mel_preprocess": the log-mel spectrogram of 16 kHz audio.
// mel_compute batches the frames of a call: windowed frames times an exact
// twiddle table give each bin's real and imaginary parts, the powers times
// the transposed filterbank give the band energies.
#include <cmath>
#include <cstring>

#include "kernel_abi.h"
#include "support/gemm.hpp"
#include "support/kernel_util.hpp"
#include "support/vmath.hpp"

namespace {

using namespace qbt::support;

// Bound at index 3 of mel_compute. Only n_samples, n_frames, n_mels, hop_length and window_size
// are read.
struct MelParams {
  uint32_t n_samples;
  uint32_t n_frames;
  uint32_t n_mels;
  uint32_t n_fft;  // always 400; the transform length is fixed
  uint32_t hop_length;
  uint32_t window_size;  // only its half is used, to centre the frames
  float dither;          // not read
  float preemph_coeff;   // not read
};
static_assert(sizeof(MelParams) == 32);

struct MelNormParams {
  uint32_t n_frames;
  uint32_t n_mels;
};
static_assert(sizeof(MelNormParams) == 8);

constexpr int kWindow = 400;
// Bins 0 through 200 of a 400-point transform. Columns 201..207 and 409..415 of every twiddle row
// stay zero.
constexpr int kBins = 201;
constexpr int kImag = 208;       // column of bin 0's imaginary part
constexpr int kTableCols = 416;  // 2 x 208, a whole number of 32-column tiles
constexpr int kMaxBlock = 64;    // frames transformed together
constexpr uint32_t kMaxBands = 256;

// cos and -sin of 2 pi k n / 400 depend only on (k n) mod 400: 400 exact
// values fill the whole table.
struct Tables {
  // Row n holds cos(2πkn/400) in column k and −sin in column 208 + k. A windowed frame times this
  // table therefore gives every bin's real and imaginary part in one product.
  float twiddle[kWindow * kTableCols];
  float hann[kWindow];
  Tables() {
    double c[kWindow], s[kWindow];
    for (int i = 0; i < kWindow; ++i) {
      double a = 2.0 * M_PI * i / kWindow;
      c[i] = std::cos(a);
      s[i] = std::sin(a);
      // Periodic Hann window: i = 0 gives 0 and i = 200 gives 1.
      hann[i] = static_cast<float>(0.5 * (1.0 - c[i]));
    }
    std::memset(twiddle, 0, sizeof twiddle);
    for (int n = 0; n < kWindow; ++n)
      for (int k = 0; k < kBins; ++k) {
        // Example: k = 3, n = 150 gives 450 mod 400 = 50, the same entry as k = 1, n = 50. k·n
        // never exceeds 200·399 = 79800.
        int idx = (k * n) % kWindow;
        twiddle[n * kTableCols + k] = static_cast<float>(c[idx]);
        twiddle[n * kTableCols + kImag + k] = static_cast<float>(-s[idx]);
      }
  }
};
const Tables tables;

// Scratch that one block of frames needs after the filterbank copy: windows, spectra, powers, band
// energies and gemm work, each rounded by round64. They are listed in the order mel_compute_entry
// takes them.
uint64_t block_bytes(uint64_t frames, uint64_t n_mels) {
  return round64(frames * kWindow * 4) + round64(frames * kTableCols * 4) + round64(frames * kBins * 4) +
         round64(frames * n_mels * 4) + round64(gemm_work_floats(frames) * 4);
}

// ---- mel_compute ------------------------------------------------------------

int mel_compute_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<MelParams>(d, 3);
  if (!p) return refuse(why, cap, "MelParams (32 bytes) not bound at index 3");
  need[3] = sizeof(MelParams);
  if (p->n_mels > kMaxBands) return refuse(why, cap, "n_mels %u is above %u", p->n_mels, kMaxBands);
  uint64_t nf = active_x(d, p->n_frames);
  if (nf == 0 || p->n_mels == 0) return 0;
  // Frames may start anywhere in the audio, so all n_samples floats are needed.
  need[0] = qbt_mul(p->n_samples, 4);
  need[1] = qbt_mul3(p->n_mels, kBins, 4);
  // Output is [band][n_frames], and the last float written is at (n_mels − 1)·n_frames + nf − 1.
  // Example: n_mels 80, n_frames 3000, nf 3000 gives (79·3000 + 3000)·4 = 960000 bytes. The return
  // on n_mels == 0 above keeps n_mels − 1 from wrapping.
  need[2] = qbt_mul(qbt_add(qbt_mul(p->n_mels - 1, p->n_frames), nf), 4);
  return 0;
}

// Sample s of the frame, reflected about the first and the last sample.
inline float reflected(const float* x, int64_t n, int64_t s) {
  // Example with n = 10: s = −3 reads x[3] and s = 11 reads x[7]. A sample beyond one reflection
  // reads as 0.
  if (s < 0) return -s < n ? x[-s] : 0.0f;
  if (s >= n) {
    int64_t r = 2 * n - 2 - s;
    return r >= 0 ? x[r] : 0.0f;
  }
  return x[s];
}

void mel_compute_entry(const qbt_call* c) {
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const MelParams*>(d->bindings[3].data);
  FrameRange fr = frames_of(c, p->n_frames);
  if (fr.empty() || p->n_mels == 0) return;
  auto* audio = static_cast<const float*>(d->bindings[0].data);
  auto* fb = static_cast<const float*>(d->bindings[1].data);
  auto* out = static_cast<float*>(d->bindings[2].data);
  const int64_t n = p->n_samples;
  const int n_mels = static_cast<int>(p->n_mels);

  Scratch s(c);
  // The filterbank arrives as [band][bin]. It is transposed here once per call so the second
  // product can take it as its B matrix with row stride n_mels.
  float* fb_t = s.take<float>(uint64_t{kBins} * n_mels);  // [bin][band]
  for (int m = 0; m < n_mels; ++m)
    for (int k = 0; k < kBins; ++k) fb_t[k * n_mels + m] = fb[m * kBins + k];
  uint64_t block = kMaxBlock;
  while (block > 1 && block_bytes(block, n_mels) > s.left()) block /= 2;
  float* w = s.take<float>(block * kWindow);
  float* g = s.take<float>(block * kTableCols);
  float* pw = s.take<float>(block * kBins);
  float* e = s.take<float>(block * n_mels);
  float* work = s.take<float>(gemm_work_floats(block));

  for (uint64_t f0 = fr.first; f0 < fr.last; f0 += block) {
    int rows = static_cast<int>(fr.last - f0 < block ? fr.last - f0 : block);
    for (int r = 0; r < rows; ++r) {
      // Frames this far out only see zeros; the cap keeps the arithmetic in range.
      uint64_t at = (f0 + r) * uint64_t{p->hop_length};
      // Frames are centred: start is the frame's hop offset less half of window_size. Example with
      // hop 160 and window 400: frame 0 starts at −200 and is reflected, while frame 2 starts at
      // 120 and is read directly.
      int64_t start = static_cast<int64_t>(at < (1ull << 62) ? at : (1ull << 62)) - p->window_size / 2;
      float* wr = w + r * kWindow;
      // Only frames lying wholly inside the audio take this direct path; the rest go sample by
      // sample through reflected.
      if (start >= 0 && start + kWindow <= n) {
        const float* xs = audio + start;
        for (int i = 0; i < kWindow; ++i) wr[i] = xs[i] * tables.hann[i];
      } else {
        for (int i = 0; i < kWindow; ++i) wr[i] = reflected(audio, n, start + i) * tables.hann[i];
      }
    }
    // w [rows][400] times the twiddle table [400][416] gives g [rows][416]. Real parts land in
    // columns 0..200 and imaginary parts from column 208.
    gemm_f32a_f32b(rows, kTableCols, kWindow, w, kWindow, 1, tables.twiddle, kTableCols, g, kTableCols, false,
                   work);
    for (int r = 0; r < rows; ++r) {
      const float* gr = g + r * kTableCols;
      float* pr = pw + r * kBins;
      for (int k = 0; k < kBins; ++k) pr[k] = gr[k] * gr[k] + gr[kImag + k] * gr[kImag + k];
    }
    // Powers [rows][201] times fb_t [201][n_mels] give the band energies e [rows][n_mels].
    gemm_f32a_f32b(rows, n_mels, kBins, pw, kBins, 1, fb_t, n_mels, e, n_mels, false, work);
    vmath().log10_offset(e, rows * n_mels);
    for (int m = 0; m < n_mels; ++m) {
      // Transposes the block into the [band][frame] output. f0 is an absolute frame index, so each
      // call writes only its own columns.
      float* om = out + static_cast<uint64_t>(m) * p->n_frames + f0;
      for (int r = 0; r < rows; ++r) om[r] = e[r * n_mels + m];
    }
  }
}

// ---- mel_normalize ------------------------------------------------------------

int mel_normalize_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* p = params_at<MelNormParams>(d, 1);
  if (!p) return refuse(why, cap, "MelNormParams (8 bytes) not bound at index 1");
  need[1] = sizeof(MelNormParams);
  // This kernel takes at most 128 bands, fewer than mel_compute allows, and below it needs one
  // thread per band.
  if (p->n_mels > 128) return refuse(why, cap, "n_mels %u is above 128", p->n_mels);
  uint64_t threads = uint64_t{d->threads.x} * d->threads.y * d->threads.z;
  if (threads < p->n_mels)
    return refuse(why, cap, "needs at least n_mels (%u) threads per threadgroup, has %llu", p->n_mels,
                  static_cast<unsigned long long>(threads));
  if (qbt_grid_size(d) == 0 || p->n_frames == 0) return 0;
  need[0] = qbt_mul3(p->n_mels, p->n_frames, 4);
  return 0;
}

// One threadgroup normalises the whole spectrogram; a second one would only
// race with the first, so only threadgroup 0 works.
void mel_normalize_entry(const qbt_call* c) {
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  auto* p = static_cast<const MelNormParams*>(d->bindings[1].data);
  if (p->n_frames == 0 || p->n_mels == 0) return;
  auto* mel = static_cast<float*>(d->bindings[0].data);
  const uint64_t nf = p->n_frames;
  float g = 0;
  for (uint32_t m = 0; m < p->n_mels; ++m) {
    const float* row = mel + m * nf;
    // Lane maxima keep the "replace only by strictly greater" rule per lane.
    float lane[16];
    uint64_t i = 0;
    // Lanes start from row[0], so a row shorter than 16 still compares against a real value.
    // Example nf = 35: the lanes cover columns 0..31 and the scalar loop takes 32..34.
    for (int j = 0; j < 16; ++j) lane[j] = row[0];
    for (; i + 16 <= nf; i += 16)
      for (int j = 0; j < 16; ++j) lane[j] = row[i + j] > lane[j] ? row[i + j] : lane[j];
    float best = row[0];
    for (; i < nf; ++i) best = row[i] > best ? row[i] : best;
    for (int j = 0; j < 16; ++j) best = lane[j] > best ? lane[j] : best;
    // For m == 0, g is set from the first band instead of being compared against its initial 0.
    if (m == 0 || best > g) g = best;
  }
  const float floor_v = g - 8.0f;
  uint64_t total = uint64_t{p->n_mels} * nf;
  for (uint64_t i = 0; i < total; ++i) {
    float v = mel[i];
    // Each value is clamped to at least g − 8, then shifted and scaled. Example: g = 2 gives a
    // floor of −6, so v = −7 becomes (−6 + 4)·0.25 = −0.5 and v = 2 becomes 1.5.
    mel[i] = ((v > floor_v ? v : floor_v) + 4.0f) * 0.25f;
  }
}

// ---- preemphasis_inplace --------------------------------------------------------

int preemphasis_extents(const qbt_dispatch* d, uint64_t* need, char* why, uint32_t cap) {
  auto* n = static_cast<const uint32_t*>(qbt_params(d, 1, 4));
  auto* coeff = static_cast<const float*>(qbt_params(d, 2, 4));
  if (!n || !coeff) return refuse(why, cap, "sample count (index 1) and coefficient (index 2) must be bound");
  need[1] = need[2] = 4;
  // The audio is required only under the same conditions in which the entry actually filters it.
  if (qbt_grid_size(d) != 0 && *coeff > 0.0f && *n > 1) need[0] = qbt_mul(*n, 4);
  return 0;
}

void preemphasis_entry(const qbt_call* c) {
  if (c->first != 0) return;
  const qbt_dispatch* d = c->dispatch;
  uint32_t n = *static_cast<const uint32_t*>(d->bindings[1].data);
  float coeff = *static_cast<const float*>(d->bindings[2].data);
  if (!(coeff > 0.0f) || n <= 1) return;
  auto* x = static_cast<float*>(d->bindings[0].data);
  // prev keeps the unfiltered previous sample, because x[i − 1] has already been overwritten.
  // Example: [1, 2, 3] with coeff 0.5 becomes [1, 1.5, 2].
  float prev = x[0];
  for (uint32_t i = 1; i < n; ++i) {
    float cur = x[i];
    x[i] = cur - coeff * prev;
    prev = cur;
  }
}

// Per-worker scratch for mel_compute; the block size adapts to what remains after the filterbank
// copy.
constexpr uint64_t kScratch = 2u << 20;

const qbt_kernel kernels[] = {
    {"preemphasis_inplace", 0, 0, 0, 1, preemphasis_extents, preemphasis_entry},
    {"mel_compute", 256, 2404, kScratch, 16, mel_compute_extents, mel_compute_entry},
    {"mel_normalize", 0, 512, 0, 1, mel_normalize_extents, mel_normalize_entry},
};

}  // namespace

QBT_EXPORT_KERNELS(kernels);
