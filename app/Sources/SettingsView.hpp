#pragma once
#include <QWidget>

#include <functional>

// Content of the "Orvane Settings" window. Saving writes the engine's
// configuration file and then calls onSaveAndRestart, which hands over to the
// status bar controller's save flow.
// (Stand-in until the full window with its pickers lands.)
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsView(std::function<void()> onSaveAndRestart, QWidget* parent = nullptr);

 private:
  void save();
  std::function<void()> onSaveAndRestart_;
};
