#include "ModelDownloadView.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ModelDownloadView::ModelDownloadView(std::optional<QString>, std::function<void()> onComplete,
                                     std::function<void()> onSkip, QWidget* parent)
    : QWidget(parent), onComplete_(std::move(onComplete)), onSkip_(std::move(onSkip)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Orvane — Model Setup"), this), 0, Qt::AlignHCenter);
  layout->addStretch();
  auto* skip = new QPushButton(QStringLiteral("Skip (won't work without model)"), this);
  layout->addWidget(skip, 0, Qt::AlignLeft);
  connect(skip, &QPushButton::clicked, this, [this] {
    if (onSkip_) onSkip_();
  });
}
