// The audio thread must not allocate: this program replaces the global
// operator new with a counting one (which is why it is a program of its own)
// and records from a virtual microphone, checking that no allocation happens
// on the audio thread between the first and the last sample callback.
#include "audio/capture.hpp"
#include "audio/ring_buffer.hpp"

#include "fixtures/desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace qbt::audio;
using namespace std::chrono_literals;

namespace {

struct AudioThreadAllocations {
  std::size_t calls = 0;
  std::size_t baseline = 0;
  std::size_t since_first = 0;
};

void expect_no_allocations(int channels) {
  auto mic = qbt::fixtures::VirtualMicrophone::start(48000, channels);
  ASSERT_TRUE(mic) << mic.error();
  mic->export_env();
  auto ring = RingBuffer::create(1'440'000);
  auto seen = std::make_shared<AudioThreadAllocations>();
  auto callback = std::make_shared<std::function<void(std::span<const float>)>>(
      [ring, seen](std::span<const float> samples) {
        if (seen->calls++ == 0) seen->baseline = t_allocations;
        seen->since_first = t_allocations - seen->baseline;
        write_ring_buffer(*ring, samples);
      });
  AudioCapture capture;
  ASSERT_TRUE(start_capture(capture, callback));
  // The null sink's monitor delivers silence continuously: about ten
  // fragments of callbacks in a second.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(stop_capture(capture));
  EXPECT_GT(seen->calls, 3u);
  EXPECT_EQ(seen->since_first, 0u) << "allocations on the audio thread";
}

}  // namespace

TEST(CaptureAudioThread, MonoDoesNotAllocate) { expect_no_allocations(1); }
TEST(CaptureAudioThread, StereoDoesNotAllocate) { expect_no_allocations(2); }
