/*
 * Reads a model directory's manifest.json into a WhisperManifest and supplies the size and naming
 * rules the rest of the store uses. load_manifest reads the file under a size limit and requires
 * valid UTF-8. parse_manifest then drives the library's event reader with TrackingIterator and
 * StrictBuilder; the iterator records the furthest character read in a pointer both share, so the
 * builder can place a repeated key by line and column. The built ordered document is converted
 * field by field in document order, stopping at the first wrong type, and then the first missing
 * required field is reported. Last, d_k must be 64 and dir is set; manifest_json_text writes a
 * manifest back out as text.
 */
#include "weights/manifest.hpp"

#include "weights/file_io.hpp"
#include "platform/text_file.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace qbt::weights {

namespace {

// Keeps the document's key order, so the first problem reported is the
// first one in the text, as a streaming reader would find it.
using ojson = nlohmann::ordered_json;

// A character iterator that records how far the JSON reader has read, so a
// problem found in a callback can be placed by line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `furthest` is shared by every copy, the end iterator included, so the high-water mark survives
  // the reader copying or advancing its own iterator; the caller must start it at the text's first
  // character.
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality compares positions only, which is all the reader needs to find the end of input.
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

std::string line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_nl = before.rfind('\n');
  const size_t column = last_nl == std::string_view::npos ? offset : offset - last_nl - 1;
  return fmt::format("line {} column {}", line, column);
}

// Builds the document like the library's own reader and additionally refuses
// a key given twice in one object, which the library would silently take.
class StrictBuilder {
 public:
  using number_integer_t = ojson::number_integer_t;
  using number_unsigned_t = ojson::number_unsigned_t;
  using number_float_t = ojson::number_float_t;
  using string_t = ojson::string_t;
  using binary_t = ojson::binary_t;

  // `furthest` must be the pointer the TrackingIterators update, so a duplicate key's message
  // reflects how far reading had got when the key was reported.
  StrictBuilder(std::string_view text, const char* const* furthest) : text_(text), furthest_(furthest) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(ojson::binary(std::move(v))); }

  // Each open container gets an entry on stack_ and a key set on keys_, and its end call pops
  // both. The container is placed in its parent first, so the pushed pointer refers to where it
  // actually lives.
  bool start_object(std::size_t) {
    ojson* obj = put_container(ojson::object());
    stack_.push_back(obj);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}` at {}", k,
                           line_column(text_, static_cast<size_t>(*furthest_ - text_.data())));
      return false;
    }
    // The reader reports a value right after its key, so one pending slot is enough for
    // put_container.
    pending_key_ = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put_container(ojson::array()));
    keys_.emplace_back();  // keeps keys_ aligned with stack_
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // Returning false ends the parse and makes sax_parse return false, after which parse_manifest
  // reports error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // names the problem and its line and column.
    std::string what = ex.what();
    if (!what.empty() && what.front() == '[') {
      const size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    error_ = what;
    return false;
  }

  ojson take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Scalars take the same placement path as containers; the returned pointer matters only for
  // containers.
  bool put(ojson v) {
    put_container(std::move(v));
    return true;
  }
  // With no open container the value becomes the root. Strict parsing refuses anything after the
  // first complete value, so this happens once.
  ojson* put_container(ojson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ojson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // In an object the value goes under the key reported just before it; operator[] creates the
    // slot at the end, keeping the text's order.
    ojson& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  std::string_view text_;
  const char* const* furthest_;
  ojson root_;
  std::vector<ojson*> stack_;  // stable: children are only appended to the innermost container
  // One set per open container, arrays included with an empty set, so back() always belongs to the
  // innermost container.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

// Renders a value for type messages: integers as read, floats in the library's own number form,
// and strings quoted and escaped as JSON, with invalid UTF-8 replaced instead of throwing.
std::string describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case ojson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case ojson::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case ojson::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, ojson::error_handler_t::replace));
    case ojson::value_t::array: return "an array";
    case ojson::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

std::string invalid(std::string_view where, const ojson& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", where, describe(v), expected);
}

// Non-negative integers arrive as number_unsigned and negative ones as number_integer, so
// negatives and floats such as 3.0 are refused; -1 for d_model gives "invalid type for `d_model`:
// integer `-1`, expected an unsigned integer".
std::expected<uint64_t, std::string> as_unsigned(const ojson& v, std::string_view where) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // "-0" is the only integer the library keeps signed that is not negative.
  if (v.is_number_integer() && v.get<int64_t>() == 0) return 0;
  return std::unexpected(invalid(where, v, "an unsigned integer"));
}

std::expected<std::string, std::string> as_string(const ojson& v, std::string_view where) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid(where, v, "a string"));
}

// A null gives an empty optional; a key left out of the document also leaves the dimension unset,
// so both are treated alike.
std::expected<std::optional<uint64_t>, std::string> as_optional_unsigned(const ojson& v,
                                                                          std::string_view where) {
  if (v.is_null()) return std::optional<uint64_t>{};
  auto u = as_unsigned(v, where);
  if (!u) return std::unexpected(u.error());
  return std::optional<uint64_t>{*u};
}

// Checks one entry of "tensors", where `index` serves only to name it in messages, as in
// tensors[2].shape[1]. Keys are taken in document order, so the first bad one in the text is
// reported. Missing fields are reported afterwards in the fixed order name, shape, dtype, file,
// whatever the text's order.
std::expected<TensorMeta, std::string> tensor_from_json(const ojson& v, size_t index) {
  const std::string at = fmt::format("tensors[{}]", index);
  if (!v.is_object()) return std::unexpected(invalid(at, v, "a tensor entry object"));
  TensorMeta t;
  // Indexed as in `names` below, which is not the order in which the branches test the keys.
  bool seen[4] = {};
  for (const auto& [key, val] : v.items()) {
    const std::string where = fmt::format("{}.{}", at, key);
    if (key == "name" || key == "dtype" || key == "file") {
      auto s = as_string(val, where);
      if (!s) return std::unexpected(s.error());
      if (key == "name") { t.name = std::move(*s); seen[0] = true; }
      else if (key == "dtype") { t.dtype = std::move(*s); seen[2] = true; }
      else { t.file = std::move(*s); seen[3] = true; }
    } else if (key == "shape") {
      // An empty array is accepted and gives a shape of one element.
      if (!val.is_array()) return std::unexpected(invalid(where, val, "an array of unsigned integers"));
      t.shape.reserve(val.size());
      for (size_t k = 0; k < val.size(); ++k) {
        auto d = as_unsigned(val[k], fmt::format("{}[{}]", where, k));
        if (!d) return std::unexpected(d.error());
        t.shape.push_back(*d);
      }
      seen[1] = true;
    }
    // "bytes" and keys this reader does not know are skipped.
  }
  static constexpr const char* names[] = {"name", "shape", "dtype", "file"};
  for (size_t k = 0; k < 4; ++k) {
    if (!seen[k]) return std::unexpected(fmt::format("missing field `{}` in {}", names[k], at));
  }
  return t;
}

// Same pattern for the whole document: unknown keys are ignored, optional dimensions may be null
// or absent, and the seven required ones are checked only after every key has been read, in enum
// order.
std::expected<WhisperManifest, std::string> manifest_from_json(const ojson& root) {
  if (!root.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a Whisper manifest object", describe(root)));
  }
  WhisperManifest m;
  enum Req { kModel, kDModel, kNHeads, kNLayers, kDFf, kDK, kTensors, kCount };
  bool seen[kCount] = {};
  for (const auto& [key, val] : root.items()) {
    // A default-constructed value holds success, so a branch that sets nothing passes the check at
    // the end of the loop.
    std::expected<void, std::string> ok;
    // The lambdas capture the current entry's `val` and `key`, so messages name the top-level key,
    // such as `n_heads`.
    const auto take_u64 = [&](uint64_t& out, Req r) {
      auto u = as_unsigned(val, key);
      if (!u) return std::expected<void, std::string>(std::unexpected(u.error()));
      out = *u;
      seen[r] = true;
      return std::expected<void, std::string>();
    };
    const auto take_opt = [&](std::optional<uint64_t>& out) {
      auto u = as_optional_unsigned(val, key);
      if (!u) return std::expected<void, std::string>(std::unexpected(u.error()));
      out = *u;
      return std::expected<void, std::string>();
    };
    // A wrong type for model returns at once instead of going through ok.
    if (key == "model") {
      auto s = as_string(val, key);
      if (!s) return std::unexpected(s.error());
      m.model = std::move(*s);
      seen[kModel] = true;
    } else if (key == "d_model") {
      ok = take_u64(m.d_model, kDModel);
    } else if (key == "n_heads") {
      ok = take_u64(m.n_heads, kNHeads);
    } else if (key == "n_layers") {
      ok = take_u64(m.n_layers, kNLayers);
    } else if (key == "d_ff") {
      ok = take_u64(m.d_ff, kDFf);
    } else if (key == "d_k") {
      ok = take_u64(m.d_k, kDK);
    } else if (key == "n_mels") {
      ok = take_opt(m.n_mels);
    } else if (key == "vocab_size") {
      ok = take_opt(m.vocab_size);
    } else if (key == "n_decoder_layers") {
      ok = take_opt(m.n_decoder_layers);
    } else if (key == "max_target_positions") {
      ok = take_opt(m.max_target_positions);
    } else if (key == "tensors") {
      // Each entry's error is returned unchanged, since it already names the entry's index.
      if (!val.is_array()) return std::unexpected(invalid(key, val, "an array of tensor entries"));
      m.tensors.reserve(val.size());
      for (size_t i = 0; i < val.size(); ++i) {
        auto t = tensor_from_json(val[i], i);
        if (!t) return std::unexpected(t.error());
        m.tensors.push_back(std::move(*t));
      }
      seen[kTensors] = true;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  static constexpr const char* required[kCount] = {"model", "d_model", "n_heads", "n_layers",
                                                   "d_ff",  "d_k",     "tensors"};
  for (size_t r = 0; r < kCount; ++r) {
    if (!seen[r]) return std::unexpected(fmt::format("missing field `{}`", required[r]));
  }
  return m;
}

std::expected<WhisperManifest, std::string> parse_manifest(std::string_view text) {
  // The high-water mark starts at the text's first character and only moves forward.
  const char* furthest = text.data();
  StrictBuilder builder(text, &furthest);
  bool ok = false;
  try {
    ok = ojson::sax_parse(TrackingIterator(text.data(), &furthest),
                          TrackingIterator(text.data() + text.size(), &furthest), &builder,
                          nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // The reader reports through parse_error; this only guards allocation.
    return std::unexpected(std::string(e.what()));
  }
  // Both ways the parse can stop early, a syntax error or a repeated key, leave their message in
  // the builder.
  if (!ok) return std::unexpected(builder.error());
  return manifest_from_json(builder.take_root());
}

}  // namespace

// Failing to read the file or finding invalid UTF-8 gives "Failed to read <quoted path>: reason".
// A JSON or field problem is wrapped in "Failed to parse Whisper manifest JSON: ". A wrong d_k
// gets a message of its own.
std::expected<WhisperManifest, std::string> load_manifest(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "manifest.json";
  // A FIFO or a device in the manifest's place must neither hang nor exhaust memory.
  auto bytes = platform::read_regular_file(path, platform::kManifestFileLimit);
  if (!bytes) return std::unexpected(read_failure(path, bytes.error()));
  const std::string_view text(*bytes);
  // UTF-8 is checked before parsing, so invalid text gets this one message rather than a parser
  // error.
  if (!platform::is_valid_utf8(text)) return std::unexpected(read_failure(path, "stream did not contain valid UTF-8"));

  auto manifest = parse_manifest(text);
  if (!manifest) {
    return std::unexpected(fmt::format("Failed to parse Whisper manifest JSON: {}", manifest.error()));
  }
  // Checked only after parsing, so a manifest with no d_k reports the missing field instead.
  if (manifest->d_k != 64) {
    return std::unexpected(
        fmt::format("Expected d_k=64, got {} — all Whisper variants use d_k=64", manifest->d_k));
  }
  // dir is set last, from the argument, never from the file's contents.
  manifest->dir = dir;
  return manifest;
}

// An explicit n_mels wins even when it is 0. Otherwise both substrings must appear somewhere in
// the name, case-sensitively: "large-v3" gives 128, while "large-v2" and "v3-small" give 80.
uint64_t effective_n_mels(std::string_view model, std::optional<uint64_t> n_mels) {
  if (n_mels) return *n_mels;
  const bool large_v3 = model.find("v3") != std::string_view::npos &&
                        model.find("large") != std::string_view::npos;
  return large_v3 ? 128 : 80;
}

uint64_t effective_n_mels(const WhisperManifest& manifest) {
  return effective_n_mels(manifest.model, manifest.n_mels);
}

std::optional<uint64_t> dtype_size(std::string_view dtype) {
  if (dtype == "f16") return 2;
  if (dtype == "f32") return 4;
  return std::nullopt;
}

// An empty shape gives 1 and any zero dimension gives 0. On overflow the wrapped product left in n
// is discarded.
std::optional<uint64_t> element_count(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

// An f16 tensor of shape [384, 80, 3] has 92160 elements, so 184320 bytes. An unknown dtype, an
// overflowing element count or an overflowing byte product all give none.
std::optional<uint64_t> tensor_byte_count(const TensorMeta& tensor) {
  const auto size = dtype_size(tensor.dtype);
  const auto count = element_count(tensor.shape);
  uint64_t bytes = 0;
  if (!size || !count || __builtin_mul_overflow(*count, *size, &bytes)) return std::nullopt;
  return bytes;
}

// Both replacements run over the whole name, so every separator becomes an underscore, and "a.b"
// and "a/b" give the same file name.
std::string tensor_file_name(std::string_view tensor_name) {
  std::string file(tensor_name);
  std::replace(file.begin(), file.end(), '.', '_');
  std::replace(file.begin(), file.end(), '/', '_');
  return file + ".bin";
}

// An entry whose byte count is unknown or overflows is written with "bytes" 0.
std::string manifest_json_text(const WhisperManifest& m) {
  // nlohmann::json keeps object keys sorted, which is the written order.
  using json = nlohmann::json;
  // An absent dimension is written as null rather than left out, so every key is present.
  const auto opt = [](const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  json tensors = json::array();
  for (const TensorMeta& t : m.tensors) {
    tensors.push_back({{"bytes", tensor_byte_count(t).value_or(0)},
                       {"dtype", t.dtype},
                       {"file", t.file},
                       {"name", t.name},
                       {"shape", t.shape}});
  }
  json root = {{"d_ff", m.d_ff},
               {"d_k", m.d_k},
               {"d_model", m.d_model},
               {"max_target_positions", opt(m.max_target_positions)},
               {"model", m.model},
               {"n_decoder_layers", opt(m.n_decoder_layers)},
               {"n_heads", m.n_heads},
               {"n_layers", m.n_layers},
               {"n_mels", opt(m.n_mels)},
               {"tensors", std::move(tensors)},
               {"vocab_size", opt(m.vocab_size)}};
  // The replace handler writes invalid UTF-8 in strings as a replacement character instead of
  // throwing; dump adds no newline.
  return root.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace qbt::weights
