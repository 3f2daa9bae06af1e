#pragma once
// Scalar numerics shared by the GEMM and attention kernels: exp and the
// clamped tanh GELU (f16 conversions are support/f16.hpp's). Internal
// linkage on purpose: each instruction-set tier includes this and compiles it
// with its own flags, and a shared out-of-line copy would let one tier's
// instructions leak into another's code path. Branch-free so loops vectorise.
#include <bit>
#include <cstdint>

#include "support/f16.hpp"

namespace qbt::shaders {
namespace {

using support::f16_to_f32;
using support::f32_to_f16;

// e^x with about 2 ulp of error; 0 below -87.3 (so e^-inf is exactly 0), the
// largest float's neighbourhood above 88.3.
inline float exp_fast(float x) {
  const float xc = x > 88.3f ? 88.3f : x;
  const float t = xc * 1.44269504088896341f;
  const float n = (t + 12582912.0f) - 12582912.0f;  // round to nearest integer
  const float r = (xc - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const int32_t ni = int32_t(n);
  const float scale = std::bit_cast<float>(uint32_t((ni + 127) << 23));
  const float v = p * scale;
  return x < -87.3f ? 0.0f : v;
}

// The GEMM epilogue's GELU: tanh form, its argument clamped from above at 10.
inline float gelu_tanh_clamped(float v) {
  float t = 0.797884583f * (v + 0.0447149985f * v * v * v);
  t = t < 10.0f ? t : 10.0f;
  const float e = exp_fast(2.0f * t);
  const float th = 1.0f - 2.0f / (e + 1.0f);
  return 0.5f * v * (1.0f + th);
}

}  // namespace
}  // namespace qbt::shaders
