#include "Lumora/RootShell.h"

#include <QButtonGroup>
#include <QDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "Lumora/GenerationStatusView.h"
#include "Lumora/ReadinessSetupView.h"
#include "Lumora/StudioTimeEstimate.h"
#include "Lumora/StudioActionCatalog.h"
#include "Lumora/StudioNotifications.h"
#include "Lumora/StudioShell.h"
#include "Lumora/SystemDiagnosticPresentation.h"

namespace Lumora {

using LumoraPresentation::PresentationItem;
using LumoraPresentation::StudioActionID;
using LumoraPresentation::StudioFailure;
using LumoraPresentation::StudioGenerationState;

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

RootShell::RootShell(LumoraApp& app, QWidget* parent)
    : QWidget(parent), app_(app), store_(app.store()) {
  setObjectName(QStringLiteral("studio-root"));
  setAccessibleName(QStringLiteral("Studio"));
  switcher_ = StudioLaneSwitcher::make(store_, app.navigation(), app.video(), app.releaseImageEngines());
  hub_ = new StudioChangeHub(store_, app.navigation(), app.video(), this);

  // The lane strip: two exclusive segments in a fixed order.
  laneStrip_ = new QWidget;
  laneStrip_->setObjectName(QStringLiteral("studio-lane"));
  laneStrip_->setAccessibleName(QStringLiteral("Studio lane"));
  laneStrip_->setFixedWidth(laneStripWidth);
  laneButtons_ = new QButtonGroup(laneStrip_);
  laneButtons_->setExclusive(true);
  {
    auto* row = new QHBoxLayout(laneStrip_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (StudioLane lane : {StudioLane::images, StudioLane::video}) {
      auto* segment = new QToolButton(laneStrip_);
      segment->setObjectName(QStringLiteral("studio-lane-") + q(toString(lane)));
      segment->setText(q(studioLaneTitle(lane)));
      segment->setAccessibleName(q(studioLaneTitle(lane)));
      segment->setCheckable(true);
      segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
      segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
      laneButtons_->addButton(segment, int(lane));
      row->addWidget(segment);
    }
  }
  connect(laneButtons_, &QButtonGroup::idClicked, this, [this](int id) {
    open(StudioLane(id));
    refresh();  // a refused request puts the strip back at once
  });

  auto* body = new QHBoxLayout(this);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);

  mainArea_ = new QStackedWidget(this);
  mainArea_->setObjectName(QStringLiteral("studio-main-area"));
  studioShell_ = new StudioShell(store_, *hub_, mainArea_);
  videoShell_ = new QWidget(mainArea_);
  videoShell_->setObjectName(QStringLiteral("video-shell"));
  {
    auto* column = new QVBoxLayout(videoShell_);
    column->addStretch();
    videoStatus_ = new QLabel(videoShell_);
    videoStatus_->setObjectName(QStringLiteral("video-status"));
    videoStatus_->setAlignment(Qt::AlignCenter);
    videoStatus_->setWordWrap(true);
    column->addWidget(videoStatus_);
    videoFailure_ = new QLabel(videoShell_);
    videoFailure_->setObjectName(QStringLiteral("video-failure"));
    videoFailure_->setAlignment(Qt::AlignCenter);
    videoFailure_->setWordWrap(true);
    videoFailure_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(videoFailure_);
    column->addStretch();
  }
  mainArea_->addWidget(studioShell_);
  mainArea_->addWidget(videoShell_);
  body->addWidget(mainArea_, 1);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  body->addWidget(divider);

  inspectorColumn_ = new QWidget(this);
  inspectorColumn_->setObjectName(QStringLiteral("studio-inspector-column"));
  inspectorColumn_->setFixedWidth(inspectorWidth);
  inspectorColumn_->setAutoFillBackground(true);
  inspectorColumn_->setBackgroundRole(QPalette::Window);
  {
    auto* column = new QVBoxLayout(inspectorColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    progressRow_ = new QWidget(inspectorColumn_);
    progressRow_->setObjectName(QStringLiteral("studio-lane-progress"));
    auto* row = new QHBoxLayout(progressRow_);
    row->setContentsMargins(16, 0, 16, 8);
    auto* spinner = new QProgressBar(progressRow_);
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(48);
    spinner->setTextVisible(false);
    progressLabel_ = new QLabel(progressRow_);
    row->addWidget(spinner);
    row->addWidget(progressLabel_, 1);
    column->addWidget(progressRow_);
    inspectors_ = new QStackedWidget(inspectorColumn_);
    auto* imageInspector = new QWidget(inspectors_);
    imageInspector->setObjectName(QStringLiteral("studio-inspector"));
    imageInspector->setAccessibleName(QStringLiteral("Inspector"));
    {
      auto* stack = new QVBoxLayout(imageInspector);
      stack->setContentsMargins(16, 16, 16, 16);
      status_ = new GenerationStatusView(store_, imageInspector);
      stack->addWidget(status_);
      auto* note = new QLabel(QStringLiteral("The picture settings are not available in this version of Lumora."),
                              imageInspector);
      note->setObjectName(QStringLiteral("studio-inspector-note"));
      note->setWordWrap(true);
      note->setForegroundRole(QPalette::PlaceholderText);
      stack->addWidget(note);
      estimate_ = new QLabel(imageInspector);
      estimate_->setObjectName(QStringLiteral("time-estimate"));
      estimate_->setAccessibleName(QStringLiteral("Observed time"));
      estimate_->setToolTip(QString::fromUtf8(StudioTimeEstimate::help));
      estimate_->setForegroundRole(QPalette::PlaceholderText);
      QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      caption.setPointSizeF(estimate_->font().pointSizeF() * 0.85);
      estimate_->setFont(caption);
      stack->addWidget(estimate_);
    }
    auto* videoInspector = new QWidget(inspectors_);
    videoInspector->setObjectName(QStringLiteral("video-inspector"));
    videoInspector->setAccessibleName(QStringLiteral("Video inspector"));
    inspectors_->addWidget(imageInspector);
    inspectors_->addWidget(videoInspector);
    column->addWidget(inspectors_, 0, Qt::AlignTop);
    column->addStretch(1);
  }
  body->addWidget(inspectorColumn_);

  connect(hub_, &StudioChangeHub::changed, this, &RootShell::refresh);
  connect(&StudioNotifications::defaultCenter(), &StudioNotifications::posted, this, &RootShell::onNotification);
  refresh();
}

RootShell::~RootShell() {
  // The strip lives in the window's toolbar; it goes with the shell whichever is destroyed first.
  delete laneStrip_.data();
}

void RootShell::spawn(LumoraCore::Async<void> task) {
  if (auto main = store_->mainExecutor()) LumoraCore::spawn(main, std::move(task));
}

void RootShell::open(StudioLane lane, std::optional<std::filesystem::path> picture) {
  switcher_->open(lane, std::move(picture));
}

void RootShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (startedUp_) return;
  startedUp_ = true;
  // Loads the stored draft and history once per process, then refreshes readiness.
  spawn([](std::shared_ptr<LumoraPresentation::StudioStore> store) -> LumoraCore::Async<void> {
    co_await store->loadStorageIfNeeded();
  }(store_));
}

void RootShell::refresh() {
  auto& navigation = app_.navigation();
  const bool opening = navigation.openingLane().has_value();
  const bool video = navigation.activeLane() == StudioLane::video;
  if (auto* button = laneButtons_->button(int(switcher_->laneSelection())); button && !button->isChecked()) {
    button->setChecked(true);
  }
  laneStrip_->setEnabled(!switcher_->laneSwitchBlocked());
  mainArea_->setCurrentWidget(video ? videoShell_ : static_cast<QWidget*>(studioShell_));
  mainArea_->setEnabled(!opening);
  inspectors_->setCurrentIndex(video ? 1 : 0);
  inspectors_->setEnabled(!opening);
  progressRow_->setVisible(opening);
  // The progress block stands in place of the creation controls while a job is on.
  status_->setVisible(store_->generation().isActive());
  status_->refresh();
  refreshEstimate();
  if (opening) {
    const QString text = *navigation.openingLane() == StudioLane::video ? QStringLiteral("Opening Video")
                                                                        : QStringLiteral("Opening Image");
    progressLabel_->setText(text);
    progressRow_->setAccessibleName(text);
  }
  const auto& videoStore = *app_.video();
  const QString status = q(redactedDiagnostic(videoStore.status().value_or(
      videoStore.available() ? std::string() : std::string("Video models are unavailable."))));
  videoStatus_->setText(status);
  videoStatus_->setAccessibleName(status);
  const QString failure = q(redactedDiagnostic(videoStore.failure().value_or(std::string())));
  videoFailure_->setText(failure);
  videoFailure_->setAccessibleName(failure);
  videoFailure_->setVisible(!failure.isEmpty());
  refreshPresentation();
}

void RootShell::refreshEstimate() {
  using Dock = LumoraPresentation::StudioDockState;
  const auto dock = store_->dockState();
  const bool failing = std::holds_alternative<Dock::RecoverableFailure>(dock.value) ||
                       std::holds_alternative<Dock::SetupFailure>(dock.value) ||
                       std::holds_alternative<Dock::TerminalFailure>(dock.value);
  const auto caption = store_->cloudIsSelected() || failing ? std::nullopt : StudioTimeEstimate::caption(*store_);
  estimate_->setVisible(caption.has_value());
  estimate_->setText(caption ? q(*caption) : QString());
  // The value a screen reader announces is the estimate itself.
  estimate_->setAccessibleDescription(estimate_->text());
}

void RootShell::refreshPresentation() {
  const auto& item = store_->presentationItem();
  const bool alertItem = item && !item->as<PresentationItem::Setup>();
  const bool setupItem = item && item->as<PresentationItem::Setup>();

  // An alert or sheet for an item that is no longer presented closes without dismissing anything.
  if (alert_ && (!alertItem || item->id() != alertItemID_)) {
    alertItemID_.reset();
    alert_->close();
    alert_->deleteLater();
    alert_.clear();
  }
  if (setupSheet_ && (!setupItem || item->id() != setupItemID_)) {
    setupItemID_.reset();
    setupSheet_->close();
    setupSheet_->deleteLater();
    setupSheet_.clear();
  }
  if (alertItem && !alert_) showAlert(*item);
  if (setupItem && !setupSheet_) showSetupSheet(*item);

  if (tryAgainButton_) {
    const auto reason = StudioActionCatalog::action(StudioActionID::generate, *store_).unavailableReason;
    tryAgainButton_->setEnabled(!reason);
    tryAgainButton_->setToolTip(q(redactedDiagnostic(reason.value_or("Retry the failed operation"))));
  }
}

void RootShell::showAlert(const PresentationItem& item) {
  const Platform::UUID id = item.id();
  auto* alert = new QMessageBox(this);
  alert->setObjectName(QStringLiteral("studio-alert"));
  alert->setWindowModality(Qt::WindowModal);
  alertItemID_ = id;
  auto dismiss = [this, id] { dismissPresentation(*store_, id); };
  if (const auto* error = item.as<PresentationItem::Error>()) {
    alert->setIcon(QMessageBox::Warning);
    alert->setText(q(redactedDiagnostic(error->title)));
    alert->setInformativeText(q(redactedDiagnostic(error->message)));
    alert->setAccessibleName(alert->text());
    alert->setAccessibleDescription(alert->informativeText());
    if (app_.navigation().activeLane() != StudioLane::video) {
      const auto* failed = store_->generation().as<StudioGenerationState::Failed>();
      if (failed && failed->failure.recovery == StudioFailure::Recovery::retry) {
        auto* retry = alert->addButton(QStringLiteral("Try Again"), QMessageBox::AcceptRole);
        retry->setObjectName(QStringLiteral("studio-alert-try-again"));
        tryAgainButton_ = retry;
        connect(retry, &QPushButton::clicked, this, [this, dismiss] {
          dismiss();
          spawn(performStudioAction(store_, StudioActionID::generate));
        });
      } else if (failed && failed->failure.recovery == StudioFailure::Recovery::setup) {
        auto* setup = alert->addButton(QStringLiteral("Check Setup"), QMessageBox::AcceptRole);
        setup->setObjectName(QStringLiteral("studio-alert-check-setup"));
        connect(setup, &QPushButton::clicked, this, [this, dismiss] {
          dismiss();
          spawn(performStudioAction(store_, StudioActionID::setup));
        });
      }
    }
    auto* close = alert->addButton(QStringLiteral("Dismiss"), QMessageBox::RejectRole);
    close->setObjectName(QStringLiteral("studio-alert-dismiss"));
  } else if (const auto* confirmation = item.as<PresentationItem::Confirmation>()) {
    alert->setIcon(QMessageBox::Question);
    alert->setText(q(confirmation->title));
    alert->setInformativeText(q(confirmation->message));
    alert->setAccessibleName(alert->text());
    auto* trash = alert->addButton(QStringLiteral("Move to Trash"), QMessageBox::DestructiveRole);
    trash->setObjectName(QStringLiteral("studio-alert-confirm"));
    const StudioActionID action = confirmation->action;
    connect(trash, &QPushButton::clicked, this, [this, action] { spawn(confirmStudioAction(store_, action)); });
    auto* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("studio-alert-cancel"));
    alert->setDefaultButton(cancel);
  }
  // Whatever closes the alert (a button, Escape, the window) dismisses the item it was shown for.
  connect(alert, &QDialog::finished, this, [dismiss] { dismiss(); });
  alert_ = alert;
  alert->open();
}

void RootShell::showSetupSheet(const PresentationItem& item) {
  const auto* setup = item.as<PresentationItem::Setup>();
  const Platform::UUID id = item.id();
  setupItemID_ = id;
  auto* sheet = new ReadinessSetupView(store_, setup->report, app_, switcher_->laneSwitchBlocked(), this);
  connect(sheet, &QDialog::finished, this, [this, id] {
    dismissPresentation(*store_, id);
    spawn([](std::shared_ptr<LumoraPresentation::StudioStore> store) -> LumoraCore::Async<void> {
      co_await store->refreshReadiness();
    }(store_));
  });
  setupSheet_ = sheet;
  sheet->open();
}

void RootShell::onNotification(const QString& name, const QVariantMap& userInfo) {
  if (name == QLatin1String(StudioNotificationName::animateImageInVideo)) {
    const QVariant url = userInfo.value(QStringLiteral("url"));
    if (!url.isValid() || !url.canConvert<QUrl>()) return;
    const QUrl picture = url.toUrl();
    if (!picture.isValid() || !picture.isLocalFile()) return;
    const QVariant handoff = userInfo.value(QStringLiteral("handoffID"));
    if (!handoff.isValid()) return;
    const auto handoffID = Platform::UUID::parse(handoff.toString().remove(QLatin1Char('{')).remove(QLatin1Char('}')).toStdString());
    if (!handoffID) return;
    if (!app_.navigation().acceptImageHandoff(*handoffID)) return;
    open(StudioLane::video, std::filesystem::path(picture.toLocalFile().toStdString()));
  } else if (name == QLatin1String(StudioNotificationName::switchToImageStudio)) {
    open(StudioLane::images);
  }
}

}  // namespace Lumora
