/*
 * Builds the settings form as centred label-and-field rows: a fixed model label, three pickers
 * filled from the static tables, a launch-at-login box and a Save & Restart button. The pickers
 * start on the rows matching what ConfigManager reads. save turns the picked indexes back into a
 * ModelSettings, writes it, then calls the callback given at construction. The launch-at-login box
 * does not wait for save: each toggle goes through setLaunchAtLogin, which stores the choice and
 * registers or removes the login item at once, flipping the box back when that fails.
 */
#include "SettingsView.hpp"

#include "ConfigManager.hpp"
#include "LoginItem.hpp"
#include "Logging.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>

// Row order is the picker's item order, so save indexes this table with the picker's current
// index; row 0 is also where an unmatched saved code lands.
const std::array<SettingsView::Language, 23> SettingsView::inputLanguages{{
    {"Auto-detect", "auto"},
    {"English", "en"},
    {"Chinese (Mandarin)", "zh"},
    {"Spanish", "es"},
    {"Hindi", "hi"},
    {"Arabic", "ar"},
    {"French", "fr"},
    {"Portuguese", "pt"},
    {"Russian", "ru"},
    {"Bengali", "bn"},
    {"Japanese", "ja"},
    {"German", "de"},
    {"Korean", "ko"},
    {"Italian", "it"},
    {"Turkish", "tr"},
    {"Vietnamese", "vi"},
    {"Polish", "pl"},
    {"Dutch", "nl"},
    {"Ukrainian", "uk"},
    {"Thai", "th"},
    {"Swedish", "sv"},
    {"Indonesian", "id"},
    {"Cantonese (v3 only)", "yue"},
}};

// Matched on the translate flag, so saved settings pick row 1 when translate is true and row 0
// otherwise.
const std::array<SettingsView::Output, 2> SettingsView::outputOptions{{
    {"Original language", false},
    {"Translate to English", true},
}};

// keyName is what save writes to settings.hotkey; row 0 is the fallback for a saved key not listed
// here.
const std::array<SettingsView::Hotkey, 9> SettingsView::hotkeyOptions{{
    {"Right Command", "right_cmd"},
    {"Right Shift", "right_shift"},
    {"Right Control", "right_ctrl"},
    {"Right Option", "right_opt"},
    {"Shift + \\", "shift+\\"},
    {"F5", "f5"},
    {"F6", "f6"},
    {"F7", "f7"},
    {"F8", "f8"},
}};

namespace {

// QSettings key for the last launch-at-login choice; it gives the box's state until the first
// showEvent asks the login item itself.
const QString launchAtLoginKey = QStringLiteral("launchAtLogin");

// The first row whose value matches, else row 0: a setting the tables do not
// know shows as the first row, and saving then writes that row's value.
template <typename Table, typename Match>
int firstRow(const Table& table, Match matches) {
  // Example: a saved language "xx" matches none of the 23 rows, so Auto-detect (row 0) is selected
  // and saving writes "auto".
  for (std::size_t i = 0; i < table.size(); ++i)
    if (matches(table[i])) return static_cast<int>(i);
  return 0;
}

// The fixed 130-pixel, right-aligned label makes every field start at the same x in each row.
QLabel* rowLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setFixedWidth(130);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

// Stretches on both sides centre the label-and-field pair; every field is forced to 200 pixels.
void addRow(QVBoxLayout* column, QLabel* label, QWidget* field) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(label, 0, Qt::AlignVCenter);
  field->setFixedWidth(200);
  row->addWidget(field, 0, Qt::AlignVCenter);
  row->addStretch();
  column->addLayout(row);
}

}  // namespace

SettingsView::SettingsView(std::function<void()> onSaveAndRestart, QWidget* parent)
    : QWidget(parent), onSaveAndRestart_(std::move(onSaveAndRestart)) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(24, 24, 24, 24);
  // The window is shorter than the content asks for; let the rows share what there is.
  column->setSizeConstraint(QLayout::SetNoConstraint);
  column->addStretch();

  // Display only: save writes "large-v3" whatever this label says.
  auto* model = new QLabel(QStringLiteral("Whisper Large v3"), this);
  model->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  addRow(column, rowLabel(QStringLiteral("Model:"), this), model);

  hotkeyPicker_ = new QComboBox(this);
  hotkeyPicker_->setObjectName(QStringLiteral("hotkeyPicker"));
  for (const Hotkey& h : hotkeyOptions) hotkeyPicker_->addItem(QString::fromUtf8(h.name));
  addRow(column, rowLabel(QStringLiteral("Hotkey:"), this), hotkeyPicker_);

  inputPicker_ = new QComboBox(this);
  inputPicker_->setObjectName(QStringLiteral("inputLanguagePicker"));
  for (const Language& l : inputLanguages) inputPicker_->addItem(QString::fromUtf8(l.name));
  addRow(column, rowLabel(QStringLiteral("Input Language:"), this), inputPicker_);

  outputPicker_ = new QComboBox(this);
  outputPicker_->setObjectName(QStringLiteral("outputPicker"));
  for (const Output& o : outputOptions) outputPicker_->addItem(QString::fromUtf8(o.name));
  addRow(column, rowLabel(QStringLiteral("Output:"), this), outputPicker_);

  launchAtLoginBox_ = new QCheckBox(QStringLiteral("Launch at Login"), this);
  launchAtLoginBox_->setObjectName(QStringLiteral("launchAtLogin"));
  // An empty label keeps the checkbox lined up with the fields above it.
  addRow(column, rowLabel(QString(), this), launchAtLoginBox_);

  // "&&" shows one ampersand; a single one would make "R" a mnemonic.
  auto* saveButton = new QPushButton(QStringLiteral("Save && Restart"), this);
  saveButton->setDefault(true);
  saveButton->setMinimumHeight(30);
  saveButton->setMinimumWidth(140);
  column->addWidget(saveButton, 0, Qt::AlignHCenter);
  column->addStretch();

  // A plain window has no default-button handling of its own; Return (without
  // modifiers) is the button's shortcut wherever the focus is in the window.
  auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
  returnKey->setContext(Qt::WindowShortcut);
  // Return and a click both go to save, so each of them writes the settings and calls
  // onSaveAndRestart_.
  connect(returnKey, &QShortcut::activated, this, &SettingsView::save);
  connect(saveButton, &QPushButton::clicked, this, &SettingsView::save);

  // The pickers are set after all their items are added; an index set before that would be out of
  // range.
  const ModelSettings settings = ConfigManager::readSettings();
  inputPicker_->setCurrentIndex(
      firstRow(inputLanguages, [&](const Language& l) { return settings.language == QLatin1String(l.code); }));
  outputPicker_->setCurrentIndex(
      firstRow(outputOptions, [&](const Output& o) { return o.translate == settings.translate; }));
  hotkeyPicker_->setCurrentIndex(
      firstRow(hotkeyOptions, [&](const Hotkey& h) { return settings.hotkey == QLatin1String(h.keyName); }));

  // The box is set before toggled is connected, so loading the stored value does not register or
  // remove the login item.
  launchAtLogin_ = QSettings().value(launchAtLoginKey, false).toBool();
  launchAtLoginBox_->setChecked(launchAtLogin_);
  connect(launchAtLoginBox_, &QCheckBox::toggled, this, [this](bool on) { setLaunchAtLogin(on); });
}

int SettingsView::selectedInputIndex() const { return inputPicker_->currentIndex(); }
int SettingsView::selectedOutputIndex() const { return outputPicker_->currentIndex(); }
int SettingsView::selectedHotkeyIndex() const { return hotkeyPicker_->currentIndex(); }

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // appeared_ limits the login-item check to the first show of this view; later shows keep the box
  // as it is.
  if (appeared_) return;
  appeared_ = true;
  // The box follows the autostart entry as it really is, not only the remembered default.
  setLaunchAtLogin(LoginItem::isEnabled());
}

// The early return on an unchanged value ends the revert chain: with isRevert set, a failure
// defers to LoginItem::isEnabled(), and once that equals the stored value the call returns at
// once.
void SettingsView::setLaunchAtLogin(bool value, bool isRevert) {
  if (value == launchAtLogin_) return;
  launchAtLogin_ = value;
  // Stored before the login item is touched; a failure overwrites it again through the revert
  // call.
  QSettings().setValue(launchAtLoginKey, value);
  {
    // Without the blocker, setChecked would emit toggled and re-enter through the constructor's
    // lambda.
    const QSignalBlocker quiet(launchAtLoginBox_);
    launchAtLoginBox_->setChecked(value);
  }
  const auto done = value ? LoginItem::registerItem() : LoginItem::unregisterItem();
  if (done) return;
  qCInfo(lcUi, "Login item %s failed: %s", value ? "registration" : "removal", qUtf8Printable(done.error()));
  if (!isRevert) {
    setLaunchAtLogin(!value, true);
  } else {
    // Neither writing nor removing the entry works: stop going back and forth
    // and show what is really there.
    setLaunchAtLogin(LoginItem::isEnabled(), true);
  }
}

void SettingsView::save() {
  ModelSettings settings;
  // std::max maps currentIndex -1 (no selection) to row 0.
  settings.language = QString::fromUtf8(inputLanguages[std::size_t(std::max(0, selectedInputIndex()))].code);
  settings.translate = outputOptions[std::size_t(std::max(0, selectedOutputIndex()))].translate;
  settings.hotkey = QString::fromUtf8(hotkeyOptions[std::size_t(std::max(0, selectedHotkeyIndex()))].keyName);
  settings.model = QStringLiteral("large-v3");
  // A failed write is only logged; the callback still runs, so the restart uses whatever
  // configuration file is there.
  if (auto written = ConfigManager::writeSettings(settings); !written)
    qCWarning(lcUi, "Settings not saved: %s", qUtf8Printable(written.error()));
  // An empty std::function is skipped.
  if (onSaveAndRestart_) onSaveAndRestart_();
}
