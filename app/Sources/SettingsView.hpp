#pragma once
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;

// Content of the "Orvane Settings" window: the fixed model, the push-to-talk
// key, the spoken language, translation into English, and launch at login.
// "Save & Restart" writes the engine's configuration file and then calls
// onSaveAndRestart, which hands over to the status bar controller's save flow.
// Launch at login takes effect as soon as the box is ticked or cleared.
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  struct Language {
    const char* name;
    const char* code;
  };
  struct Output {
    const char* name;
    bool translate;
  };
  struct Hotkey {
    const char* name;
    const char* keyName;
  };
  // Codes the engine's decoder takes as a language, and key names the engine's
  // hotkey parser and ConfigManager both know.
  static const std::array<Language, 23> inputLanguages;
  static const std::array<Output, 2> outputOptions;
  static const std::array<Hotkey, 9> hotkeyOptions;

  explicit SettingsView(std::function<void()> onSaveAndRestart, QWidget* parent = nullptr);

  int selectedInputIndex() const;
  int selectedOutputIndex() const;
  int selectedHotkeyIndex() const;
  bool launchAtLogin() const { return launchAtLogin_; }

  QSize sizeHint() const override { return {420, 310}; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void save();
  void setLaunchAtLogin(bool value, bool isRevert = false);

  std::function<void()> onSaveAndRestart_;
  QComboBox* hotkeyPicker_;
  QComboBox* inputPicker_;
  QComboBox* outputPicker_;
  QCheckBox* launchAtLoginBox_;
  bool launchAtLogin_ = false;
  bool appeared_ = false;
};
