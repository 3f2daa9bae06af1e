/*
 * Reads and rewrites a handful of keys in the engine's TOML configuration by scanning text lines,
 * never parsing TOML. The readers split the file on any newline, trim blanks, track the current
 * [section] header and pull values with per-key regular expressions. A missing or unreadable file
 * reads as empty text, so every setting falls back to its ModelSettings default. writeSettings
 * refuses to touch a file that exists but cannot be read or decoded, patches each key with
 * updateOrInsert, and swaps the result in through a .tmp file and rename.
 */
#include "ConfigManager.hpp"

#include "Logging.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace ConfigManager {
namespace {

// Spaces and tabs, as the readers and the writer understand blanks.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// LF, VT, FF and CR, plus NEL and the Unicode line and paragraph separators; each ends a line on
// its own.
bool isNewline(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Strips characters that drop accepts from both ends but never inside, so trimDoubleQuotes turns
// "a"b" into a"b.
QString trimmed(const QString& s, bool (*drop)(QChar)) {
  qsizetype b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return s.mid(b, e - b);
}
QString trimBlanks(const QString& s) { return trimmed(s, isBlank); }
QString trimDoubleQuotes(const QString& s) {
  return trimmed(s, [](QChar c) { return c == u'"'; });
}
QString trimQuotes(const QString& s) {
  return trimmed(s, [](QChar c) { return c == u'"' || c == u'\''; });
}

// Lines for the readers: every newline character ends one, so CR LF files read
// like LF files; the empty pieces between CR and LF carry nothing.
QStringList scanLines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  // Runs one past the end so the last line is emitted even without a trailing newline; text ending
  // in a newline yields a final empty line.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isNewline(text[i])) {
      lines.append(trimBlanks(text.mid(start, i - start)));
      start = i + 1;
    }
  }
  return lines;
}

// The value after "key = " anywhere in the line (deliberately unanchored), blanks trimmed.
std::optional<QString> valueFor(const QString& line, const QString& key) {
  // One compiled pattern per key for the life of the process.
  static const QRegularExpression language(QStringLiteral("language\\s*=\\s*(.*)"));
  static const QRegularExpression translate(QStringLiteral("translate\\s*=\\s*(.*)"));
  static const QRegularExpression whisperModel(QStringLiteral("whisper_model\\s*=\\s*(.*)"));
  static const QRegularExpression hotkey(QStringLiteral("hotkey\\s*=\\s*(.*)"));
  static const QRegularExpression hotkeyCode(QStringLiteral("hotkey_code\\s*=\\s*(.*)"));
  const QRegularExpression* re = key == u"language"        ? &language
                                 : key == u"translate"     ? &translate
                                 : key == u"whisper_model" ? &whisperModel
                                 : key == u"hotkey"        ? &hotkey
                                                           : &hotkeyCode;
  const auto m = re->match(line);
  if (!m.hasMatch()) return std::nullopt;
  // Only the first match in the line counts, and the capture runs to the end of the line, so
  // anything after the value, such as a trailing comment, stays part of it.
  return trimBlanks(m.captured(1));
}

// nullopt when there is no file; an error text when it exists but is not UTF-8 text.
std::expected<std::optional<QString>, QString> readConfigText() {
  QFile file(configPath());
  if (!file.exists()) return std::optional<QString>{};
  if (!file.open(QIODevice::ReadOnly))
    return std::unexpected(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    return std::unexpected(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
  // Stateless decoding of the whole file at once: any invalid byte sequence sets hasError and the
  // whole text is rejected rather than partly used.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError())
    return std::unexpected(QStringLiteral("%1 is not valid UTF-8 text").arg(file.fileName()));
  return std::optional<QString>{std::move(text)};
}

QString textOrEmpty() {
  auto text = readConfigText();
  // Both a read error and a missing file become empty text here, so readers fall back to defaults
  // without telling the two apart.
  if (!text || !*text) return {};
  return **text;
}

bool isDecimalInteger(const QString& s, qint64* out) {
  // The pattern rejects blanks, decimals and hex before toLongLong; its ok flag then rejects digit
  // strings too long for qint64.
  static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
  if (!digits.match(s).hasMatch()) return false;
  bool ok = false;
  *out = s.toLongLong(&ok);
  return ok;
}

}  // namespace

const QString& configPath() {
  static const QString path = QDir::homePath() + QStringLiteral("/.config/quibbit/config.toml");
  return path;
}

// Unknown names map to the same code as right_cmd, so writing an unrecognised hotkey stores 54.
int hotkeyNameToCode(const QString& name) {
  if (name == u"right_cmd" || name == u"right_command") return 54;
  if (name == u"right_shift") return 60;
  if (name == u"right_ctrl" || name == u"right_control") return 62;
  if (name == u"right_opt" || name == u"right_option") return 61;
  if (name == u"shift+\\") return 42;
  if (name == u"f5") return 96;
  if (name == u"f6") return 97;
  if (name == u"f7") return 98;
  if (name == u"f8") return 100;
  return 54;
}

// Inverse of hotkeyNameToCode for the canonical names only: aliases such as right_command come
// back as right_cmd, and an unknown code also becomes right_cmd.
QString hotkeyCodeToName(qint64 code) {
  switch (code) {
    case 54: return QStringLiteral("right_cmd");
    case 60: return QStringLiteral("right_shift");
    case 62: return QStringLiteral("right_ctrl");
    case 61: return QStringLiteral("right_opt");
    case 42: return QStringLiteral("shift+\\");
    case 96: return QStringLiteral("f5");
    case 97: return QStringLiteral("f6");
    case 98: return QStringLiteral("f7");
    case 100: return QStringLiteral("f8");
    default: return QStringLiteral("right_cmd");
  }
}

QString whisperModelFromText(const QString& text) {
  bool inModel = false;
  for (const QString& line : scanLines(text)) {
    // Any header switches sections; only an exact [model] line, blanks trimmed and with nothing
    // after the bracket, opens it.
    if (line.startsWith(u'[')) {
      inModel = line == u"[model]";
      continue;
    }
    if (!inModel) continue;
    // The first whisper_model in [model] wins, even if a later [model] section sets it again.
    if (auto v = valueFor(line, QStringLiteral("whisper_model"))) return trimDoubleQuotes(*v);
  }
  return QStringLiteral("large-v3");
}

ModelSettings settingsFromText(const QString& text) {
  ModelSettings s;
  QString section;
  // Unlike whisperModelFromText, later lines overwrite earlier ones, so the last value of each key
  // in its section is kept.
  for (const QString& line : scanLines(text)) {
    if (line.startsWith(u'[')) {
      section = line;
      continue;
    }
    if (section == u"[model]") {
      if (auto v = valueFor(line, QStringLiteral("language"))) {
        s.language = trimDoubleQuotes(*v);
      } else if (auto t = valueFor(line, QStringLiteral("translate"))) {
        // Anything other than exactly true, including a quoted "true", reads as false.
        s.translate = *t == u"true";
      } else if (auto m = valueFor(line, QStringLiteral("whisper_model"))) {
        s.model = trimDoubleQuotes(*m);
      }
    } else if (section == u"[audio]") {
      if (auto h = valueFor(line, QStringLiteral("hotkey"))) {
        s.hotkey = trimQuotes(*h);
      } else if (auto c = valueFor(line, QStringLiteral("hotkey_code"))) {
        qint64 code = 0;
        // A code only fills in a hotkey that is still the default name.
        if (!c->isEmpty() && s.hotkey == u"right_cmd" && isDecimalInteger(*c, &code))
          s.hotkey = hotkeyCodeToName(code);
      }
    }
  }
  return s;
}

QString readWhisperModel() { return whisperModelFromText(textOrEmpty()); }

ModelSettings readSettings() { return settingsFromText(textOrEmpty()); }

QString updateOrInsert(const QString& text, const QString& section, const QString& key,
                       const QString& value) {
  // Splits on LF only, so each line keeps its CR; joining with LF at the end restores the original
  // line ends wherever lines are unchanged.
  QStringList lines = text.split(u'\n');
  // A file saved with CR LF keeps its carriage returns: they are set aside while
  // lines are compared, kept on a replaced line, and given to inserted lines, so
  // "[model]\r" is still the model section and no second copy of it is appended.
  const bool crlf = lines.size() > 1 && lines.first().endsWith(u'\r');
  const QString eol = crlf ? QStringLiteral("\r") : QString();
  auto content = [](const QString& line) {
    return trimBlanks(line.endsWith(u'\r') ? line.chopped(1) : line);
  };

  const QString header = u'[' + section + u']';
  bool inside = false;
  std::optional<qsizetype> headerIndex;
  std::optional<qsizetype> replaceIndex;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString t = content(lines[i]);
    // With a repeated section, headerIndex ends at the last header seen before the key is found,
    // which is where a missing key gets inserted.
    if (t == header) {
      inside = true;
      headerIndex = i;
    } else if (t.startsWith(u'[')) {
      inside = false;
    } else if (inside && t.contains(u'=')) {
      // The text before = is compared whole, so the key hotkey does not match a hotkey_code line.
      if (trimBlanks(t.left(t.indexOf(u'='))) == key) {
        replaceIndex = i;
        break;
      }
    }
  }

  const QString newLine = key + QStringLiteral(" = ") + value;
  if (replaceIndex) {
    lines[*replaceIndex] = newLine + (lines[*replaceIndex].endsWith(u'\r') ? QStringLiteral("\r") : QString());
  } else if (!headerIndex) {
    // No section yet: a blank separator goes in only after a non-empty last line, then the header
    // and the key; empty text thus becomes an empty first line, [model], then the key line.
    QString last = lines.last();
    if (last.endsWith(u'\r')) last.chop(1);
    if (!last.isEmpty()) {
      if (crlf && !lines.last().endsWith(u'\r')) lines.last() += u'\r';
      lines.append(eol);
    }
    lines.append(header + eol);
    lines.append(newLine);
  } else {
    // New keys go right after the header, so keys added one after another end up in reverse order.
    lines.insert(*headerIndex + 1, newLine + eol);
  }
  return lines.join(u'\n');
}

std::expected<void, QString> writeSettings(const ModelSettings& settings) {
  const QString path = configPath();
  // Creates the config directory first so the temporary file and the rename target have a home; a
  // mkpath failure surfaces as the write error below.
  QDir().mkpath(QFileInfo(path).absolutePath());

  auto existing = readConfigText();
  if (!existing) {
    qCWarning(lcMain, "Settings not saved: %s", qUtf8Printable(existing.error()));
    return std::unexpected(existing.error());
  }
  // From a missing file the five calls give [model] holding translate, language and whisper_model
  // in that order, then a blank line, [audio], hotkey and hotkey_code.
  QString text = existing->value_or(QString());
  text = updateOrInsert(text, QStringLiteral("model"), QStringLiteral("whisper_model"),
                        u'"' + settings.model + u'"');
  text = updateOrInsert(text, QStringLiteral("model"), QStringLiteral("language"),
                        u'"' + settings.language + u'"');
  text = updateOrInsert(text, QStringLiteral("model"), QStringLiteral("translate"),
                        settings.translate ? QStringLiteral("true") : QStringLiteral("false"));
  // hotkey_code is derived from the name in the same pass, so the written pair matches;
  // settingsFromText reads the name and uses the code only while the name is still right_cmd.
  text = updateOrInsert(text, QStringLiteral("audio"), QStringLiteral("hotkey_code"),
                        QString::number(hotkeyNameToCode(settings.hotkey)));
  text = updateOrInsert(text, QStringLiteral("audio"), QStringLiteral("hotkey"),
                        u'\'' + settings.hotkey + u'\'');

  const QString tmpPath = path + QStringLiteral(".tmp");
  QFile tmp(tmpPath);
  const QByteArray bytes = text.toUtf8();
  // A short write counts as failure, so a partly written temporary file is removed rather than
  // renamed over the config.
  if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate) || tmp.write(bytes) != bytes.size() ||
      !tmp.flush()) {
    const QString err = QStringLiteral("cannot write %1: %2").arg(tmpPath, tmp.errorString());
    tmp.close();
    tmp.remove();
    qCWarning(lcMain, "Settings not saved: %s", qUtf8Printable(err));
    return std::unexpected(err);
  }
  tmp.close();
  // rename(2) replaces the target in one step, so the engine never reads half a file.
  if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(path).constData()) != 0) {
    const QString err = QStringLiteral("cannot replace %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    QFile::remove(tmpPath);
    qCWarning(lcMain, "Settings not saved: %s", qUtf8Printable(err));
    return std::unexpected(err);
  }
  return {};
}

}  // namespace ConfigManager
