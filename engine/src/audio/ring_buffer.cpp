/*
 * A ring of floats for one writer and one drainer. write_ring_buffer advances write_index and
 * drain_ring_buffer advances read_index, each publishing its index with release and reading the
 * other's with acquire. One slot always stays empty, so equal indices mean empty and capacity N
 * holds at most N - 1 samples. Samples that do not fit are counted in dropped and do not overwrite
 * unread data.
 */
#include "audio/ring_buffer.hpp"

#include <algorithm>
#include <new>

namespace qbt::audio {

std::shared_ptr<RingBuffer> RingBuffer::create(std::size_t capacity) {
  // Returns null for zero capacity or a failed allocation instead of throwing.
  if (capacity == 0) return nullptr;
  std::unique_ptr<float[]> slots(new (std::nothrow) float[capacity]());
  if (!slots) return nullptr;
  try {
    return std::make_shared<RingBuffer>(std::move(slots), capacity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void write_ring_buffer(RingBuffer& ring, std::span<const float> samples) {
  const std::size_t cap = ring.capacity;
  const std::size_t write = ring.write_index.load(std::memory_order_relaxed);
  const std::size_t read = ring.read_index.load(std::memory_order_acquire);
  const std::size_t used = (write + cap - read) % cap;
  // For example, with cap 8, write 6 and read 2, used is 4 and there is room for 3; a block of 5
  // stores 3 and adds 2 to dropped.
  const std::size_t n = std::min(cap - 1 - used, samples.size());

  // Two contiguous runs instead of a modulo per sample.
  const std::size_t first = std::min(n, cap - write);
  std::copy_n(samples.data(), first, ring.data.get() + write);
  // The wrapped remainder goes to the start: in that example 2 samples fill slots 6 and 7, then 1
  // goes to slot 0.
  std::copy_n(samples.data() + first, n - first, ring.data.get());

  ring.write_index.store((write + n) % cap, std::memory_order_release);
  if (n < samples.size()) ring.dropped.fetch_add(samples.size() - n, std::memory_order_relaxed);
}

std::vector<float> drain_ring_buffer(RingBuffer& ring) {
  const std::size_t cap = ring.capacity;
  const std::size_t read = ring.read_index.load(std::memory_order_relaxed);
  const std::size_t write = ring.write_index.load(std::memory_order_acquire);
  const std::size_t available = (write + cap - read) % cap;
  if (available == 0) return {};

  std::vector<float> out(available);
  const std::size_t first = std::min(available, cap - read);
  std::copy_n(ring.data.get() + read, first, out.data());
  std::copy_n(ring.data.get(), available - first, out.data() + first);

  ring.read_index.store((read + available) % cap, std::memory_order_release);
  return out;
}

void reset(RingBuffer& ring) {
  ring.read_index.store(0, std::memory_order_release);
  ring.write_index.store(0, std::memory_order_release);
  ring.dropped.store(0, std::memory_order_release);
}

}  // namespace qbt::audio
