// dictionary: engine/fuzz/dict/config.dict
// Orvane's reading and patching of the engine's configuration file, which it
// handles as lines of text: the settings read through the real file (UTF-8
// decoding included), then one key patched in as the settings window does.
// Input: the file's bytes, then optionally a NUL and the patch as
// "section\nkey\nvalue".
#include "ConfigManager.hpp"
#include "fuzz_support.hpp"

#include <QString>
#include <QStringList>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // configPath() follows HOME, fixed at its first call.
  const std::filesystem::path home = qbt::fuzz::scratch_dir();
  std::filesystem::create_directories(home / ".config" / "quibbit");
  ::setenv("HOME", home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qbt::fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  qbt::fuzz::write_scratch_file(".config/quibbit/config.toml", data, file.size());
  (void)ConfigManager::readSettings();
  (void)ConfigManager::readWhisperModel();

  const QString text = QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()));
  QString section = QStringLiteral("model"), key = QStringLiteral("language"), value = QStringLiteral("\"en\"");
  if (nul != std::string_view::npos) {
    const QStringList parts = QString::fromUtf8(input.substr(nul + 1).data(),
                                                static_cast<qsizetype>(input.size() - nul - 1))
                                  .split(u'\n');
    if (parts.size() > 0) section = parts[0];
    if (parts.size() > 1) key = parts[1];
    if (parts.size() > 2) value = parts[2];
  }
  const QString patched = ConfigManager::updateOrInsert(text, section, key, value);
  (void)ConfigManager::settingsFromText(patched);
  return 0;
}
