#pragma once
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

// Content of the model download windows ("Orvane Setup" at first start,
// "Orvane — Download Model" from the settings): runs the engine's setup
// command and reports through onComplete (success) or onSkip (the user goes on
// without a model). The initial model is accepted and not used: the window
// always installs large-v3.
// (Stand-in until the full window with its progress bar lands.)
class ModelDownloadView : public QWidget {
  Q_OBJECT
 public:
  ModelDownloadView(std::optional<QString> initialModel, std::function<void()> onComplete,
                    std::function<void()> onSkip, QWidget* parent = nullptr);

 private:
  std::function<void()> onComplete_;
  std::function<void()> onSkip_;
};
