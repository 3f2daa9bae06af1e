#pragma once
#include <QString>
#include <expected>

// The settings Orvane shows and edits in the engine's configuration file.
struct ModelSettings {
  QString language = QStringLiteral("auto");
  bool translate = false;
  QString hotkey = QStringLiteral("right_cmd");
  QString model = QStringLiteral("large-v3");
  friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// Reads and patches the engine's TOML file as text: Orvane never parses TOML,
// it scans lines for the few keys it shows and replaces or inserts whole lines,
// so every other line of the user's file stays as it was.
namespace ConfigManager {

// ~/.config/quibbit/config.toml, worked out once per process.
const QString& configPath();

// The [model] whisper_model, "large-v3" when the file, section or key is missing.
QString readWhisperModel();
ModelSettings readSettings();

int hotkeyNameToCode(const QString& name);
QString hotkeyCodeToName(qint64 code);

// Patches the five keys and replaces the file through a temporary file. A file
// that exists but cannot be read as UTF-8 text is left alone (an error is
// returned): rewriting it from empty text would throw away the user's file.
std::expected<void, QString> writeSettings(const ModelSettings& settings);

// The text-level halves of the above, exposed for tests and fuzzing.
QString whisperModelFromText(const QString& text);
ModelSettings settingsFromText(const QString& text);
QString updateOrInsert(const QString& text, const QString& section, const QString& key,
                       const QString& value);

}  // namespace ConfigManager
