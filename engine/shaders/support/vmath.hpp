#pragma once
// Element-wise and row routines of the batched kernels (layer norms, GELU
// epilogues, softmax, logarithms), each in the active tier's best form. The
// same source (vmath_impl.inc) is compiled once per tier and left to the
// compiler to vectorise.
#include <cstdint>

namespace qbt::support {

struct VMath {
  // out = (x - mean) * rsqrt(variance + 1e-5) * scale + bias over n values.
  void (*layer_norm_f16)(const uint16_t* x, int n, const uint16_t* scale, const uint16_t* bias, float* out);
  void (*layer_norm_f32)(const float* x, int n, const uint16_t* scale, const uint16_t* bias, float* out);
  // out = f16(acc + bias); bias may be null.
  void (*store_f16)(const float* acc, const uint16_t* bias, int n, uint16_t* out);
  // out = f16(g(bias + acc)), g the tanh-form GELU.
  void (*bias_gelu_tanh_f16)(const float* acc, const uint16_t* bias, int n, uint16_t* out);
  // h = x / (1 + exp(-1.702 x)) with x = bias + h, rounded through f16 when
  // `round` (an f16 store) is asked for.
  void (*bias_gelu_sigmoid)(float* h, const uint16_t* bias, int n, bool round);
  // hidden = f16(hidden + (bias + acc)), the sum formed in f32.
  void (*residual_f16)(uint16_t* hidden, const float* acc, const uint16_t* bias, int n);
  // x += bias + acc.
  void (*residual_f32)(float* x, const float* acc, const uint16_t* bias, int n);
  // s is rows x cols, cols contiguous. Per column j: v = scale * s, m = max v,
  // s = exp(v - m), l[j] = sum of s.
  void (*softmax_columns)(float* s, int rows, int cols, float scale, float* l);
  // x = log10(x + 1e-10).
  void (*log10_offset)(float* x, int n);
  // out = a + b in half precision.
  void (*add_f16)(const uint16_t* a, const uint16_t* b, int n, uint16_t* out);
  // x = bias + x.
  void (*bias_add)(float* x, const uint16_t* bias, int n);
};

const VMath& vmath();

}  // namespace qbt::support
