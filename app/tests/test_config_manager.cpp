// ConfigManager against the engine's configuration file as users and the
// engine leave it: readers, the key table, and the line patcher.
#include "ConfigManager.hpp"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Lets ModelSettings be used as a QTest data column and in QFETCH.
Q_DECLARE_METATYPE(ModelSettings)

namespace {

// The fields go in the order language, translate, hotkey, model, so every row below reads as
// (language, translate, hotkey, model).
ModelSettings settings(const char* language, bool translate, const char* hotkey, const char* model) {
  return {QString::fromUtf8(language), translate, QString::fromUtf8(hotkey), QString::fromUtf8(model)};
}

}  // namespace

// Every test runs with HOME pointing into a temporary folder, so configPath() resolves there.
// init() removes the file before each test, so each case starts from no file.
class TestConfigManager : public QObject {
  Q_OBJECT

  QTemporaryDir home;

  // A fresh HOME has no .config folder, so the parent directory is made before the file is opened.
  void writeConfig(const QByteArray& bytes) {
    QFile f(ConfigManager::configPath());
    QVERIFY(QDir().mkpath(QFileInfo(f).absolutePath()));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // A missing file reads as an empty array, which is what the write rows compare against.
  QByteArray readConfig() {
    QFile f(ConfigManager::configPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

 private slots:
  void initTestCase() {
    QVERIFY(home.isValid());
    // HOME must be set before configPath() is first called; the next line checks that the path now
    // resolves under it.
    qputenv("HOME", home.path().toUtf8());
    QCOMPARE(ConfigManager::configPath(), home.path() + "/.config/quibbit/config.toml");
  }
  void init() { QFile::remove(ConfigManager::configPath()); }

  void missingFileGivesDefaults() {
    // With no file the defaults are language "auto", translate off, hotkey right_cmd and model
    // large-v3.
    QCOMPARE(ConfigManager::readSettings(), settings("auto", false, "right_cmd", "large-v3"));
    QCOMPARE(ConfigManager::readWhisperModel(), QString("large-v3"));
  }

  // Each row gives the file bytes, what readSettings should return, and what readWhisperModel
  // should return; the two readers differ only when whisper_model is repeated.
  void readSettings_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ModelSettings>("expected");
    QTest::addColumn<QString>("whisperModel");
    const QByteArray engineFile =
        "[audio]\nsample_rate = 48000\nhotkey_code = 54\nhotkey = 'f6'\n\n"
        "[model]\nweights_dir = \"~/.local/share/quibbit/weights\"\nwhisper_model = \"base\"\n"
        "language = \"de\"\ntranslate = true\n";
    // In this file hotkey 'f6' comes after hotkey_code 54 and the name wins. Together with the
    // rows below, a name other than right_cmd beats the code in either order, while with right_cmd
    // or no name the code decides (60 gives right_shift, +62 gives right_ctrl).
    QTest::newRow("as the engine writes it") << engineFile << settings("de", true, "f6", "base") << "base";
    QTest::newRow("unspaced key") << QByteArray("[model]\nwhisper_model=\"small\"\n")
                                  << settings("auto", false, "right_cmd", "small") << "small";
    // Reading matches the key even behind '#', so the commented "fr" is used.
    QTest::newRow("commented-out language is still read")
        << QByteArray("[model]\n# language = \"fr\"\n") << settings("fr", false, "right_cmd", "large-v3")
        << "large-v3";
    // translate is on only for a bare true with surrounding blanks: a trailing comment or quotes
    // make it false.
    QTest::newRow("true with a comment is false")
        << QByteArray("[model]\ntranslate = true # yes\n") << settings("auto", false, "right_cmd", "large-v3")
        << "large-v3";
    QTest::newRow("quoted true is false") << QByteArray("[model]\ntranslate = \"true\"\n")
                                          << settings("auto", false, "right_cmd", "large-v3") << "large-v3";
    QTest::newRow("indented bare true") << QByteArray("[model]\n\t translate = true  \n")
                                        << settings("auto", true, "right_cmd", "large-v3") << "large-v3";
    QTest::newRow("hotkey_code 60") << QByteArray("[audio]\nhotkey_code = 60\n")
                                    << settings("auto", false, "right_shift", "large-v3") << "large-v3";
    QTest::newRow("hotkey_code 49") << QByteArray("[audio]\nhotkey_code = 49\n")
                                    << settings("auto", false, "right_cmd", "large-v3") << "large-v3";
    QTest::newRow("code then f7") << QByteArray("[audio]\nhotkey_code = 60\nhotkey = 'f7'\n")
                                  << settings("auto", false, "f7", "large-v3") << "large-v3";
    QTest::newRow("f7 then code") << QByteArray("[audio]\nhotkey = \"f7\"\nhotkey_code = 60\n")
                                  << settings("auto", false, "f7", "large-v3") << "large-v3";
    QTest::newRow("right_cmd then code") << QByteArray("[audio]\nhotkey = 'right_cmd'\nhotkey_code = +62\n")
                                         << settings("auto", false, "right_ctrl", "large-v3") << "large-v3";
    // hotkey_code must be a bare integer (a leading '+' is allowed). A comment after it, an
    // unknown code such as 49, or a value too large for 64 bits all leave the default.
    QTest::newRow("code with a comment is ignored") << QByteArray("[audio]\nhotkey_code = 60 # shift\n")
                                                    << settings("auto", false, "right_cmd", "large-v3")
                                                    << "large-v3";
    QTest::newRow("code beyond 64 bits") << QByteArray("[audio]\nhotkey_code = 99999999999999999999\n")
                                         << settings("auto", false, "right_cmd", "large-v3") << "large-v3";
    QTest::newRow("shift+backslash") << QByteArray("[audio]\nhotkey = 'shift+\\'\n")
                                     << settings("auto", false, "shift+\\", "large-v3") << "large-v3";
    // Keys count only inside their own section, so whisper_model before any header and language
    // under [audio] are ignored.
    QTest::newRow("keys outside their section are not read")
        << QByteArray("whisper_model = \"tiny\"\n[audio]\nlanguage = \"en\"\nwhisper_model = \"tiny\"\n")
        << settings("auto", false, "right_cmd", "large-v3") << "large-v3";
    // Section names are matched exactly, so "[ model ]" is a different section.
    QTest::newRow("blanks inside brackets make another section")
        << QByteArray("[ model ]\nlanguage = \"en\"\n") << settings("auto", false, "right_cmd", "large-v3")
        << "large-v3";
    QTest::newRow("repeated section: both are read")
        << QByteArray("[model]\nlanguage = \"en\"\n[audio]\n[model]\ntranslate = true\nwhisper_model = \"tiny\"\n")
        << settings("en", true, "right_cmd", "tiny") << "tiny";
    // readWhisperModel takes the first whisper_model in [model] and readSettings the last: "tiny"
    // and "base".
    QTest::newRow("first whisper_model wins for readWhisperModel, last for readSettings")
        << QByteArray("[model]\nwhisper_model = \"tiny\"\nwhisper_model = \"base\"\n")
        << settings("auto", false, "right_cmd", "base") << "tiny";
    QTest::newRow("CR LF") << QByteArray("[model]\r\nlanguage = \"ja\"\r\ntranslate = true\r\n[audio]\r\nhotkey = 'f8'\r\n")
                           << settings("ja", true, "f8", "large-v3") << "large-v3";
    // A file that is not valid UTF-8 is read as if there were no file, which gives all defaults.
    QTest::newRow("not UTF-8 gives defaults") << QByteArray("[model]\nlanguage = \"\xff\"\n")
                                              << settings("auto", false, "right_cmd", "large-v3") << "large-v3";
  }
  // The fields are compared one at a time so a failing row names the field that differs.
  void readSettings() {
    QFETCH(QByteArray, file);
    QFETCH(ModelSettings, expected);
    QFETCH(QString, whisperModel);
    writeConfig(file);
    const ModelSettings got = ConfigManager::readSettings();
    QCOMPARE(got.language, expected.language);
    QCOMPARE(got.translate, expected.translate);
    QCOMPARE(got.hotkey, expected.hotkey);
    QCOMPARE(got.model, expected.model);
    QCOMPARE(ConfigManager::readWhisperModel(), whisperModel);
  }

  // Each of the nine names maps to its code and back. The long aliases map to the same codes but
  // never come back from a code. Names are exact, so a case change or a leading blank falls back
  // to 54, and an unknown code, even -1, gives right_cmd.
  void hotkeyTable() {
    const QList<std::pair<QString, int>> names{{"right_cmd", 54}, {"right_shift", 60}, {"right_ctrl", 62},
                                               {"right_opt", 61}, {"shift+\\", 42},    {"f5", 96},
                                               {"f6", 97},        {"f7", 98},          {"f8", 100}};
    for (const auto& [name, code] : names) {
      QCOMPARE(ConfigManager::hotkeyNameToCode(name), code);
      QCOMPARE(ConfigManager::hotkeyCodeToName(code), name);
    }
    QCOMPARE(ConfigManager::hotkeyNameToCode("right_command"), 54);
    QCOMPARE(ConfigManager::hotkeyNameToCode("right_control"), 62);
    QCOMPARE(ConfigManager::hotkeyNameToCode("right_option"), 61);
    QCOMPARE(ConfigManager::hotkeyNameToCode("RIGHT_SHIFT"), 54);  // exact names only
    QCOMPARE(ConfigManager::hotkeyNameToCode(" f5"), 54);
    QCOMPARE(ConfigManager::hotkeyCodeToName(49), QString("right_cmd"));
    QCOMPARE(ConfigManager::hotkeyCodeToName(-1), QString("right_cmd"));
  }

  // Each row gives the file before (a null array means no file), the settings saved, and the exact
  // bytes expected afterwards.
  void writeSettings_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<ModelSettings>("saved");
    QTest::addColumn<QByteArray>("after");
    // Writing into no file adds each missing section after a blank line, which is why the text
    // opens with "\n". The keys go in the order translate, language, whisper_model under [model],
    // then hotkey, hotkey_code under [audio], with no final newline.
    QTest::newRow("defaults into no file")
        << QByteArray() << settings("auto", false, "right_cmd", "large-v3")
        << QByteArray("\n[model]\ntranslate = false\nlanguage = \"auto\"\nwhisper_model = \"large-v3\"\n\n"
                      "[audio]\nhotkey = 'right_cmd'\nhotkey_code = 54");
    QTest::newRow("engine's file: replaced where they stand, the rest unchanged")
        << QByteArray("[audio]\nsample_rate = 48000\nhotkey_code = 54\n\n"
                      "# my model\n[model]\nweights_dir = \"/data/w\"\nwhisper_model = \"base\"\n"
                      "language = \"auto\"\ntranslate = false\n\n[output]\nclipboard = true\n")
        << settings("de", true, "shift+\\", "large-v3")
        << QByteArray("[audio]\nhotkey = 'shift+\\'\nsample_rate = 48000\nhotkey_code = 42\n\n"
                      "# my model\n[model]\nweights_dir = \"/data/w\"\nwhisper_model = \"large-v3\"\n"
                      "language = \"de\"\ntranslate = true\n\n[output]\nclipboard = true\n");
    // The replaced line loses its indentation, its unspaced form and its trailing comment, and
    // becomes "key = value".
    QTest::newRow("unspaced key is replaced by the spaced form")
        << QByteArray("[model]\n  whisper_model=\"base\" # old\nlanguage = \"en\"\ntranslate = false\n"
                      "[audio]\nhotkey_code = 54\nhotkey = 'right_cmd'\n")
        << settings("en", false, "right_cmd", "large-v3")
        << QByteArray("[model]\nwhisper_model = \"large-v3\"\nlanguage = \"en\"\ntranslate = false\n"
                      "[audio]\nhotkey_code = 54\nhotkey = 'right_cmd'\n");
    // Writing does not replace a commented line even though reading uses it, so saving "fr" puts a
    // new line right after the header and keeps the comment.
    QTest::newRow("commented-out language stays, a new line is inserted")
        << QByteArray("[model]\n# language = \"fr\"\nwhisper_model = \"large-v3\"\ntranslate = false\n"
                      "[audio]\nhotkey_code = 54\nhotkey = 'right_cmd'")
        << settings("fr", false, "right_cmd", "large-v3")
        << QByteArray("[model]\nlanguage = \"fr\"\n# language = \"fr\"\nwhisper_model = \"large-v3\"\n"
                      "translate = false\n[audio]\nhotkey_code = 54\nhotkey = 'right_cmd'");
    // With [model] twice, translate is replaced in the second block and the missing whisper_model
    // goes after the second header; language in the first block stays.
    QTest::newRow("repeated section: missing key goes after the second header")
        << QByteArray("[model]\nlanguage = \"en\"\n[audio]\nhotkey_code = 54\nhotkey = 'f5'\n[model]\n"
                      "translate = false\n")
        << settings("en", true, "f5", "large-v3")
        << QByteArray("[model]\nlanguage = \"en\"\n[audio]\nhotkey_code = 96\nhotkey = 'f5'\n[model]\n"
                      "whisper_model = \"large-v3\"\ntranslate = true\n");
    // Both the replaced and the inserted lines keep the file's CR LF endings.
    QTest::newRow("CR LF file is patched in place")
        << QByteArray("[model]\r\nwhisper_model = \"base\"\r\nlanguage = \"en\"\r\n\r\n[audio]\r\nhotkey_code = 54\r\n")
        << settings("en", true, "f8", "large-v3")
        << QByteArray("[model]\r\ntranslate = true\r\nwhisper_model = \"large-v3\"\r\nlanguage = \"en\"\r\n\r\n"
                      "[audio]\r\nhotkey = 'f8'\r\nhotkey_code = 100\r\n");
    // Appending to a CR LF file that has no final newline first adds a CR LF, then a blank line
    // before each section, and again leaves no final newline.
    QTest::newRow("CR LF file without its sections gets CR LF lines")
        << QByteArray("[output]\r\nclipboard = true") << settings("auto", false, "right_cmd", "large-v3")
        << QByteArray("[output]\r\nclipboard = true\r\n\r\n[model]\r\ntranslate = false\r\nlanguage = \"auto\"\r\n"
                      "whisper_model = \"large-v3\"\r\n\r\n[audio]\r\nhotkey = 'right_cmd'\r\nhotkey_code = 54");
  }
  void writeSettings() {
    QFETCH(QByteArray, before);
    QFETCH(ModelSettings, saved);
    QFETCH(QByteArray, after);
    // A null "before" leaves no file, so writeSettings has to create one.
    if (!before.isNull()) writeConfig(before);
    QVERIFY(ConfigManager::writeSettings(saved).has_value());
    QCOMPARE(readConfig(), after);
    // The write must leave no "config.toml.tmp" behind next to the file.
    QVERIFY(!QFile::exists(ConfigManager::configPath() + ".tmp"));
    // What was written reads back as what was saved.
    QCOMPARE(ConfigManager::readSettings(), saved);
  }

  // Bytes that are not valid UTF-8 make writeSettings fail and leave the file byte for byte as it
  // was.
  void writeLeavesAFileThatIsNotTextAlone() {
    const QByteArray binary("[model]\nlanguage = \"\xc3\x28\"\nkeep = 1\n");
    writeConfig(binary);
    QVERIFY(!ConfigManager::writeSettings(settings("en", false, "f5", "large-v3")).has_value());
    QCOMPARE(readConfig(), binary);
  }

  void writeFailsWhenTheDirectoryCannotBeMade() {
    // A file where the directory should be: nothing to write into, nothing lost.
    const QString dir = QFileInfo(ConfigManager::configPath()).absolutePath();
    // A plain file is put where the config folder should be, so the folder cannot be made: the
    // write fails, and the check after it shows the file is still there.
    QDir(dir).removeRecursively();
    { QFile f(dir); QVERIFY(f.open(QIODevice::WriteOnly)); }
    QVERIFY(!ConfigManager::writeSettings(ModelSettings{}).has_value());
    QVERIFY(QFileInfo(dir).isFile());
    QFile::remove(dir);
  }

  // updateOrInsert keeps whether the text ended in a newline. A missing section is appended after
  // a blank line, with its header and key and no final newline.
  void updateOrInsertKeepsTextWithoutFinalNewline() {
    QCOMPARE(ConfigManager::updateOrInsert("[model]\nlanguage = \"en\"", "model", "language", "\"de\""),
             QString("[model]\nlanguage = \"de\""));
    QCOMPARE(ConfigManager::updateOrInsert("[model]\nlanguage = \"en\"\n", "model", "language", "\"de\""),
             QString("[model]\nlanguage = \"de\"\n"));
    QCOMPARE(ConfigManager::updateOrInsert("a = 1\n", "audio", "hotkey", "'f5'"),
             QString("a = 1\n\n[audio]\nhotkey = 'f5'"));
  }
};

QTEST_GUILESS_MAIN(TestConfigManager)
#include "test_config_manager.moc"
