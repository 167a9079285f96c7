#include "Lumora/ResultDock.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "Lumora/CatalogButton.h"
#include "Lumora/StudioActionCatalog.h"
#include "Lumora/StudioNotifications.h"
#include "Lumora/SystemDiagnosticPresentation.h"
#include "Platform/Foundation/UUID.h"

namespace Lumora {

using LumoraPresentation::StudioActionID;
using LumoraPresentation::StudioGenerationState;

namespace {
QString redacted(const std::string& text) { return QString::fromStdString(redactedDiagnostic(text)); }
}  // namespace

void hideResult(LumoraPresentation::StudioStore& store) {
  store.setSelectedRenderID(std::nullopt);
  if (store.generation().as<StudioGenerationState::Completed>()) store.setGeneration(StudioGenerationState::idle());
  store.setFeedback(std::nullopt);
}

ResultDock::ResultDock(std::shared_ptr<LumoraPresentation::StudioStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
  setObjectName(QStringLiteral("result-dock"));
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("result-bar"));
  bar->setAccessibleName(QStringLiteral("Result"));
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(bar);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);

  save_ = new QPushButton(QStringLiteral("Save Copy…"), bar);
  save_->setObjectName(QStringLiteral("export-result"));
  save_->setAccessibleName(QStringLiteral("Save Copy"));
  connect(save_, &QPushButton::clicked, this, [this] { spawnAction(StudioActionID::exportCopy); });
  row->addWidget(save_);
  row->addStretch(1);

  restore_ = new CatalogButton(StudioActionID::useAsDraft, store_, bar);
  restore_->setObjectName(QStringLiteral("restore-result-settings"));
  row->addWidget(restore_);
  animate_ = new QPushButton(QStringLiteral("Use for Video"), bar);
  animate_->setObjectName(QStringLiteral("animate-in-video"));
  animate_->setAccessibleName(QStringLiteral("Use image as first video frame"));
  animate_->setMinimumSize(32, 32);
  connect(animate_, &QPushButton::clicked, this, [this] {
    const auto record = store_->selectedRecord();
    if (!record) return;
    // Each press is a new handoff; the root shell accepts each identifier once.
    StudioNotifications::defaultCenter().post(
        StudioNotificationName::animateImageInVideo,
        {{QStringLiteral("url"), QUrl::fromLocalFile(QString::fromStdString(record->outputAsset.rawValue))},
         {QStringLiteral("handoffID"), QString::fromStdString(Platform::UUID::random().uuidString())}});
  });
  row->addWidget(animate_);
  upscale_ = new CatalogButton(StudioActionID::upscale, store_, bar);
  upscale_->setObjectName(QStringLiteral("upscale-result"));
  row->addWidget(upscale_);

  more_ = new QToolButton(bar);
  more_->setObjectName(QStringLiteral("result-more"));
  more_->setText(QStringLiteral("More"));
  more_->setAccessibleName(QStringLiteral("More actions"));
  more_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more_);
  more_->setMenu(menu);
  catalogEntry(StudioActionID::copy, "copy-result");
  catalogEntry(StudioActionID::reveal, "show-in-finder");
  menu->addSeparator();
  auto* hide = menu->addAction(QStringLiteral("Hide Result"));
  hide->setObjectName(QStringLiteral("make-another"));
  connect(hide, &QAction::triggered, this, [this] { hideResult(*store_); });
  catalogEntry(StudioActionID::deleteRecord, "delete-result");
  row->addWidget(more_);
  refresh();
}

QAction* ResultDock::catalogEntry(StudioActionID id, const char* identifier) {
  auto* entry = more_->menu()->addAction(QString());
  entry->setObjectName(QString::fromLatin1(identifier));
  connect(entry, &QAction::triggered, this, [this, id] { spawnAction(id); });
  entries_.emplace_back(entry, id);
  return entry;
}

void ResultDock::spawnAction(StudioActionID id) {
  if (auto main = store_->mainExecutor()) LumoraCore::spawn(main, performStudioAction(store_, id));
}

void ResultDock::refresh() {
  const auto exportAction = StudioActionCatalog::action(StudioActionID::exportCopy, *store_);
  save_->setEnabled(exportAction.isAvailable);
  save_->setToolTip(exportAction.unavailableReason ? redacted(*exportAction.unavailableReason)
                                                   : QStringLiteral("Save Copy…"));
  restore_->refresh();
  upscale_->refresh();
  if (upscale_->isEnabled()) upscale_->setToolTip(QString::fromUtf8(upscaleHelp));

  const bool jobActive = store_->generation().isActive();
  animate_->setEnabled(!jobActive && exportAction.isAvailable);
  // Only the diagnostic part is redacted: the fixed sentences name no internal thing, and "image"
  // in them is the plain word, not the Good and High model's name.
  QString help = QStringLiteral("Open Video with this picture as its first frame");
  if (jobActive) {
    help = QStringLiteral("Wait for the current image");
  } else if (exportAction.unavailableReason) {
    help = redacted(*exportAction.unavailableReason);
  }
  animate_->setToolTip(help);
  animate_->setAccessibleDescription(animate_->toolTip());

  for (auto& [entry, id] : entries_) {
    const auto action = StudioActionCatalog::action(id, *store_);
    entry->setText(QString::fromStdString(action.title));
    entry->setEnabled(action.isAvailable);
    entry->setToolTip(action.unavailableReason ? redacted(*action.unavailableReason) : entry->text());
  }
  more_->menu()->setToolTipsVisible(true);
}

}  // namespace Lumora
