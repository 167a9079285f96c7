#include "Lumora/GenerationStatusView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Lumora/CatalogButton.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

using LumoraPresentation::StudioGenerationState;

GenerationStatusValues generationStatusValues(const LumoraPresentation::StudioStore& store) {
  GenerationStatusValues v;
  const auto& generation = store.generation();
  std::optional<LumoraPresentation::GenerationProgress> progress;
  if (generation.as<StudioGenerationState::Preparing>()) {
    v.phase = "Preparing picture";
  } else if (const auto* running = generation.as<StudioGenerationState::Running>()) {
    v.phase = redactedDiagnostic(running->progress.phase);
    progress = running->progress;
  } else if (const auto* cancelling = generation.as<StudioGenerationState::Cancelling>()) {
    v.phase = "Stopping";
    progress = cancelling->progress;
    v.cancelling = true;
  } else {
    v.phase = "Working";
  }
  if (progress && progress->completedStep && progress->totalSteps && *progress->totalSteps >= 1 &&
      *progress->completedStep < *progress->totalSteps) {
    v.steps = std::make_pair(std::int64_t(*progress->completedStep), std::int64_t(*progress->totalSteps));
  }
  if (const auto& request = store.capturedRequest(); request && request->outputWidth() && request->outputHeight()) {
    v.detail = std::to_string(*request->outputWidth()) + " × " + std::to_string(*request->outputHeight()) + " px · " +
               std::to_string(request->steps()) + " steps · Seed " + std::to_string(request->seed());
  }
  return v;
}

StudioGenerationProgress::StudioGenerationProgress(QWidget* cancel, QWidget* parent) : QWidget(parent), cancel_(cancel) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  phase_ = new QLabel(this);
  QFont medium = phase_->font();
  medium.setWeight(QFont::Medium);
  phase_->setFont(medium);
  row->addWidget(phase_, 1);
  cancel_->setParent(this);
  row->addWidget(cancel_);
  column->addLayout(row);
  auto* bars = new QHBoxLayout;
  bars->setSpacing(8);
  bar_ = new QProgressBar(this);
  bar_->setTextVisible(false);
  bars->addWidget(bar_, 1);
  count_ = new QLabel(this);
  count_->setForegroundRole(QPalette::PlaceholderText);
  bars->addWidget(count_);
  column->addLayout(bars);
}

void StudioGenerationProgress::display(const GenerationStatusValues& v) {
  const QString phase = QString::fromStdString(v.phase);
  phase_->setText(phase);
  phase_->setToolTip(phase);
  cancel_->setEnabled(cancel_->isEnabled() && !v.cancelling);
  const bool counted = v.steps && !v.cancelling;
  if (counted) {
    bar_->setRange(0, int(v.steps->second));
    bar_->setValue(int(v.steps->first));
    count_->setText(QStringLiteral("%1 / %2 steps").arg(v.steps->first).arg(v.steps->second));
  } else {
    bar_->setRange(0, 0);
  }
  count_->setVisible(counted);
  const QString detail = QString::fromStdString(v.detail.value_or(""));
  setAccessibleName(phase);
  setAccessibleDescription(detail);
  setToolTip(v.detail ? detail : phase);
}

GenerationStatusView::GenerationStatusView(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent)
    : StudioGenerationProgress(new CatalogButton(LumoraPresentation::StudioActionID::cancel, store), parent),
      store_(std::move(store)) {
  setObjectName(QStringLiteral("canvas-progress"));
  cancelButton_ = findChild<CatalogButton*>();
  cancelButton_->setObjectName(QStringLiteral("cancel"));
  refresh();
}

void GenerationStatusView::refresh() {
  cancelButton_->refresh();
  display(generationStatusValues(*store_));
}

}  // namespace Lumora
