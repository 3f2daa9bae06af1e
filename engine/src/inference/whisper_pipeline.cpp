/*
 * Builds the WhisperPipeline for one device. It checks the encoder dimensions, loads each embedded
 * kernel library and makes a compute pipeline state per kernel. It then reads or computes the mel
 * filterbank and uploads it to a device buffer. A required library or kernel ends construction
 * with an error at its first failure, while an optional kernel is kept as an empty optional when
 * it cannot be built. The struct is returned only once every required piece, the filterbank and
 * its buffer exist.
 */
#include "inference/whisper_pipeline.hpp"

#include <fmt/format.h>
#include <system_error>

#include "config/config.hpp"
#include "inference/pipeline.hpp"
#include "platform/console.hpp"
#include "platform/text_file.hpp"
#include "weights/file_io.hpp"

namespace qbt::inference {

using error::EngineError;
using error::fail;

namespace {

// Head width the attention kernels assume; d_model must equal n_heads times it.
constexpr uint64_t HEAD_WIDTH = 64;
// Size of the per-band array in the mel kernels, and so the largest n_mels accepted.
constexpr uint64_t MAX_MEL_BANDS = 128;

// Looks up the library's bytes in the registry by name and turns them into a device library. A
// name absent from the registry gives an inference error saying it is not embedded, and a load
// failure passes its own message through.
Result<gpu::Library> load_library(const gpu::Device& device, gpu::EmbeddedRegistry registry, std::string_view name) {
  auto bytes = gpu::embedded_library(name, registry);
  if (!bytes) {
    return fail(EngineError::inference(fmt::format("Failed to load kernel library '{}': {}", name, "not embedded")));
  }
  auto library = gpu::load_metallib(device, *bytes, name);
  if (!library) return fail(EngineError::inference(library.error()));
  return *std::move(library);
}

// The error from make_pipeline_state is dropped here, so the caller learns only that the kernel is
// absent.
OptionalPipeline optional_pipeline(const gpu::Device& device, const gpu::Library& library, std::string_view name) {
  auto state = make_pipeline_state(device, library, name);
  if (!state) return std::nullopt;
  return *std::move(state);
}

// The bank the mel kernel reads: n_mels rows of 201 floats from the model
// directory, or the computed one.
Result<std::vector<float>> mel_filterbank(uint64_t n_mels) {
  // The config is loaded again on each call to find the model directory.
  const auto path = config::model_dir(config::load_config()) / "mel_fb_whisper.bin";
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A status error is treated like a missing file. The computed bank then uses n_fft 400 and has
  // max(80, n_mels) rows of 201 bins, while the file path below gives exactly n_mels rows.
  if (ec || !std::filesystem::exists(st)) {
    platform::err_line("[mel] WARN: mel_fb_whisper.bin not found, using computed filterbank (less accurate)");
    return load_mel_filterbank(400, n_mels);
  }
  // 80 mels give 80 × 201 × 4 = 64320 bytes, and 128 give 102912.
  const uint64_t expected = n_mels * MEL_BINS * 4;
  const auto read_failed = [&](const std::string& why) {
    return fail(EngineError::inference(
        fmt::format("Failed to read mel filterbank: {}: {}", weights::quote_path(path), why)));
  };
  const auto wrong_size = [&](uint64_t size) {
    return fail(EngineError::inference(
        fmt::format("mel_fb_whisper.bin wrong size: {} (expected {} for n_mels={}) at {}", size, expected, n_mels,
                    weights::quote_path(path))));
  };
  // A FIFO or a device in its place must neither block the start nor be
  // read without end: only a regular file of the exact size is read.
  auto file = platform::open_regular_file(path);
  // Unlike load_mel_filterbank, a file that is present but unreadable or the wrong size is an
  // error here, not a fallback.
  if (!file) return read_failed(file.error());
  if (file->size != expected) return wrong_size(file->size);
  std::vector<uint8_t> bytes(expected);
  auto got = weights::read_at(file->fd.get(), bytes.data(), expected, 0);
  if (!got) return read_failed(got.error());
  // A short read is reported through the same wrong-size message, carrying the count actually
  // read.
  if (*got != expected) return wrong_size(*got);  // it shrank while being read
  platform::err("[mel] Loaded Whisper filterbank ({} mels, {} bins) from {}", n_mels, MEL_BINS,
                weights::quote_path(path));
  return bytes_to_f32(bytes);
}

}  // namespace

// Two failures are told apart: no function of that name in the library, and the device refusing to
// build the state, whose message is kept.
Result<ComputePipelineState> make_pipeline_state(const gpu::Device& device, const gpu::Library& library,
                                                 std::string_view name) {
  auto function = library.new_function(name);
  if (!function) return fail(EngineError::inference(fmt::format("{} not found in library", name)));
  auto state = device.new_compute_pipeline_state(*function);
  if (!state) return fail(EngineError::inference(fmt::format("{} PSO creation failed: {}", name, state.error())));
  return *std::move(state);
}

Result<WhisperPipeline> create_whisper_pipeline(const gpu::Device& device, const gpu::CommandQueue& queue,
                                                uint64_t d_model, uint64_t n_heads, uint64_t n_layers,
                                                uint64_t d_ff, uint64_t n_mels, gpu::EmbeddedRegistry registry) {
  // Every attention kernel takes heads 64 wide; a manifest that says
  // otherwise would have them read past each row.
  if (n_heads == 0 || d_model != n_heads * HEAD_WIDTH) {
    // Reached when n_heads is 0, which would otherwise let a d_model of 0 pass the product test,
    // or when the product differs. 512 with 8 heads passes, and 512 with 6 fails.
    return fail(EngineError::inference(fmt::format(
        "Unsupported encoder dimensions: d_model {} with {} heads (heads must be 64 wide)", d_model, n_heads)));
  }
  // The mel kernels hold one value per band in a 128-slot array.
  if (n_mels > MAX_MEL_BANDS) {
    return fail(EngineError::inference(
        fmt::format("Unsupported encoder dimensions: n_mels {} (at most {})", n_mels, MAX_MEL_BANDS)));
  }

// Each macro declares its variable in this function's scope and returns the callee's error
// unchanged on failure. The first missing library or required kernel therefore ends construction,
// and nothing after it is built.
#define QBT_REQUIRE(var, lib, name)                          \
  auto var = make_pipeline_state(device, lib, name);         \
  if (!var) return fail(std::move(var.error()))
#define QBT_LIBRARY(var, name)                               \
  auto var = load_library(device, registry, name);           \
  if (!var) return fail(std::move(var.error()))

  // Each library is loaded before the kernels taken from it; the library handles are locals and
  // are not stored in the pipeline.
  QBT_LIBRARY(mel_lib, "mel_preprocess");
  QBT_REQUIRE(preemphasis, *mel_lib, "preemphasis_inplace");
  QBT_REQUIRE(mel_compute, *mel_lib, "mel_compute");
  QBT_REQUIRE(mel_normalize, *mel_lib, "mel_normalize");

  QBT_LIBRARY(stem_lib, "whisper_conv_stem");
  QBT_REQUIRE(stem_l1, *stem_lib, "whisper_conv_stem_l1");
  QBT_REQUIRE(stem_l2, *stem_lib, "whisper_conv_stem_l2");
  // Optional kernels never stop construction; a failure leaves the member empty.
  auto fused_conv_stem = optional_pipeline(device, *stem_lib, "fused_conv_stem");

  QBT_LIBRARY(enc_lib, "whisper_encoder");
  QBT_REQUIRE(enc_init, *enc_lib, "whisper_encoder_init");
  QBT_REQUIRE(enc_ffn, *enc_lib, "whisper_encoder_ffn");
  QBT_REQUIRE(enc_kv, *enc_lib, "whisper_encoder_kv_proj");
  QBT_REQUIRE(enc_attn, *enc_lib, "whisper_encoder_attn");
  auto attn_ffn = optional_pipeline(device, *enc_lib, "whisper_encoder_attn_ffn");
  QBT_REQUIRE(enc_final, *enc_lib, "whisper_encoder_final_ln");

  QBT_LIBRARY(gemm_lib, "whisper_tiled_gemm");
  QBT_REQUIRE(gemm, *gemm_lib, "tiled_gemm_f16");
  auto bk16 = optional_pipeline(device, *gemm_lib, "tiled_gemm_f16_bk16");
  auto direct = optional_pipeline(device, *gemm_lib, "tiled_gemm_direct_f16");
  auto hybrid = optional_pipeline(device, *gemm_lib, "tiled_gemm_hybrid_f16");
  auto big = optional_pipeline(device, *gemm_lib, "tiled_gemm_big_f16");
  auto coop = optional_pipeline(device, *gemm_lib, "tiled_gemm_coop_f16");
  auto q4 = optional_pipeline(device, *gemm_lib, "tiled_gemm_q4_bk16");
  auto doublebuf = optional_pipeline(device, *gemm_lib, "tiled_gemm_doublebuf_f16");
  auto fused_ln = optional_pipeline(device, *gemm_lib, "fused_ln_gemm_f16");
  auto reduced_occ = optional_pipeline(device, *gemm_lib, "encoder_gemm_reduced_occ");
  QBT_REQUIRE(layernorm, *gemm_lib, "layernorm_f16");

  QBT_LIBRARY(attn_lib, "whisper_flash_attn");
  QBT_REQUIRE(flash, *attn_lib, "tiled_flash_attn_f16");
  auto flash_v2 = optional_pipeline(device, *attn_lib, "tiled_flash_attn_v2_f16");
  auto flash_v3 = optional_pipeline(device, *attn_lib, "tiled_flash_attn_v3_f16");
  auto flash_exp = optional_pipeline(device, *attn_lib, "flash_attn_tiled_v2_exp");
  auto warp = optional_pipeline(device, *attn_lib, "warp_flash_attn_f16");
  auto warp_v2 = optional_pipeline(device, *attn_lib, "warp_flash_attn_v2_f16");
  auto multiq = optional_pipeline(device, *attn_lib, "warp_flash_attn_multiq_f16");
  auto split_partial = optional_pipeline(device, *attn_lib, "split_k_flash_attn_partial_f16");
  auto split_combine = optional_pipeline(device, *attn_lib, "split_k_flash_attn_combine_f16");
#undef QBT_REQUIRE
#undef QBT_LIBRARY

  // The filterbank is loaded only after every kernel is built, so a kernel failure returns before
  // any file is read or any mel message is printed.
  auto bank = mel_filterbank(n_mels);
  if (!bank) return fail(std::move(bank.error()));
  // The byte size is the float count times 4, so the buffer's row count follows the bank: n_mels
  // rows from the file, or max(80, n_mels) when computed.
  auto mel_fb = device.new_buffer_with_bytes(bank->data(), bank->size() * sizeof(float));
  if (!mel_fb) return fail(EngineError::inference("Failed to create mel_fb buffer"));

  // Designated initializers must follow the struct's declaration order, so a new member goes here
  // in the same position it holds in WhisperPipeline. Required states are unwrapped with *, and
  // optional ones are moved as optionals.
  return WhisperPipeline{
      .device = device,
      .queue = queue,
      .preemphasis_inplace = *std::move(preemphasis),
      .mel_compute = *std::move(mel_compute),
      .mel_normalize = *std::move(mel_normalize),
      .whisper_conv_stem_l1 = *std::move(stem_l1),
      .whisper_conv_stem_l2 = *std::move(stem_l2),
      .whisper_encoder_init = *std::move(enc_init),
      .whisper_encoder_ffn = *std::move(enc_ffn),
      .whisper_encoder_kv_proj = *std::move(enc_kv),
      .whisper_encoder_attn = *std::move(enc_attn),
      .whisper_encoder_final_ln = *std::move(enc_final),
      .tiled_gemm_f16 = *std::move(gemm),
      .layernorm_f16 = *std::move(layernorm),
      .tiled_flash_attn_f16 = *std::move(flash),
      .fused_conv_stem = std::move(fused_conv_stem),
      .whisper_encoder_attn_ffn = std::move(attn_ffn),
      .tiled_gemm_f16_bk16 = std::move(bk16),
      .tiled_gemm_direct_f16 = std::move(direct),
      .tiled_gemm_hybrid_f16 = std::move(hybrid),
      .tiled_gemm_big_f16 = std::move(big),
      .tiled_gemm_coop_f16 = std::move(coop),
      .tiled_gemm_q4_bk16 = std::move(q4),
      .tiled_gemm_doublebuf_f16 = std::move(doublebuf),
      .fused_ln_gemm_f16 = std::move(fused_ln),
      .encoder_gemm_reduced_occ = std::move(reduced_occ),
      .tiled_flash_attn_v2_f16 = std::move(flash_v2),
      .tiled_flash_attn_v3_f16 = std::move(flash_v3),
      .flash_attn_tiled_v2_exp = std::move(flash_exp),
      .warp_flash_attn_f16 = std::move(warp),
      .warp_flash_attn_v2_f16 = std::move(warp_v2),
      .warp_flash_attn_multiq_f16 = std::move(multiq),
      .split_k_flash_attn_partial_f16 = std::move(split_partial),
      .split_k_flash_attn_combine_f16 = std::move(split_combine),
      .mel_fb = *std::move(mel_fb),
      .d_model = d_model,
      .n_heads = n_heads,
      .n_layers = n_layers,
      .d_ff = d_ff,
      .n_mels = n_mels,
  };
}

}  // namespace qbt::inference
