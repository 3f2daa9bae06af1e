#include "SettingsView.hpp"

#include "ConfigManager.hpp"

#include <QPushButton>
#include <QVBoxLayout>

SettingsView::SettingsView(std::function<void()> onSaveAndRestart, QWidget* parent)
    : QWidget(parent), onSaveAndRestart_(std::move(onSaveAndRestart)) {
  auto* layout = new QVBoxLayout(this);
  auto* saveButton = new QPushButton(QStringLiteral("Save & Restart"), this);
  saveButton->setDefault(true);
  layout->addStretch();
  layout->addWidget(saveButton, 0, Qt::AlignHCenter);
  connect(saveButton, &QPushButton::clicked, this, &SettingsView::save);
}

void SettingsView::save() {
  ModelSettings settings = ConfigManager::readSettings();
  settings.model = QStringLiteral("large-v3");
  (void)ConfigManager::writeSettings(settings);  // write errors are not shown
  if (onSaveAndRestart_) onSaveAndRestart_();
}
