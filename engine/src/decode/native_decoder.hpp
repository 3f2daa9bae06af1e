#pragma once
// The CPU decoder: Whisper's text decoder run token by token on the
// processor in single precision, with key/value caches. It is the fallback
// when the GPU decoder failed or is absent. The encoder output it reads is
// host memory (the compute device's buffers are), 1500 frames of d_model
// f16 values, frame after frame.
#include "decode/math_ops.hpp"
#include "decode/whisper_tokenizer.hpp"
#include "error/engine_error.hpp"
#include "weights/decoder_weights.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbt::decode {

inline constexpr std::size_t encoder_frames = 1500;
// Rows of each self-attention cache; decoding uses positions 0 to 223.
inline constexpr std::size_t self_cache_positions = 228;
inline constexpr std::uint32_t last_decode_position = 223;

// Zero-filled storage whose pages the system commits only when they are
// first written: the caches of a decoder that is only the fallback cost no
// memory until it decodes.
template <class T>
struct ZeroPagesAllocator {
  using value_type = T;
  ZeroPagesAllocator() = default;
  template <class U>
  ZeroPagesAllocator(const ZeroPagesAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  // Default-initialises: the storage is already zero.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ZeroPagesAllocator<U>&) const noexcept {
    return true;
  }
};
extern template struct ZeroPagesAllocator<float>;
using ZeroedFloats = std::vector<float, ZeroPagesAllocator<float>>;

struct NativeDecoder {
  // Views of the weights it was built from, and what keeps them alive: its
  // own arrays, or the buffer it shares with the GPU decoder.
  weights::DecoderWeightsView weights;
  std::shared_ptr<const void> weights_owner;
  WhisperTokenizer tokenizer;
  // Per decoder layer: self caches of 228 x d_model, cross caches of
  // 1500 x d_model, f32, one row per position or encoder frame.
  std::vector<ZeroedFloats> self_k_cache;
  std::vector<ZeroedFloats> self_v_cache;
  std::vector<ZeroedFloats> cross_k_cache;
  std::vector<ZeroedFloats> cross_v_cache;
  std::string language = "auto";
  bool translate = false;

  // Why these weights cannot be run (an array shorter than the step reads);
  // every decode then fails with it instead of reading out of bounds.
  std::optional<std::string> unusable;

  // Working memory of one step, allocated once.
  struct Scratch {
    std::vector<float> x, y, q, k, v, attn, h, logits, scores, encoder;
  };
  Scratch scratch;
  std::unique_ptr<ParallelFor> pool;
};

// Zeroed caches sized from d_model and the number of layers; language
// "auto", translate off. `threads` 0 uses every core; the results are the
// same for any number.
NativeDecoder create_native_decoder(weights::DecoderWeights weights, WhisperTokenizer tokenizer,
                                    unsigned threads = 0);
// The same over shared weights (read in place, not copied).
NativeDecoder create_native_decoder(weights::SharedDecoderWeights weights, WhisperTokenizer tokenizer,
                                    unsigned threads = 0);

void set_native_decoder_language(NativeDecoder& decoder, std::string_view language, bool translate);

// Text of one recording, or a Decoder error. Only the first 1500 frames of
// `encoder_out` are read.
error::Result<std::string> native_decode(NativeDecoder& decoder, std::span<const std::uint16_t> encoder_out);

// Runs the decoder for one token at one position (below 228), writing that
// position's keys and values into the self caches; returns the logits, which
// stay valid until the next step. An out-of-range position gives no logits.
std::span<const float> native_decoder_step(NativeDecoder& decoder, std::uint32_t token, std::size_t position);

// The decoding procedure apart from the network, so any source of logits
// can drive it: the four-token prompt (detecting the language from the
// logits of position 0 when `language` names none, with its line on
// standard error), then greedy choice with timestamp and fed-token
// suppression and the three repetition stops. Returns the generated tokens.
using StepFn = std::function<std::span<const float>(std::uint32_t token, std::uint32_t position)>;
std::vector<std::uint32_t> greedy_decode(const StepFn& step, std::uint64_t vocab_size, std::string_view language,
                                         bool translate);

}  // namespace qbt::decode
