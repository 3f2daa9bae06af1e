// The compute device: buffers, libraries loaded from embedded bytes, pipeline
// limits, dispatch over the worker pool, and the extent rule that turns a
// dispatch past a buffer's end into a command-buffer error.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "gpu/device.hpp"
#include "gpu/embedded.hpp"
#include "gpu/residency.hpp"

// C entry point that returns a table of embedded blobs and writes its length through count;
// embedded_library takes it as the source in which to look up a library by name.
extern "C" const qbt_embedded_blob* qbt_test_kernel_blobs(size_t* count);

namespace qbt::gpu {
namespace {

// Parameter record for fill_f32, bound with set_bytes at index 1: n is the element count to fill
// and value is what gets written.
struct FillParams {
  uint32_t n;
  float value;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void.
Device make_device(DeviceOptions o = {}) {
  auto d = Device::create(o);
  EXPECT_TRUE(d.has_value());
  return *d;
}

Library test_library(const Device& device) {
  // Looks up the named blob in the embedded table, then loads it under the same label so load
  // errors name it.
  auto bytes = embedded_library("device_test_kernels", qbt_test_kernel_blobs);
  EXPECT_TRUE(bytes.has_value());
  auto lib = load_metallib(device, *bytes, "device_test_kernels");
  EXPECT_TRUE(lib.has_value()) << lib.error();
  return *lib;
}

// Resolves a function by its exact name and builds a pipeline from it; the error text is streamed
// so a failing test shows why.
ComputePipelineState pipeline(const Device& device, const Library& lib, const char* name) {
  auto f = lib.new_function(name);
  EXPECT_TRUE(f.has_value()) << name;
  auto p = device.new_compute_pipeline_state(*f);
  EXPECT_TRUE(p.has_value()) << p.error();
  return *p;
}

TEST(GpuDevice, SystemDefaultDescribesTheProcessor) {
  auto d = Device::system_default();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->name().empty());
  // The default threadgroup-memory limit is 32768 bytes; the pipeline-limit test below depends on
  // this value.
  EXPECT_EQ(d->max_threadgroup_memory(), 32768u);
  EXPECT_GE(d->thread_count(), 1u);
}

TEST(GpuDevice, BuffersAreZeroedAlignedAndCanFail) {
  // 8 << 20 caps buffers at 8 MiB, so the 3 MiB case fits and the request one byte over the cap
  // must fail.
  Device d = make_device({.threads = 2, .max_buffer_length = 8 << 20});
  for (size_t len : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
    auto b = d.new_buffer(len);
    ASSERT_TRUE(b) << len;
    EXPECT_EQ(b->length(), len);
    // Every buffer, including the zero-length one, must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->contents()) % 64, 0u);
    auto* p = static_cast<unsigned char*>(b->contents());
    // Reads every 997th byte rather than all of them, which keeps the 3 MiB case fast while still
    // checking zero fill across its whole length.
    for (size_t i = 0; i < len; i += 997) ASSERT_EQ(p[i], 0) << len;
  }
  EXPECT_FALSE(d.new_buffer((8 << 20) + 1));
  // Each loop buffer is released at the end of its iteration, so the test expects nothing to still
  // be counted here.
  EXPECT_EQ(d.current_allocated_size(), 0u);
  const char text[] = "copied";
  auto b = d.new_buffer_with_bytes(text, sizeof text);
  ASSERT_TRUE(b);
  EXPECT_STREQ(static_cast<const char*>(b->contents()), "copied");
  // sizeof text is 7, the six letters plus the terminator, so the count covers exactly the copied
  // bytes.
  EXPECT_EQ(d.current_allocated_size(), sizeof text);
}

TEST(GpuDevice, LibraryErrors) {
  Device d = make_device({.threads = 1});
  std::vector<std::byte> junk(4096, std::byte{0x5a});
  auto bad = load_metallib(d, junk, "mel_preprocess");
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) == 0 is a starts-with check: the message must open with the library label and
  // a colon.
  EXPECT_EQ(bad.error().rfind("Failed to load kernel library 'mel_preprocess': ", 0), 0u) << bad.error();

  // A 3-byte span is rejected before parsing, with its own "too short" message.
  auto tiny = load_metallib(d, std::span<const std::byte>(junk.data(), 3), "x");
  ASSERT_FALSE(tiny);
  EXPECT_NE(tiny.error().find("too short"), std::string::npos);

  // An ELF header that lies about everything after it.
  auto real = embedded_library("device_test_kernels", qbt_test_kernel_blobs);
  ASSERT_TRUE(real);
  // Keeps only the first 200 bytes of a valid library, so the header is intact but the sections it
  // points to are missing.
  std::vector<std::byte> truncated(real->begin(), real->begin() + 200);
  auto cut = load_metallib(d, truncated, "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("Failed to load kernel library 'cut': ", 0), 0u);

  EXPECT_FALSE(embedded_library("no_such_library", qbt_test_kernel_blobs));
}

TEST(GpuDevice, FunctionsByExactName) {
  Device d = make_device({.threads = 1});
  Library lib = test_library(d);
  EXPECT_TRUE(lib.new_function("fill_f32"));
  // Neither a shorter name nor a trailing space matches, so lookup does no prefix or trimmed
  // matching.
  EXPECT_FALSE(lib.new_function("fill"));
  EXPECT_FALSE(lib.new_function("fill_f32 "));
  auto names = lib.function_names();
  EXPECT_EQ(names.front(), "fill_f32");
  // The test library holds five functions, and fill_f32 is listed first.
  EXPECT_EQ(names.size(), 5u);
}

TEST(GpuDevice, PipelineFailsOverTheThreadgroupMemoryLimit) {
  Device d = make_device({.threads = 1});
  auto f = test_library(d).new_function("needs_40992_bytes");
  ASSERT_TRUE(f);
  auto p = d.new_compute_pipeline_state(*f);
  ASSERT_FALSE(p);
  // The error must name both the kernel's requirement and the device limit.
  EXPECT_NE(p.error().find("40992"), std::string::npos) << p.error();
  EXPECT_NE(p.error().find("32768"), std::string::npos) << p.error();

  // Raising the limit to 65536 bytes lets the same 40992-byte kernel build.
  Device big = make_device({.threads = 1, .max_threadgroup_memory = 65536});
  auto g = test_library(big).new_function("needs_40992_bytes");
  ASSERT_TRUE(big.new_compute_pipeline_state(*g));
}

TEST(GpuDevice, LibrariesLoadAgainAndOutliveTheirHandles) {
  Device d = make_device({.threads = 1});
  std::optional<ComputePipelineState> kept;
  // Each iteration loads a fresh library, and its handle is destroyed at the end of the statement;
  // the pipeline from the last load must still dispatch afterwards.
  for (int i = 0; i < 5; ++i) kept = pipeline(d, test_library(d), "fill_f32");
  auto out = *d.new_buffer(1024 * 4);
  auto q = d.new_command_queue();
  auto cb = q.command_buffer();
  auto enc = cb.compute_command_encoder();
  FillParams p{1024, 2.5f};
  enc.set_pipeline(*kept);
  enc.set_buffer(out, 0, 0);
  enc.set_bytes(&p, sizeof p, 1);
  // 4 groups of 256 threads cover exactly the 1024 floats, and the last element is checked.
  enc.dispatch_threadgroups({4, 1, 1}, {256, 1, 1});
  enc.end_encoding();
  cb.commit();
  cb.wait_until_completed();
  EXPECT_EQ(cb.status(), CommandBufferStatus::Completed);
  EXPECT_EQ(static_cast<float*>(out.contents())[1023], 2.5f);
}

TEST(GpuDevice, DispatchesCoverTheGridInOrder) {
  Device d = make_device({.threads = 4});
  Library lib = test_library(d);
  auto count = pipeline(d, lib, "count_threadgroups");
  // 7 × 5 × 3 gives 105 threadgroups, one counter per group in a 420-byte buffer.
  const Size3 grid{7, 5, 3};
  auto out = *d.new_buffer(7 * 5 * 3 * 4);
  auto q = d.new_command_queue();
  auto cb = q.command_buffer();
  auto enc = cb.compute_command_encoder();
  enc.set_pipeline(count);
  enc.set_buffer(out, 0, 0);
  enc.dispatch_threadgroups(grid, {64, 1, 1});
  // The barrier separates the two full-grid passes, so each counter ends at exactly 2.
  enc.memory_barrier();
  enc.dispatch_threadgroups(grid, {64, 1, 1});
  enc.dispatch_threadgroups({0, 1, 1}, {64, 1, 1});  // an empty grid does nothing
  enc.end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::Completed) << cb.error().value_or("");
  auto* c = static_cast<uint32_t*>(out.contents());
  for (int i = 0; i < 7 * 5 * 3; ++i) ASSERT_EQ(c[i], 2u) << i;
  // GPU timestamps are expected to be set and ordered once the buffer completes.
  EXPECT_GT(cb.gpu_start_time(), 0.0);
  EXPECT_GE(cb.gpu_end_time(), cb.gpu_start_time());
  EXPECT_FALSE(cb.error());
}

TEST(GpuDevice, WorkIsSpreadOverWorkersWithPrivateScratch) {
  Device d = make_device({.threads = 4});
  Library lib = test_library(d);
  // Two leading words are followed by one slot per threadgroup, (256 + 2) × 4 bytes.
  auto out = *d.new_buffer((256 + 2) * 4);
  auto scratch_out = *d.new_buffer(256 * 4);
  auto q = d.new_command_queue();
  auto cb = q.command_buffer();
  auto enc = cb.compute_command_encoder();
  enc.set_pipeline(pipeline(d, lib, "rendezvous"));
  enc.set_buffer(out, 0, 0);
  enc.dispatch_threadgroups({256, 1, 1}, {32, 1, 1});
  enc.set_pipeline(pipeline(d, lib, "scratch_private"));
  enc.set_buffer(scratch_out, 0, 0);
  enc.dispatch_threadgroups({256, 1, 1}, {64, 1, 1});
  enc.end_encoding();
  cb.commit();
  cb.wait_until_completed();
  ASSERT_EQ(cb.status(), CommandBufferStatus::Completed);
  auto* o = static_cast<uint32_t*>(out.contents());
  EXPECT_EQ(o[0], 256u);
  // The test expects o[0] to equal the group count and o[1] to stay 0.
  EXPECT_EQ(o[1], 0u) << "no second worker ran alongside the first";
  std::set<uint32_t> workers;
  for (int i = 0; i < 256; ++i) {
    uint32_t w = o[2 + i];
    // With four pool threads, each recorded worker id must lie in 1..4, and more than one distinct
    // id must appear.
    ASSERT_GE(w, 1u);
    ASSERT_LE(w, 4u);
    workers.insert(w);
    // Each scratch_private group must read back zero, which is what private per-worker scratch
    // implies.
    EXPECT_EQ(static_cast<uint32_t*>(scratch_out.contents())[i], 0u);
  }
  EXPECT_GT(workers.size(), 1u);
}

// Each case: a command buffer that must fail while encoding; a valid fill
// encoded before the faulty dispatch must not run either.
TEST(GpuDevice, FaultyDispatchFailsTheCommandBufferAndTouchesNothing) {
  Device d = make_device({.threads = 2});
  Library lib = test_library(d);
  auto fill = pipeline(d, lib, "fill_f32");
  // One invalid dispatch per row: output size in floats, byte offset, element count, grid and
  // group size, whether the full parameter record is bound, and a fragment the error must contain.
  struct Case {
    const char* what;
    size_t buffer_floats, offset;
    uint32_t n, groups, threads;
    bool params;
    const char* expect;
  } cases[] = {
      {"buffer one float short", 511, 0, 512, 2, 256, true, "needs 2048 bytes at buffer index 0, only 2044"},
      {"offset eats the room", 512, 8, 512, 2, 256, true, "only 2040 are bound"},
      {"params missing", 512, 0, 512, 2, 256, false, "parameter record"},
      {"wrong threadgroup size", 512, 0, 512, 2, 128, true, "written for 256 threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto good = *d.new_buffer(16 * 4);
    auto out = *d.new_buffer(c.buffer_floats * 4);
    // Filling with a marker byte lets the later loop prove that no byte of out was written.
    std::memset(out.contents(), 0x7f, out.length());
    auto q = d.new_command_queue();
    auto cb = q.command_buffer();
    auto enc = cb.compute_command_encoder();
    enc.set_pipeline(fill);
    FillParams ok{16, 1.0f};
    enc.set_buffer(good, 0, 0);
    enc.set_bytes(&ok, sizeof ok, 1);
    // A valid 16-element fill is encoded first; afterwards good must still read 0.0, showing the
    // whole command buffer was rejected rather than partly run.
    enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
    auto enc_params = FillParams{c.n, 3.0f};
    enc.set_buffer(out, c.offset, 0);
    if (c.params) enc.set_bytes(&enc_params, sizeof enc_params, 1);
    else enc.set_bytes(&enc_params, 2, 1);
    // Worked case: 511 floats is 2044 bytes, but 512 elements need 2048; with 512 floats at offset
    // 8, only 2048 − 8 = 2040 bytes are bound.
    enc.dispatch_threadgroups({c.groups, 1, 1}, {c.threads, 1, 1});
    enc.end_encoding();
    cb.commit();
    cb.wait_until_completed();
    EXPECT_EQ(cb.status(), CommandBufferStatus::Error);
    ASSERT_TRUE(cb.error());
    EXPECT_NE(cb.error()->find(c.expect), std::string::npos) << *cb.error();
    EXPECT_EQ(static_cast<float*>(good.contents())[0], 0.0f);
    for (size_t i = 0; i < out.length(); ++i)
      ASSERT_EQ(static_cast<unsigned char*>(out.contents())[i], 0x7f);
  }
}

TEST(GpuDevice, EncoderMisuseIsAnErrorNotACrash) {
  Device d = make_device({.threads = 1});
  auto q = d.new_command_queue();
  {
    auto cb = q.command_buffer();
    auto enc = cb.compute_command_encoder();
    // Dispatching with no pipeline set must surface as a command-buffer error.
    enc.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    enc.end_encoding();
    cb.commit();
    cb.wait_until_completed();
    ASSERT_TRUE(cb.error());
    EXPECT_NE(cb.error()->find("without a compute pipeline"), std::string::npos);
  }
  {
    auto buf = *d.new_buffer(64);
    auto cb = q.command_buffer();
    auto enc = cb.compute_command_encoder();
    // Offset 65 lies past a 64-byte buffer; the binding at index 40 and the set_buffer after
    // end_encoding are also misuse, but only "past the buffer" is checked.
    enc.set_buffer(buf, 65, 0);
    enc.set_bytes("x", 1, 40);
    enc.end_encoding();
    enc.set_buffer(buf, 0, 0);
    cb.commit();
    cb.wait_until_completed();
    ASSERT_TRUE(cb.error());
    EXPECT_NE(cb.error()->find("past the buffer"), std::string::npos) << *cb.error();
  }
  {
    auto cb = q.command_buffer();  // never committed: waiting returns at once
    cb.wait_until_completed();
    EXPECT_EQ(cb.status(), CommandBufferStatus::NotEnqueued);
  }
}

TEST(GpuDevice, SetBytesCopiesAtTheCallAndCommandBuffersRunInOrder) {
  Device d = make_device({.threads = 2});
  Library lib = test_library(d);
  auto fill = pipeline(d, lib, "fill_f32");
  auto count = pipeline(d, lib, "count_threadgroups");
  auto out = *d.new_buffer(256 * 4);
  auto counters = *d.new_buffer(9 * 4);
  std::vector<CommandBuffer> committed;
  {
    auto q = d.new_command_queue();
    FillParams p{256, 1.0f};
    auto cb = q.command_buffer();
    auto enc = cb.compute_command_encoder();
    enc.set_pipeline(fill);
    enc.set_buffer(out, 0, 0);
    enc.set_bytes(&p, sizeof p, 1);
    p.value = 9.0f;  // too late: the record was copied
    enc.dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
    enc.end_encoding();
    cb.commit();
    committed.push_back(cb);
    for (int i = 0; i < 3; ++i) {
      auto next = q.command_buffer();
      auto e = next.compute_command_encoder();
      e.set_pipeline(count);
      e.set_buffer(counters, 0, 0);
      // A 3 × 3 grid is nine groups, and three such buffers leave every counter at 3.
      e.dispatch_threadgroups({3, 3, 1}, {1, 1, 1});
      e.end_encoding();
      next.commit();
      committed.push_back(next);
    }
  }  // the queue handle is gone; what was committed still runs
  // The handles are copies kept in the vector, so waiting on them works after the queue handle is
  // gone.
  for (auto& cb : committed) cb.wait_until_completed();
  EXPECT_EQ(static_cast<float*>(out.contents())[255], 1.0f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<uint32_t*>(counters.contents())[i], 3u);
  // Each buffer's start time must not precede the previous buffer's end time, so one queue runs
  // buffers serially in commit order.
  for (size_t i = 1; i < committed.size(); ++i)
    EXPECT_GE(committed[i].gpu_start_time(), committed[i - 1].gpu_end_time());
}

TEST(GpuDevice, ResidencyLocksWithinTheLimit) {
  Device d = make_device({.threads = 1});
  auto b = *d.new_buffer(64 * 1024);
  ResidencySet set;
  set.add_allocation(b);
  EXPECT_EQ(set.allocated_size(), 64u * 1024);
  // Commit is only attempted when can_lock reports that 64 KiB may be locked here.
  if (can_lock(64 * 1024)) {
    EXPECT_TRUE(set.commit().has_value());
  }
  set.remove_all_allocations();
  EXPECT_EQ(set.allocated_size(), 0u);
  // A request for the largest 64-bit size must not be reported as lockable while a lockable limit
  // is also known.
  EXPECT_FALSE(can_lock(~uint64_t{0}) && lockable_bytes().has_value());
}

}  // namespace
}  // namespace qbt::gpu
