// dictionary: engine/fuzz/dict/json.dict
// The hub checkpoint reader, and the f16 conversion that setup runs on every
// tensor it hands out: nothing either touches may lie outside the file.
#include "download/convert.hpp"
#include "download/safetensors.hpp"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qbt::download;
  // An exact-size heap copy, so a read one byte past the end is caught.
  const std::vector<std::uint8_t> file(data, data + size);
  const auto st = Safetensors::parse(file);
  if (!st) return 0;
  for (const std::string& name : st->names()) {
    const auto view = st->tensor(name);
    if (!view) std::abort();  // a listed name must be found
    if (view->data.size() > 1 << 20) continue;
    const auto f16 = convert_tensor_to_f16(view->data, view->dtype);
    if (f16 && f16->size() != view->data.size() / dtype_size(view->dtype) * 2) std::abort();
  }
  return 0;
}
