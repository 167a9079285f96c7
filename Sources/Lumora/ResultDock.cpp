#include "Lumora/ResultDock.h"

#include <QHBoxLayout>
#include <QLabel>

#include "Lumora/CatalogButton.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

using LumoraPresentation::StudioActionID;

ResultDock::ResultDock(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("result-dock"));
  setAccessibleName(QStringLiteral("Result"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("result-dock-summary"));
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(summary_, 1);
  for (auto id : {StudioActionID::useAsDraft, StudioActionID::upscale, StudioActionID::copy, StudioActionID::reveal,
                  StudioActionID::deleteRecord}) {
    auto* button = new CatalogButton(id, store_, this);
    buttons_.push_back(button);
    row->addWidget(button);
  }
  refresh();
}

void ResultDock::refresh() {
  const auto record = store_->selectedRecord();
  const QString text = record ? QString::fromStdString(redactedDiagnostic(record->userDescription())) : QString();
  summary_->setText(text);
  summary_->setAccessibleName(text);
  for (auto* button : buttons_) button->refresh();
}

}  // namespace Lumora
