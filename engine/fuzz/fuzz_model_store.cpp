// dictionary: engine/fuzz/dict/json.dict
// options: -close_fd_mask=2
// A model store as the engine reads it: the manifest from the input, and each
// tensor file it names written with exactly the length its entry promises,
// so that loading gets past the size checks to the shape checks, the encoder
// upload, the GPU decoder's construction and the CPU decoder (their set-up
// lines on standard error are discarded). A store's dimensions and shapes may
// disagree in any way; the engine must refuse them, never read or write
// outside a buffer.
#include "decode/gpu_decoder.hpp"
#include "decode/native_decoder.hpp"
#include "fuzz_support.hpp"
#include "gpu/device.hpp"
#include "weights/decoder_weights.hpp"
#include "weights/encoder_upload.hpp"
#include "weights/manifest.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qbt;

// Bounds on what the harness writes and allocates; a store beyond them is
// skipped, as a matter of the fuzzer's memory, not of the engine's checks.
constexpr std::uint64_t kMaxFileBytes = 8ull << 20;
constexpr std::uint64_t kMaxStoreBytes = 24ull << 20;
constexpr std::uint64_t kMaxDecoderWidth = 2048;
constexpr std::uint64_t kMaxDecoderLayers = 8;

bool plain_file_name(const std::string& name) {
  return !name.empty() && name.size() < 200 && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name != "." && name != ".." && name != "manifest.json";
}

// Small positive values in either element type, so the arithmetic stays finite.
void write_tensor_file(const fs::path& path, const std::string& dtype, std::uint64_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  if (dtype == "f32") {
    const std::uint8_t v[4] = {0x00, 0x00, 0x00, 0x3E};  // 0.125f
    for (std::uint64_t i = 0; i < bytes; ++i) data[i] = v[i % 4];
  } else {
    const std::uint8_t v[2] = {0x00, 0x30};  // 0.125 in f16
    for (std::uint64_t i = 0; i < bytes; ++i) data[i] = v[i % 2];
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::uint64_t done = 0; done < bytes;) {
    const ssize_t n = ::write(fd, data.data() + done, bytes - done);
    if (n <= 0) std::abort();
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

const gpu::Device& device() {
  static const gpu::Device d = *gpu::Device::create({.threads = 1, .max_buffer_length = 256ull << 20});
  return d;
}

const gpu::CommandQueue& queue() {
  static const gpu::CommandQueue q = device().new_command_queue();
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path store = fuzz::scratch_dir() / "store";
  std::error_code ec;
  fs::remove_all(store, ec);
  fs::create_directories(store);
  const fs::path manifest_path = store / "manifest.json";
  {
    const int fd = ::open(manifest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))) std::abort();
    ::close(fd);
  }
  const auto manifest = weights::load_manifest(store);
  if (!manifest) return 0;

  std::uint64_t total = 0;
  for (const weights::TensorMeta& t : manifest->tensors) {
    const auto bytes = weights::tensor_byte_count(t);
    if (!bytes || *bytes > kMaxFileBytes || !plain_file_name(t.file)) continue;
    if (fs::exists(store / t.file)) continue;  // the first entry naming a file decides its length
    total += *bytes;
    if (total > kMaxStoreBytes) return 0;
    write_tensor_file(store / t.file, t.dtype, *bytes);
  }

  (void)weights::upload_encoder_weights(*manifest, device());

  // As the engine loads them: into one device buffer that both decoders read.
  auto decoder_weights = weights::load_decoder_weights(*manifest, device());
  if (!decoder_weights || !*decoder_weights) return 0;
  weights::SharedDecoderWeights& w = **decoder_weights;
  if (w.view.d_model > kMaxDecoderWidth || w.view.layers.size() > kMaxDecoderLayers) return 0;
  (void)decode::create_gpu_decoder(device(), queue(), w, decode::WhisperTokenizer{});
  decode::NativeDecoder decoder = decode::create_native_decoder(std::move(w), decode::WhisperTokenizer{}, 1);
  if (decoder.unusable) return 0;
  (void)decode::native_decoder_step(decoder, 50258, 0);
  (void)decode::native_decoder_step(decoder, 50363, 1);
  return 0;
}
