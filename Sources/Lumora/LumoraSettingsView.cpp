#include "Lumora/LumoraSettingsView.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "Lumora/ModelPackInstallControls.h"
#include "Lumora/StudioChangeHub.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

LumoraSettingsView::LumoraSettingsView(LumoraApp& app, QWidget* parent) : QDialog(parent), app_(app) {
  setObjectName(QStringLiteral("lumora-settings"));
  setWindowTitle(QStringLiteral("Settings"));
  setFixedSize(windowWidth, windowHeight);
  hub_ = new StudioChangeHub(app.store(), app.navigation(), app.video(), this);

  auto* column = new QVBoxLayout(this);
  reason_ = new QLabel(this);
  reason_->setObjectName(QStringLiteral("settings-unavailable-reason"));
  reason_->setWordWrap(true);
  reason_->setForegroundRole(QPalette::PlaceholderText);
  QFont caption = reason_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  reason_->setFont(caption);
  column->addWidget(reason_);

  auto* section = new QGroupBox(this);
  auto* rows = new QVBoxLayout(section);
  auto* pictureRow = new QWidget(section);
  pictureRow->setObjectName(QStringLiteral("settings-images-pack-status"));
  pictureRow->setAccessibleName(QStringLiteral("Good and High pack"));
  auto* pictureLayout = new QVBoxLayout(pictureRow);
  pictureLayout->setContentsMargins(0, 4, 0, 4);
  picturePack_ = new ModelPackInstallControls(app.goodHighSetup(), app.store(), app.releaseImageEngines(),
                                              picturePackBusy(), QStringLiteral("settings-images-pack-install"),
                                              pictureRow);
  pictureLayout->addWidget(picturePack_);
  rows->addWidget(pictureRow);

  auto* videoRow = new QWidget(section);
  videoRow->setObjectName(QStringLiteral("settings-h3-pack-install"));
  videoRow->setAccessibleName(QStringLiteral("Video pack"));
  auto* videoLayout = new QVBoxLayout(videoRow);
  videoLayout->setContentsMargins(0, 4, 0, 4);
  auto* videoTitle = new QLabel(QStringLiteral("Video"), videoRow);
  QFont bold = videoTitle->font();
  bold.setBold(true);
  videoTitle->setFont(bold);
  videoLayout->addWidget(videoTitle);
  videoStatus_ = new QLabel(videoRow);
  videoStatus_->setObjectName(QStringLiteral("settings-h3-pack-install-status"));
  videoStatus_->setWordWrap(true);
  videoLayout->addWidget(videoStatus_);
  rows->addWidget(videoRow);
  column->addWidget(section);
  column->addStretch();

  connect(hub_, &StudioChangeHub::changed, this, &LumoraSettingsView::refresh);
  refresh();
}

bool LumoraSettingsView::picturePackBusy() const {
  const auto& video = *app_.video();
  return video.busy() || video.checking() || video.isEnhancing() || video.packFolderPanelOpen() ||
         video.retirementFailure().has_value();
}

bool LumoraSettingsView::canCheckPacks() const {
  const auto& store = *app_.store();
  const auto& video = *app_.video();
  return !store.imageWorkUnavailableReason() && !store.generation().isActive() && !store.assistant().isRefining() &&
         !video.busy() && !video.checking() && !video.isEnhancing() && !video.packFolderPanelOpen() &&
         !video.retirementFailure();
}

void LumoraSettingsView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  refresh();
  if (!canCheckPacks()) return;
  ++refreshCount_;
  auto main = app_.mainExecutor();
  if (!main) return;
  auto video = app_.video();
  LumoraCore::spawn(main, [](LumoraSettingsView* view, std::shared_ptr<MacVideoStore> video) -> LumoraCore::Async<void> {
    // The image pack states are re-read by the readiness check the store runs for its draft.
    if (view->canCheckPacks() && !video->checked()) co_await video->refreshAvailability();
  }(this, video));
}

void LumoraSettingsView::refresh() {
  const auto reason = app_.store()->imageWorkUnavailableReason();
  reason_->setVisible(reason.has_value());
  reason_->setText(reason ? QString::fromStdString(redactedDiagnostic(*reason)) : QString());
  reason_->setAccessibleName(reason_->text());
  picturePack_->setBusy(picturePackBusy());
  const auto& video = *app_.video();
  const QString status = QString::fromStdString(redactedDiagnostic(
      video.failure().value_or(video.status().value_or(video.available() ? "Installed" : "Not installed"))));
  videoStatus_->setText(status);
  videoStatus_->setAccessibleName(status);
}

}  // namespace Lumora
