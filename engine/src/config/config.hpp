#pragma once
// The engine's settings and their TOML file, "~/.config/quibbit/config.toml".
// The file is optional and forgiving: whatever is wrong with it, the engine
// runs on the defaults below.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qbt::config {

struct AudioConfig {
  std::uint32_t sample_rate = 48000;  // only shown; capture runs at the device's rate
  std::uint32_t hotkey_code = 54;     // Right Command; used when `hotkey` is absent or bad
  std::optional<std::string> hotkey;  // e.g. "shift+f6"

  bool operator==(const AudioConfig&) const = default;
};

struct ModelConfig {
  std::string weights_dir = "~/.local/share/quibbit/weights";
  std::string whisper_model = "large-v3";
  std::string language = "auto";
  bool translate = false;

  bool operator==(const ModelConfig&) const = default;
};

// Carried and written back; the engine does not act on these.
struct OutputConfig {
  bool clipboard = true;
  bool stdout = true;
  std::string log_file = "~/.local/share/quibbit/sessions.log";

  bool operator==(const OutputConfig&) const = default;
};

struct PerfConfig {
  std::uint32_t warmup_runs = 3;
  std::uint64_t gpu_timeout_ms = 500;

  bool operator==(const PerfConfig&) const = default;
};

struct Config {
  AudioConfig audio;
  ModelConfig model;
  OutputConfig output;
  PerfConfig performance;

  bool operator==(const Config&) const = default;
};

// The configuration file's location: "~/.config/quibbit/config.toml" through
// expand_tilde, so it follows HOME.
std::filesystem::path config_path();

// Reads the file afresh on every call. Never fails: a missing file gives the
// defaults silently, an unreadable or unparsable one gives the defaults and a
// warning line on standard error.
Config load_config();

// Parses configuration text; on failure the text is the reader's description
// of the first problem (line, column, the offending line).
std::expected<Config, std::string> parse_config(std::string_view text);

// The file's exact text form for `config`; fails on a text that is not valid
// UTF-8 or a value TOML cannot hold.
std::expected<std::string, std::string> serialize_config(const Config& config);

// For a caller about to save the record back: the file's record, or the
// defaults when there is no file, like load_config; but a file that exists
// and cannot be read or parsed is an error ("config read error: ..." or
// "config parse error: ..."), since saving over it would lose what the user
// wrote there. Prints nothing.
std::expected<Config, std::string> load_config_for_update();

// Writes the whole record under a temporary name and renames it over the file.
// Prints nothing; the returned text says what failed. A temporary file that
// could not be written whole is removed.
std::expected<void, std::string> save_config(const Config& config);

void set_whisper_model(Config& config, std::string_view name);

// "~/rest" becomes HOME joined with rest when HOME is set; everything else
// (a lone "~", "~user/...") is returned unchanged.
std::filesystem::path expand_tilde(std::string_view path);

// weights_dir (expanded) / "whisper-" + whisper_model.
std::filesystem::path model_dir(const Config& config);

}  // namespace qbt::config
