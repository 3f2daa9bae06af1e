/*
 * Reads and writes the engine's TOML settings file. Loading goes through read_config: stat (a
 * missing path gives the defaults), a bounded read of a regular file, a UTF-8 check, then
 * parse_config. parse_config parses with toml++ and has read_record copy each known key through a
 * SectionReader, which keeps the default for an absent key. A wrong type or an out-of-range
 * integer becomes a message located by describe, and keys it does not list are never looked at.
 * Saving has serialize_config check and render every field in a fixed order, write_file put the
 * text into "config.toml.tmp", and save_config rename that over the real file.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <toml++/toml.h>

#include "platform/console.hpp"
#include "platform/file_create.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace qbt::config {
namespace {

// Expanded on every config_path call, so a changed HOME is followed.
constexpr std::string_view kConfigFile = "~/.config/quibbit/config.toml";
// Upper bound for the uint32 fields.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// TOML integers are signed 64-bit, so the uint64 gpu_timeout_ms can only be read or written up to
// int64's maximum.
constexpr std::uint64_t kTomlIntMax = std::numeric_limits<std::int64_t>::max();

std::string errno_text(int err) { return std::strerror(err); }

// ---- reading ---------------------------------------------------------------

// The reader's description of a problem: where it is and what the line says,
// so a user can find it without counting lines.
std::string describe(std::string_view text, const toml::source_position& at, std::string_view what) {
  // Skips at.line - 1 lines. A position past the last line leaves an empty quote rather than
  // failing.
  std::string_view rest = text;
  for (toml::source_index line = 1; line < at.line; ++line) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  std::string_view quoted = rest.substr(0, rest.find('\n'));
  // A CRLF file would otherwise show a stray carriage return at the end of the quote.
  if (!quoted.empty() && quoted.back() == '\r') quoted.remove_suffix(1);
  // At most 160 bytes of the line are shown. Control characters other than tab become '?' one for
  // one, so indices in shown and quoted still match.
  constexpr std::size_t kMaxQuote = 160;
  std::string shown;
  for (std::size_t i = 0; i < quoted.size() && shown.size() < kMaxQuote; ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    shown += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
  }
  // Never cut a multi-byte character in half.
  while (shown.size() < quoted.size() && !shown.empty() &&
         (static_cast<unsigned char>(quoted[shown.size()]) & 0xC0) == 0x80) {
    shown.pop_back();
  }
  // The ellipsis marks only a quote that was actually shortened.
  if (shown.size() < quoted.size()) shown += "...";
  return fmt::format("line {}, column {}: {}; the line reads: {}", at.line, at.column, what, shown);
}

// The article-bearing names used in "found ..." messages; any other node type reads "a value".
std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
  }
}

// Reads the keys of one section; a key that is absent keeps its default.
class SectionReader {
 public:
  SectionReader(std::string_view text, std::string_view section, const toml::table* table)
      : text_(text), section_(section), table_(table) {}

  // For a plain string field; a present key replaces the default.
  std::expected<void, std::string> text(std::string_view key, std::string& out) {
    const toml::node* node = find(key);
    if (!node) return {};
    if (!node->is_string()) return wrong_type(*node, key, "a string");
    out = node->as_string()->get();
    return {};
  }

  // For an optional field such as audio.hotkey: an absent key leaves it as it was, which is
  // nullopt in a fresh Config.
  std::expected<void, std::string> text(std::string_view key, std::optional<std::string>& out) {
    const toml::node* node = find(key);
    if (!node) return {};
    if (!node->is_string()) return wrong_type(*node, key, "a string");
    out = node->as_string()->get();
    return {};
  }

  // Only a TOML boolean is accepted; 1 or "true" is a type error.
  std::expected<void, std::string> boolean(std::string_view key, bool& out) {
    const toml::node* node = find(key);
    if (!node) return {};
    if (!node->is_boolean()) return wrong_type(*node, key, "true or false");
    out = node->as_boolean()->get();
    return {};
  }

  template <class U>
  std::expected<void, std::string> integer(std::string_view key, U& out, std::uint64_t max) {
    const toml::node* node = find(key);
    if (!node) return {};
    const std::string expected = fmt::format("an integer from 0 to {}", max);
    if (!node->is_integer()) return wrong_type(*node, key, expected);
    const std::int64_t value = node->as_integer()->get();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
      return std::unexpected(describe(
          text_, node->source().begin,
          fmt::format("{}.{} must be {}, found {}", section_, key, expected, value)));
    }
    out = static_cast<U>(value);
    return {};
  }

 private:
  // A null table, meaning the section is absent, makes every key absent, so the whole section
  // keeps its defaults.
  const toml::node* find(std::string_view key) const { return table_ ? table_->get(key) : nullptr; }

  std::unexpected<std::string> wrong_type(const toml::node& node, std::string_view key,
                                          std::string_view expected) const {
    return std::unexpected(describe(
        text_, node.source().begin,
        fmt::format("{}.{} must be {}, found {}", section_, key, expected, type_name(node))));
  }

  std::string_view text_;
  std::string_view section_;
  const toml::table* table_;
};

// The section's table, none when the file leaves the section out, or an error
// when the name holds something other than a table.
std::expected<const toml::table*, std::string> section(std::string_view text, const toml::table& root,
                                                      std::string_view name) {
  // An absent section gives a null table, not an error.
  const toml::node* node = root.get(name);
  if (!node) return nullptr;
  if (!node->is_table()) {
    return std::unexpected(describe(text, node->source().begin,
                                    fmt::format("{} must be a table, found {}", name, type_name(*node))));
  }
  return node->as_table();
}

// Each section is checked to be a table before any of its keys is read, so "audio = 5" is reported
// as a section error.
std::expected<Config, std::string> read_record(std::string_view text, const toml::table& root) {
  Config c;
  auto audio = section(text, root, "audio");
  if (!audio) return std::unexpected(audio.error());
  auto model = section(text, root, "model");
  if (!model) return std::unexpected(model.error());
  auto output = section(text, root, "output");
  if (!output) return std::unexpected(output.error());
  auto perf = section(text, root, "performance");
  if (!perf) return std::unexpected(perf.error());

  SectionReader a(text, "audio", *audio);
  SectionReader m(text, "model", *model);
  SectionReader o(text, "output", *output);
  SectionReader p(text, "performance", *perf);
  // Every element of the braced list is evaluated, left to right, before the loop runs. All reads
  // therefore happen even after one fails, and the loop returns the first failure in list order.
  for (auto step : {
           a.integer("sample_rate", c.audio.sample_rate, kU32Max),
           a.integer("hotkey_code", c.audio.hotkey_code, kU32Max),
           a.text("hotkey", c.audio.hotkey),
           m.text("weights_dir", c.model.weights_dir),
           m.text("whisper_model", c.model.whisper_model),
           m.text("language", c.model.language),
           m.boolean("translate", c.model.translate),
           o.boolean("clipboard", c.output.clipboard),
           o.boolean("stdout", c.output.stdout),
           o.text("log_file", c.output.log_file),
           p.integer("warmup_runs", c.performance.warmup_runs, kU32Max),
           p.integer("gpu_timeout_ms", c.performance.gpu_timeout_ms, kTomlIntMax),
       }) {
    if (!step) return std::unexpected(step.error());
  }
  return c;
}

// Reads the whole file; the error is the system's text. A FIFO or a device
// in the file's place is refused, so it can neither hang nor exhaust memory.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return platform::read_regular_file(path, platform::kConfigFileLimit);
}

// Why the file gave no record: it could not be read, or not parsed.
struct LoadFailure {
  // true: the file could not be read (stat, read or UTF-8); false: it was read but did not parse.
  // The flag picks the word "read" or "parse" in messages.
  bool read = true;
  std::string detail;
};

// The file's record; the defaults when there is no file.
std::expected<Config, LoadFailure> read_config(const std::filesystem::path& path) {
  struct stat st {};
  // ENOENT and ENOTDIR, a missing file or a path component that is not a directory, mean there is
  // no file, and the defaults are used without a message. Any other stat error is a read failure.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Config{};
    return std::unexpected(LoadFailure{true, errno_text(errno)});
  }
  auto text = read_file(path);
  // Invalid UTF-8 is reported as a read failure, before the parser sees the text.
  if (text && !platform::is_valid_utf8(*text)) text = std::unexpected("stream did not contain valid UTF-8");
  if (!text) return std::unexpected(LoadFailure{true, text.error()});
  auto config = parse_config(*text);
  if (!config) return std::unexpected(LoadFailure{false, config.error()});
  return *config;
}

// ---- writing ---------------------------------------------------------------

bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || (c < 0x20 && c != '\t') || c == 0x7f; }

std::string toml_text(std::string_view s) {
  bool plain = true, has_single = false, has_break = false, has_other_control = false;
  for (unsigned char c : s) {
    plain = plain && !needs_escape(c);
    has_single = has_single || c == '\'';
    has_break = has_break || c == '\n' || c == '\r';
    has_other_control = has_other_control || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
  }
  if (plain) return fmt::format("\"{}\"", s);
  // A literal string keeps a path like "shift+\" readable, but it has no
  // escapes, so it cannot hold a single quote or a control character.
  if (!has_single && !has_break && !has_other_control) return fmt::format("'{}'", s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      // A tab may stand unescaped in a TOML basic string, so it is kept raw.
      case '\t': out += '\t'; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string boolean_text(bool b) { return b ? "true" : "false"; }

// Writes `text` whole into a new regular file at `path`. Whatever stood
// there before (a stale copy, a FIFO that would hold the open until some
// reader came, a link that would carry the text elsewhere) is replaced, a
// directory excepted. A copy that could not be written whole is removed.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  // A negative descriptor means creation failed, and errno still holds the reason.
  const int fd = platform::create_new_file(path);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The rename must never put an empty file in place of a good one.
  int err = platform::write_all(fd, text) && ::fsync(fd) == 0 ? 0 : errno;
  // A close that fails after a good write still fails the whole write.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  ::unlink(path.c_str());  // a cut-off or empty copy is of no use to anyone
  return std::unexpected(errno_text(err));
}

}  // namespace

// With HOME=/h this is /h/.config/quibbit/config.toml. Without HOME it stays the literal "~/..."
// path.
std::filesystem::path config_path() { return expand_tilde(kConfigFile); }

std::expected<Config, std::string> parse_config(std::string_view text) {
  try {
    // toml::parse throws on bad syntax, and the parse_error's position drives the quoted line.
    const toml::table root = toml::parse(text);
    return read_record(text, root);
  } catch (const toml::parse_error& e) {
    return std::unexpected(describe(text, e.source().begin, e.description()));
  } catch (const std::exception& e) {
    // Any other standard exception, such as an allocation failure, is passed on by its what()
    // text.
    return std::unexpected(std::string(e.what()));
  }
}

// Stats and reads the file on every call, so edits apply without a restart.
Config load_config() {
  auto config = read_config(config_path());
  if (!config) {
    // The warning names the file: the path in HOME is not the only one a
    // user may think of.
    const LoadFailure& f = config.error();
    platform::err("[quibbit] Warning: config {} error: {}: {}, using defaults", f.read ? "read" : "parse",
                  platform::quote_path(config_path()), f.detail);
    return Config{};
  }
  return *config;
}

// Everything is checked before any text is built, so a failure never returns a half-written
// record. An absent hotkey is checked as an empty view, and its line is simply left out below.
std::expected<std::string, std::string> serialize_config(const Config& c) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"audio.hotkey", c.audio.hotkey ? std::string_view(*c.audio.hotkey) : std::string_view()},
      {"model.weights_dir", c.model.weights_dir},
      {"model.whisper_model", c.model.whisper_model},
      {"model.language", c.model.language},
      {"output.log_file", c.output.log_file},
  };
  for (const auto& [name, value] : texts) {
    if (!platform::is_valid_utf8(value)) return std::unexpected(fmt::format("{} is not valid UTF-8", name));
  }
  // A larger value would write an integer that TOML, and so read_record, cannot read back.
  if (c.performance.gpu_timeout_ms > kTomlIntMax) {
    return std::unexpected(
        fmt::format("performance.gpu_timeout_ms {} is out of range for TOML", c.performance.gpu_timeout_ms));
  }

  // Keys are written section by section in the order read_record reads them, with a blank line
  // between sections.
  std::string out;
  out += "[audio]\n";
  out += fmt::format("sample_rate = {}\n", c.audio.sample_rate);
  out += fmt::format("hotkey_code = {}\n", c.audio.hotkey_code);
  if (c.audio.hotkey) out += fmt::format("hotkey = {}\n", toml_text(*c.audio.hotkey));
  out += "\n[model]\n";
  out += fmt::format("weights_dir = {}\n", toml_text(c.model.weights_dir));
  out += fmt::format("whisper_model = {}\n", toml_text(c.model.whisper_model));
  out += fmt::format("language = {}\n", toml_text(c.model.language));
  out += fmt::format("translate = {}\n", boolean_text(c.model.translate));
  out += "\n[output]\n";
  out += fmt::format("clipboard = {}\n", boolean_text(c.output.clipboard));
  out += fmt::format("stdout = {}\n", boolean_text(c.output.stdout));
  out += fmt::format("log_file = {}\n", toml_text(c.output.log_file));
  out += "\n[performance]\n";
  out += fmt::format("warmup_runs = {}\n", c.performance.warmup_runs);
  out += fmt::format("gpu_timeout_ms = {}\n", c.performance.gpu_timeout_ms);
  return out;
}

std::expected<void, std::string> save_config(const Config& config) {
  const std::filesystem::path path = config_path();
  // create_directories succeeds when the directory already exists; ec is set only on a real
  // failure.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("Failed to create config dir: {}: {}", platform::quote_path(path.parent_path()),
                                               ec.message()));
  }
  auto text = serialize_config(config);
  if (!text) return std::unexpected(fmt::format("Failed to serialize config: {}", text.error()));
  std::filesystem::path tmp = path;
  // ".toml" becomes ".toml.tmp", giving config.toml.tmp in the same directory as the file it
  // replaces.
  tmp.replace_extension("toml.tmp");
  if (auto w = write_file(tmp, *text); !w) {
    return std::unexpected(fmt::format("Failed to write config temp file: {}: {}", platform::quote_path(tmp), w.error()));
  }
  // The rename runs only after the temporary copy was written whole and synced, so the file at
  // path is either the old record or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("Failed to rename config file: {}: {}", platform::quote_path(path), errno_text(errno)));
  }
  return {};
}

// Uses the same rules as load_config for a missing file, but returns a failure where load_config
// would print a warning and fall back.
std::expected<Config, std::string> load_config_for_update() {
  auto config = read_config(config_path());
  if (!config) {
    const LoadFailure& f = config.error();
    return std::unexpected(fmt::format("config {} error: {}", f.read ? "read" : "parse", f.detail));
  }
  return *config;
}

void set_whisper_model(Config& config, std::string_view name) { config.model.whisper_model = std::string(name); }

std::filesystem::path expand_tilde(std::string_view path) {
  // Examples: "~/x" with HOME=/h gives /h/x. "~", "~user/x" and "/abs" come back unchanged, and so
  // does "~/x" when HOME is unset.
  if (!path.starts_with("~/")) return std::filesystem::path(path);
  const char* home = std::getenv("HOME");
  if (!home) return std::filesystem::path(path);
  return std::filesystem::path(home) / std::filesystem::path(path.substr(2));
}

std::filesystem::path model_dir(const Config& config) {
  // Example: the default weights_dir and "large-v3" give
  // <HOME>/.local/share/quibbit/weights/whisper-large-v3.
  return expand_tilde(config.model.weights_dir) / ("whisper-" + config.model.whisper_model);
}

}  // namespace qbt::config
