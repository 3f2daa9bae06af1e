/*
 * Parses a safetensors file held in memory into a name-ordered table of tensor entries, then hands
 * out views of each tensor's bytes. parse reads the 8-byte little-endian length and parses the
 * JSON header with a callback that catches repeated keys. It then checks each entry's dtype, shape
 * and offsets against the data region before storing it. The map and the data span both point into
 * the caller's bytes, so names and tensor only read ranges that parse has already checked.
 */
#include "download/safetensors.hpp"

#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace qbt::download {

namespace {

using nlohmann::json;

// Holds one row per Dtype enumerator, and dtype_name and dtype_from_name both scan it linearly. A
// type left out here prints as "?" and is refused when a header names it.
constexpr std::array<std::pair<Dtype, std::string_view>, 15> kDtypeNames{{
    {Dtype::BOOL, "BOOL"},
    {Dtype::U8, "U8"},
    {Dtype::I8, "I8"},
    {Dtype::F8_E5M2, "F8_E5M2"},
    {Dtype::F8_E4M3, "F8_E4M3"},
    {Dtype::I16, "I16"},
    {Dtype::U16, "U16"},
    {Dtype::I32, "I32"},
    {Dtype::U32, "U32"},
    {Dtype::I64, "I64"},
    {Dtype::U64, "U64"},
    {Dtype::F16, "F16"},
    {Dtype::BF16, "BF16"},
    {Dtype::F32, "F32"},
    {Dtype::F64, "F64"},
}};

// The format's own reference reader refuses headers beyond this size; a
// larger one is no checkpoint, and parsing it would only cost memory.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// Tensor names come from the file: quote them so that a name holding a line
// break or a quote cannot break the error line that carries it.
std::string quote_name(const std::string& name) {
  // An indent of -1 gives compact one-line text with escapes, and replace swaps invalid UTF-8 for
  // the replacement character instead of throwing.
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts only JSON unsigned integers, so a negative number, a float such as 3.0 or a string
// yields nullopt.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// Parses the header text, refusing a key given twice in one object: two
// entries for one tensor name leave it unclear which one the writer meant.
std::expected<json, std::string> parse_header_json(std::string_view text) {
  // Keeps one key set per object still open, innermost last, so a key counts as repeated only
  // within its own object and the same name in sibling objects passes.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  json::parser_callback_t on_event = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          // Only the first repeated key is kept for the message, and parsing still runs to the
          // end.
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps every value, so the callback only watches the parse and never filters
    // it.
    return true;
  };
  try {
    json header = json::parse(text.begin(), text.end(), on_event);
    if (!duplicate.empty()) return error(fmt::format("duplicate key {} in header", quote_name(duplicate)));
    return header;
  } catch (const json::exception& e) {
    return error(fmt::format("invalid JSON header: {}", e.what()));
  }
}

}  // namespace

std::string_view dtype_name(Dtype dtype) {
  for (const auto& [d, name] : kDtypeNames) {
    if (d == dtype) return name;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& [d, n] : kDtypeNames) {
    if (n == name) return d;
  }
  return std::nullopt;
}

std::size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::BOOL:
    case Dtype::U8:
    case Dtype::I8:
    case Dtype::F8_E5M2:
    case Dtype::F8_E4M3:
      return 1;
    case Dtype::I16:
    case Dtype::U16:
    case Dtype::F16:
    case Dtype::BF16:
      return 2;
    case Dtype::I32:
    case Dtype::U32:
    case Dtype::F32:
      return 4;
    case Dtype::I64:
    case Dtype::U64:
    case Dtype::F64:
      return 8;
  }
  return 0;
}

std::expected<Safetensors, std::string> Safetensors::parse(std::span<const std::uint8_t> file) {
  if (file.size() < 8) {
    return error(fmt::format("file of {} bytes is too short for the 8-byte header length", file.size()));
  }
  std::uint64_t header_len = 0;
  // Builds the length from byte 7 down to byte 0, so byte 0 lands lowest: bytes 10 00 00 00 00 00
  // 00 00 give 16.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | file[static_cast<std::size_t>(i)];
  const std::uint64_t after_len = file.size() - 8;
  // Checked before any header byte is read, so the string_view below never runs past `file`.
  if (header_len > after_len) {
    return error(fmt::format("header length {} exceeds the {} bytes that follow it", header_len, after_len));
  }
  if (header_len > kMaxHeaderBytes) {
    return error(fmt::format("header length {} exceeds the limit of {} bytes", header_len, kMaxHeaderBytes));
  }
  const auto* header_begin = reinterpret_cast<const char*>(file.data() + 8);
  auto header = parse_header_json(std::string_view(header_begin, header_len));
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return error("header is not a JSON object");

  Safetensors result;
  // Header offsets count from here, the first byte after the header. Because header_len is at most
  // file.size() - 8, the sum 8 + header_len cannot overflow.
  result.data_ = file.subspan(8 + header_len);
  const std::uint64_t data_len = result.data_.size();

  for (const auto& [name, info] : header->items()) {
    // The optional metadata entry must be an object, but its contents are not checked.
    if (name == "__metadata__") {
      if (!info.is_object()) return error("__metadata__ is not a JSON object");
      continue;
    }
    const std::string q = quote_name(name);
    if (!info.is_object()) return error(fmt::format("tensor {}: entry is not a JSON object", q));

    const auto dtype_it = info.find("dtype");
    if (dtype_it == info.end() || !dtype_it->is_string()) {
      return error(fmt::format("tensor {}: missing or non-text \"dtype\"", q));
    }
    const auto dtype = dtype_from_name(dtype_it->get_ref<const std::string&>());
    if (!dtype) {
      return error(fmt::format("tensor {}: unknown dtype {}", q, quote_name(dtype_it->get<std::string>())));
    }

    const auto shape_it = info.find("shape");
    if (shape_it == info.end() || !shape_it->is_array()) {
      return error(fmt::format("tensor {}: missing or non-array \"shape\"", q));
    }
    Entry entry{*dtype, {}, 0, 0};
    // Starts from the element width and multiplies by each dimension, so F16 with shape [3, 4]
    // needs 2*3*4 = 24 bytes. An empty shape, a scalar, needs one element's width.
    std::uint64_t bytes = dtype_size(*dtype);
    bool overflow = false;
    for (const auto& dim : *shape_it) {
      const auto d = as_unsigned(dim);
      if (!d) return error(fmt::format("tensor {}: shape holds something other than unsigned integers", q));
      entry.shape.push_back(*d);
      // Once overflow is set, bytes stays 0 for the rest of the loop. A later non-integer
      // dimension is still reported first, because the loop returns on it before the overflow
      // check.
      if (*d != 0 && bytes > UINT64_MAX / *d) overflow = true;
      bytes = overflow ? 0 : bytes * *d;
    }
    if (overflow) return error(fmt::format("tensor {}: shape's byte count overflows", q));

    const auto offsets_it = info.find("data_offsets");
    if (offsets_it == info.end() || !offsets_it->is_array() || offsets_it->size() != 2 ||
        !as_unsigned((*offsets_it)[0]) || !as_unsigned((*offsets_it)[1])) {
      return error(fmt::format("tensor {}: \"data_offsets\" is not a pair of unsigned integers", q));
    }
    entry.begin = *as_unsigned((*offsets_it)[0]);
    entry.end = *as_unsigned((*offsets_it)[1]);
    if (entry.begin > entry.end) {
      return error(fmt::format("tensor {}: data offsets [{}, {}] run backwards", q, entry.begin, entry.end));
    }
    // Together with begin <= end this also bounds begin, so the subspan that tensor() takes stays
    // inside data_.
    if (entry.end > data_len) {
      return error(fmt::format("tensor {}: data offsets [{}, {}] lie outside the {} data bytes", q,
                               entry.begin, entry.end, data_len));
    }
    // Each range's length must equal the shape's byte count; the ranges of different tensors are
    // not compared with one another.
    if (entry.end - entry.begin != bytes) {
      return error(fmt::format("tensor {}: {} data bytes, but {} of shape [{}] needs {}", q,
                               entry.end - entry.begin, dtype_name(*dtype), fmt::join(entry.shape, ", "), bytes));
    }
    // No name can already be present, because parse_header_json refused repeated keys.
    result.tensors_.emplace(name, std::move(entry));
  }
  return result;
}

std::vector<std::string> Safetensors::names() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  // std::map iterates in key order, which yields the ascending order that names() promises.
  for (const auto& [name, entry] : tensors_) out.push_back(name);
  return out;
}

std::expected<TensorView, std::string> Safetensors::tensor(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end()) return error(fmt::format("no tensor named {}", quote_name(name)));
  const Entry& e = it->second;
  // parse bounded begin and end by data_.size(), so this subspan is in range. The view points into
  // the caller's bytes and is valid only while they are.
  return TensorView{e.dtype, e.shape, data_.subspan(e.begin, e.end - e.begin)};
}

}  // namespace qbt::download
