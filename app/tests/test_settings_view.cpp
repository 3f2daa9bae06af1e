// The settings window: its initial selections from the configuration file,
// what saving writes, Return as the save key, and launch at login following
// the checkbox at once (and reverting when the autostart entry cannot follow).
#include "ConfigManager.hpp"
#include "LoginItem.hpp"
#include "SettingsView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// Each test builds its own SettingsView over a temporary HOME. saves counts how often a view
// reported a save. cleanup wipes both the folder and QSettings, so no test sees another test's
// config file, autostart entry or stored launchAtLogin value.
class TestSettingsView : public QObject {
  Q_OBJECT

  QTemporaryDir home;
  // Incremented by the callback that every view from makeView receives, and reset to zero in
  // cleanup.
  int saves = 0;

  // The lambda captures this, so a view must not outlive the test object; each test holds its view
  // in a unique_ptr that is destroyed when the slot ends.
  std::unique_ptr<SettingsView> makeView() {
    return std::make_unique<SettingsView>([this] { ++saves; });
  }
  // Makes the parent folder of ConfigManager::configPath() first, because opening for writing does
  // not create missing folders. Truncate replaces any earlier content.
  static void writeConfig(const QByteArray& text) {
    QVERIFY(QDir().mkpath(QFileInfo(ConfigManager::configPath()).absolutePath()));
    QFile f(ConfigManager::configPath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  // Returns an empty string when the file cannot be opened; initialSelection relies on this for
  // the row with no file.
  static QString configText() {
    QFile f(ConfigManager::configPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  static QCheckBox* loginBox(SettingsView& v) { return v.findChild<QCheckBox*>("launchAtLogin"); }
  static QComboBox* picker(SettingsView& v, const char* name) { return v.findChild<QComboBox*>(name); }
  // Matches by text, where "&&" is Qt's escape for one literal ampersand. Returns nullptr when no
  // button matches.
  static QPushButton* saveButton(SettingsView& v) {
    for (auto* b : v.findChildren<QPushButton*>())
      if (b->text() == "Save && Restart") return b;
    return nullptr;
  }

 private slots:
  void initTestCase() {
    // HOME is set before any path is computed. XDG_CONFIG_HOME is removed so the config and
    // autostart locations derive from HOME, which failedRegistrationRevertsTheBox assumes when it
    // places its blocker at home/.config/autostart.
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    // These names pick the file that a default-constructed QSettings reads and writes in every
    // test here.
    QCoreApplication::setOrganizationName("Orvane");
    QCoreApplication::setApplicationName("Orvane");
  }
  void cleanup() {
    saves = 0;
    // The stored values are cleared and synced before the folder is deleted, so launchAtLogin
    // starts unset in the next test.
    QSettings().clear();
    QSettings().sync();
    QDir(home.path()).removeRecursively();
    QDir().mkpath(home.path());
  }

  void picksShowTheTablesInOrder() {
    auto view = makeView();
    QComboBox* hotkeys = picker(*view, "hotkeyPicker");
    QStringList shown;
    for (int i = 0; i < hotkeys->count(); ++i) shown << hotkeys->itemText(i);
    QCOMPARE(shown, (QStringList{"Right Command", "Right Shift", "Right Control", "Right Option", "Shift + \\", "F5",
                                 "F6", "F7", "F8"}));
    QComboBox* languages = picker(*view, "inputLanguagePicker");
    // The language list has 23 rows: row 0 is Auto-detect, row 11 German and row 22 Cantonese. The
    // selection and saving tests rely on these same indices.
    QCOMPARE(languages->count(), 23);
    QCOMPARE(languages->itemText(0), QString("Auto-detect"));
    QCOMPARE(languages->itemText(11), QString("German"));
    QCOMPARE(languages->itemText(22), QString("Cantonese (v3 only)"));
    QComboBox* outputs = picker(*view, "outputPicker");
    QCOMPARE(outputs->count(), 2);
    QCOMPARE(outputs->itemText(1), QString("Translate to English"));
    // Every key the window offers is one ConfigManager turns into its own key code.
    QSet<int> codes;
    for (const auto& h : SettingsView::hotkeyOptions) codes << ConfigManager::hotkeyNameToCode(h.keyName);
    // Equal sizes mean no two offered keys share a code, so every row saves a distinct hotkey.
    QCOMPARE(codes.size(), int(SettingsView::hotkeyOptions.size()));
  }

  void initialSelection_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("output");
    QTest::addColumn<int>("hotkey");
    // A null array means no file is written at all, unlike a row with content.
    QTest::newRow("no file") << QByteArray() << 0 << 0 << 0;
    // The hotkey rows run Right Command, Right Shift, Right Control, Right Option, Shift + \, F5,
    // F6, F7, F8. So 'f6' selects row 6, "de" selects row 11, and translate = true selects output
    // row 1.
    QTest::newRow("de, translate, f6") << QByteArray("[model]\nlanguage = \"de\"\ntranslate = true\n"
                                                     "[audio]\nhotkey = 'f6'\n")
                                       << 11 << 1 << 6;
    // The saved name for this key is 'right_cmd' (see the saving test), so 'right_command' is
    // unknown and falls back to row 0, which is also the Right Command row. "yue" still picks row
    // 22.
    QTest::newRow("right_command falls back to row 0")
        << QByteArray("[model]\nlanguage = \"yue\"\n[audio]\nhotkey = 'right_command'\n") << 22 << 0 << 0;
    // With only hotkey_code given, the window is expected to select row 8, the last entry. "xx"
    // matches no language and leaves Auto-detect.
    QTest::newRow("unknown language and key code")
        << QByteArray("[model]\nlanguage = \"xx\"\n[audio]\nhotkey_code = 100\n") << 0 << 0 << 8;
    // Names are matched exactly as written: "DE" and 'F6' match nothing, so every picker stays on
    // row 0.
    QTest::newRow("case matters") << QByteArray("[model]\nlanguage = \"DE\"\n[audio]\nhotkey = 'F6'\n") << 0 << 0 << 0;
  }
  void initialSelection() {
    QFETCH(QByteArray, config);
    QFETCH(int, input);
    QFETCH(int, output);
    QFETCH(int, hotkey);
    // isNull separates the no-file row from the rows that write content.
    if (!config.isNull()) writeConfig(config);
    auto view = makeView();
    QCOMPARE(view->selectedInputIndex(), input);
    QCOMPARE(view->selectedOutputIndex(), output);
    QCOMPARE(view->selectedHotkeyIndex(), hotkey);
    // With no file, configText gives an empty string, which compares equal to that row's null
    // array. Otherwise the bytes must be unchanged.
    QCOMPARE(configText().toUtf8(), config);  // nothing is written before saving
  }

  void savingWritesTheRowsAndAlwaysLargeV3() {
    // whisper_model starts as "base" to show that saving replaces it with "large-v3" whatever was
    // there before.
    writeConfig("[model]\nwhisper_model = \"base\"\nlanguage = \"de\"\n[audio]\nhotkey = 'right_command'\n");
    auto view = makeView();
    saveButton(*view)->click();
    QCOMPARE(saves, 1);
    // Compares language, translate, hotkey name and model. The unknown 'right_command' is written
    // back as 'right_cmd', the name of row 0.
    QCOMPARE(ConfigManager::readSettings(), (ModelSettings{"de", false, "right_cmd", "large-v3"}));
    QVERIFY(configText().contains("hotkey_code = 54\n"));
    QVERIFY(configText().contains("hotkey = 'right_cmd'"));

    // Row 10 saves language "ja" and output row 1 sets translate to true. Hotkey row 4 (Shift + \)
    // is written as "shift+\\" with code 42.
    picker(*view, "inputLanguagePicker")->setCurrentIndex(10);
    picker(*view, "outputPicker")->setCurrentIndex(1);
    picker(*view, "hotkeyPicker")->setCurrentIndex(4);
    saveButton(*view)->click();
    QCOMPARE(saves, 2);
    QCOMPARE(ConfigManager::readSettings(), (ModelSettings{"ja", true, "shift+\\", "large-v3"}));
    QVERIFY(configText().contains("hotkey_code = 42\n"));
  }

  void returnSaves() {
    auto view = makeView();
    view->show();
    // The window must be active for key clicks to reach the focused combo box.
    QApplication::setActiveWindow(view.get());
    QVERIFY(QTest::qWaitForWindowActive(view.get()));
    QComboBox* languages = picker(*view, "inputLanguagePicker");
    languages->setFocus();
    languages->setCurrentIndex(1);
    QTest::keyClick(languages, Qt::Key_Return, Qt::ShiftModifier);  // only plain Return saves
    QCOMPARE(saves, 0);
    QTest::keyClick(languages, Qt::Key_Return);
    QCOMPARE(saves, 1);
    // Language row 1 saves as "en".
    QCOMPARE(ConfigManager::readSettings().language, QString("en"));
  }

  void launchAtLoginFollowsTheBox() {
    auto view = makeView();
    view->show();
    QVERIFY(!loginBox(*view)->isChecked());
    // The click alone writes the entry and the stored flag. saves staying 0 shows that no save is
    // needed.
    loginBox(*view)->click();
    QVERIFY(QFile::exists(LoginItem::entryPath()));
    QVERIFY(QSettings().value("launchAtLogin").toBool());
    loginBox(*view)->click();
    QVERIFY(!QFile::exists(LoginItem::entryPath()));
    QVERIFY(!QSettings().value("launchAtLogin").toBool());
    QCOMPARE(saves, 0);
  }

  void theBoxShowsTheEntryAsItIs() {
    // Remembered as on, but the entry is gone: the box shows it off.
    QSettings().setValue("launchAtLogin", true);
    auto view = makeView();
    view->show();
    // The view reads the entry when it is built and rewrites the stored flag to match, so a stale
    // true is cleared.
    QVERIFY(!loginBox(*view)->isChecked());
    QVERIFY(!QSettings().value("launchAtLogin").toBool());
    // An entry that exists ticks the box of the next window.
    QVERIFY(LoginItem::registerItem());
    auto next = makeView();
    next->show();
    QVERIFY(loginBox(*next)->isChecked());
  }

  void failedRegistrationRevertsTheBox() {
    // The autostart folder cannot be made: a file stands in its place.
    QVERIFY(QDir().mkpath(home.path() + "/.config"));
    QFile blocker(home.path() + "/.config/autostart");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto view = makeView();
    view->show();
    // Registration fails because a file occupies the autostart folder's path. The view then
    // unticks the box again and stores false.
    loginBox(*view)->click();
    QVERIFY(!loginBox(*view)->isChecked());
    QVERIFY(!view->launchAtLogin());
    QVERIFY(!QSettings().value("launchAtLogin").toBool());
  }

  void failedRemovalLeavesTheBoxTicked() {
    // An entry that cannot be removed (a non-empty folder under its name):
    // neither writing nor removing works, and the box must settle, not flap.
    QVERIFY(QDir().mkpath(LoginItem::entryPath() + "/stuck"));
    auto view = makeView();
    view->show();
    QVERIFY(loginBox(*view)->isChecked());
    // Removal fails, so the box and the stored value stay on instead of following the click.
    loginBox(*view)->click();
    QVERIFY(loginBox(*view)->isChecked());
    QVERIFY(view->launchAtLogin());
    QVERIFY(QSettings().value("launchAtLogin").toBool());
  }
};

QTEST_MAIN(TestSettingsView)
#include "test_settings_view.moc"
