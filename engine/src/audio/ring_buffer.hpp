#pragma once
// Lock-free single-producer single-consumer sample ring between the audio
// thread (producer) and the daemon loop (consumer). One slot always stays
// empty so that equal indices mean empty; indices advance modulo `capacity`,
// which need not be a power of two (30 s at 48 kHz is 1,440,000).
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qbt::audio {

struct RingBuffer {
  // Nothing for a capacity of 0 or when the slots cannot be allocated.
  static std::shared_ptr<RingBuffer> create(std::size_t capacity);

  explicit RingBuffer(std::unique_ptr<float[]> slots, std::size_t capacity)
      : data(std::move(slots)), capacity(capacity) {}

  std::unique_ptr<float[]> data;
  const std::size_t capacity;
  std::atomic<std::size_t> read_index{0};   // written only by the consumer
  std::atomic<std::size_t> write_index{0};  // written only by the producer
  // Samples lost to a full ring since the last reset; written only by the
  // producer, so the consumer can tell a recording that outlasted the ring.
  std::atomic<std::size_t> dropped{0};
};

// Producer side: stores as many samples as fit, in order; the rest are lost
// (when full, the newest audio is dropped and the oldest kept). Never
// allocates, locks or blocks.
void write_ring_buffer(RingBuffer& ring, std::span<const float> samples);

// Consumer side: every stored sample in order; the buffer is empty afterwards.
std::vector<float> drain_ring_buffer(RingBuffer& ring);

// Both indices and the dropped count to 0. Only while no producer runs.
void reset(RingBuffer& ring);

}  // namespace qbt::audio
