// dictionary: engine/fuzz/dict/json.dict
// The model store's "manifest.json", read from a directory as the engine
// does. What the reader accepts must survive the writer's form unchanged.
#include "fuzz_support.hpp"
#include "weights/manifest.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

// Compares every dimension field, then each tensor's name, shape, dtype and file by position, so a
// reordered tensor list counts as different.
bool same(const qbt::weights::WhisperManifest& a, const qbt::weights::WhisperManifest& b) {
  if (a.model != b.model || a.d_model != b.d_model || a.n_heads != b.n_heads || a.n_layers != b.n_layers ||
      a.d_ff != b.d_ff || a.d_k != b.d_k || a.n_mels != b.n_mels || a.vocab_size != b.vocab_size ||
      a.n_decoder_layers != b.n_decoder_layers || a.max_target_positions != b.max_target_positions ||
      a.tensors.size() != b.tensors.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.tensors.size(); ++i) {
    const auto& x = a.tensors[i];
    const auto& y = b.tensors[i];
    if (x.name != y.name || x.shape != y.shape || x.dtype != y.dtype || x.file != y.file) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qbt::weights;
  // load_manifest reads from a directory, so the input becomes manifest.json in the scratch
  // directory.
  qbt::fuzz::write_scratch_file("manifest.json", data, size);
  const auto manifest = load_manifest(qbt::fuzz::scratch_dir());
  if (!manifest) return 0;
  // The results are discarded: these calls only run on an accepted record so that any
  // out-of-bounds or arithmetic fault surfaces under the sanitizers.
  for (const TensorMeta& t : manifest->tensors) (void)tensor_byte_count(t);
  (void)effective_n_mels(*manifest);

  const std::string text = manifest_json_text(*manifest);
  // The writer's text replaces the input in the same file, so the second load goes through the
  // same path as the first.
  qbt::fuzz::write_scratch_file("manifest.json", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto again = load_manifest(qbt::fuzz::scratch_dir());
  // Aborts if the written form is refused or reads back as a different record, printing the text
  // and either the reader's error or a note that the record differs.
  if (!again || !same(*again, *manifest)) {
    std::fprintf(stderr, "written manifest does not read back as the record:\n%s\n%s\n", text.c_str(),
                 again ? "(different record)" : again.error().c_str());
    std::abort();
  }
  return 0;
}
