/*
 * Tests RingBuffer, a fixed-capacity float queue with read and write indices and a dropped
 * counter. write_ring_buffer stores what fits and counts the rest as dropped, and
 * drain_ring_buffer returns and consumes everything between the indices. reset zeroes all three,
 * and a ring always holds one sample less than its capacity. The last test runs one writing thread
 * against one draining thread.
 */
#include "audio/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

using namespace qbt::audio;

namespace {
std::vector<float> iota_samples(std::size_t n, float start = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}
}  // namespace

TEST(RingBuffer, CreateRefusesZeroCapacity) {
  EXPECT_EQ(RingBuffer::create(0), nullptr);
  auto ring = RingBuffer::create(1);
  ASSERT_NE(ring, nullptr);
  write_ring_buffer(*ring, iota_samples(3));  // capacity 1 holds nothing
  EXPECT_TRUE(drain_ring_buffer(*ring).empty());
}

TEST(RingBuffer, EmptyDrainLeavesIndicesAlone) {
  auto ring = RingBuffer::create(8);
  write_ring_buffer(*ring, iota_samples(5));
  drain_ring_buffer(*ring);
  EXPECT_TRUE(drain_ring_buffer(*ring).empty());
  // Draining moved the read index up to the write index at 5, and draining again moves neither.
  EXPECT_EQ(ring->read_index.load(), 5u);
  EXPECT_EQ(ring->write_index.load(), 5u);
}

TEST(RingBuffer, ThirtySecondsKeepsAllButTheLastSample) {
  // 1,440,000 samples is 30 s at 48,000 per second, and only 1,439,999 of them fit.
  auto ring = RingBuffer::create(1'440'000);
  const auto samples = iota_samples(1'440'000);
  write_ring_buffer(*ring, samples);
  EXPECT_EQ(ring->write_index.load(), 1'439'999u);
  // Full: a further write stores nothing and leaves the write index alone.
  write_ring_buffer(*ring, iota_samples(10, -100));
  EXPECT_EQ(ring->write_index.load(), 1'439'999u);
  const auto out = drain_ring_buffer(*ring);
  ASSERT_EQ(out.size(), 1'439'999u);
  // What was stored is the first 1,439,999 samples in order; the rest was dropped.
  EXPECT_TRUE(std::equal(out.begin(), out.end(), samples.begin()));
}

TEST(RingBuffer, KeepsOrderAcrossTheWrap) {
  auto ring = RingBuffer::create(7);
  std::vector<float> written, read;
  float next = 0;
  // Write and drain runs of assorted sizes so the indices pass the end often.
  for (const std::size_t n : {4u, 5u, 6u, 1u, 3u, 6u, 2u, 5u}) {
    const auto chunk = iota_samples(n, next);
    next += static_cast<float>(n);
    write_ring_buffer(*ring, chunk);
    written.insert(written.end(), chunk.begin(), chunk.end());
    const auto out = drain_ring_buffer(*ring);
    read.insert(read.end(), out.begin(), out.end());
    // The read index stays below the capacity, so it wraps rather than growing.
    EXPECT_LT(ring->read_index.load(), 7u);
  }
  // Every chunk is at most 6, the most a ring of 7 holds, and each is drained before the next, so
  // nothing is lost.
  EXPECT_EQ(read, written);
}

TEST(RingBuffer, OverflowDropsTheNewestAndResetEmpties) {
  auto ring = RingBuffer::create(5);
  write_ring_buffer(*ring, iota_samples(3));
  EXPECT_EQ(ring->dropped.load(), 0u);
  // Capacity 5 holds 4 and 3 are already in, so one more sample fits and two are dropped.
  write_ring_buffer(*ring, iota_samples(3, 10));  // only 10 fits
  EXPECT_EQ(ring->dropped.load(), 2u) << "the loss is counted, so a cut recording can be told";
  EXPECT_EQ(drain_ring_buffer(*ring), (std::vector<float>{0, 1, 2, 10}));
  EXPECT_EQ(ring->dropped.load(), 2u) << "draining does not hide it";
  write_ring_buffer(*ring, iota_samples(2));
  reset(*ring);
  EXPECT_EQ(ring->read_index.load(), 0u);
  EXPECT_EQ(ring->write_index.load(), 0u);
  EXPECT_EQ(ring->dropped.load(), 0u);
  EXPECT_TRUE(drain_ring_buffer(*ring).empty());
}

TEST(RingBuffer, ProducerAndConsumerThreadsSeeEverySampleInOrder) {
  auto ring = RingBuffer::create(997);
  constexpr std::size_t kTotal = 200'000;
  std::thread producer([&] {
    float next = 0;
    std::size_t sent = 0;
    while (sent < kTotal) {
      // Only what fits is stored; resend from where the ring stopped taking.
      const std::size_t before = ring->write_index.load();
      const std::size_t n = std::min<std::size_t>(64, kTotal - sent);
      write_ring_buffer(*ring, iota_samples(n, next));
      // A write of at most 64 moves the index by less than 997, so the advance modulo 997 is
      // exactly the count stored.
      const std::size_t stored = (ring->write_index.load() + 997 - before) % 997;
      sent += stored;
      next += static_cast<float>(stored);
    }
  });
  std::vector<float> got;
  // The consumer spins on drain until every sample has arrived.
  while (got.size() < kTotal) {
    const auto out = drain_ring_buffer(*ring);
    got.insert(got.end(), out.begin(), out.end());
  }
  producer.join();
  ASSERT_EQ(got.size(), kTotal);
  // Each value must equal its position, so no sample was lost, repeated or reordered; floats hold
  // these integers exactly.
  for (std::size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
}
