#pragma once
// Reader of the safetensors checkpoint format: an 8-byte little-endian header
// length, a JSON header naming every tensor's element type, shape and byte
// range, then the data. The whole header is checked when the file is parsed,
// so every tensor handed out afterwards lies inside the data.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbt::download {

enum class Dtype { BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, I32, U32, I64, U64, F16, BF16, F32, F64 };

// The type's name as the format spells it ("F16", "I64", ...).
std::string_view dtype_name(Dtype dtype);
std::optional<Dtype> dtype_from_name(std::string_view name);
std::size_t dtype_size(Dtype dtype);

struct TensorView {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;
};

// A parsed checkpoint; it points into the bytes it was parsed from, which the
// caller keeps alive (a MappedFile).
class Safetensors {
 public:
  // Refuses every malformed file with a message; never reads outside `file`.
  static std::expected<Safetensors, std::string> parse(std::span<const std::uint8_t> file);

  // Names in ascending order.
  std::vector<std::string> names() const;
  std::size_t size() const { return tensors_.size(); }
  std::expected<TensorView, std::string> tensor(const std::string& name) const;

 private:
  struct Entry {
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin;
    std::uint64_t end;
  };
  std::map<std::string, Entry> tensors_;
  std::span<const std::uint8_t> data_;
};

}  // namespace qbt::download
