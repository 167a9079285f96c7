#pragma once
// The studio window's content: the shown lane's main area, a divider and the lane's inspector
// column (320 wide), plus the lane strip that the window puts in its toolbar. It moves between
// the lanes through `StudioLaneSwitcher`, turns the store's presented item into an alert (errors,
// confirmations) or the readiness sheet, answers the lane notifications and loads the stored
// draft and history when first shown.
//
// Dismissals always name the item that was presented when the alert or sheet was shown, so a
// newer item is never cleared by an older alert's button.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "Lumora/LumoraApp.h"
#include "Lumora/StudioChangeHub.h"
#include "Lumora/StudioLaneSwitcher.h"
#include "Platform/Foundation/UUID.h"

class QAbstractButton;
class QButtonGroup;
#include <QDialog>
class QLabel;
#include <QMessageBox>
class QPushButton;
class QStackedWidget;

namespace Lumora {

class GenerationStatusView;
class StudioShell;

class RootShell final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int inspectorWidth = 320;
  static constexpr int laneStripWidth = 160;

  RootShell(LumoraApp& app, QWidget* parent = nullptr);
  ~RootShell() override;

  // The two-segment lane strip ("studio-lane"); the window places it in its toolbar.
  QWidget* laneStrip() const { return laneStrip_; }
  StudioLaneSwitcher& switcher() { return *switcher_; }
  StudioChangeHub& changes() { return *hub_; }
  QMessageBox* alert() const { return alert_.data(); }
  QDialog* setupSheet() const { return setupSheet_.data(); }

  void open(StudioLane lane, std::optional<std::filesystem::path> picture = std::nullopt);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void refreshPresentation();
  void refreshEstimate();
  void showAlert(const LumoraPresentation::PresentationItem& item);
  void showSetupSheet(const LumoraPresentation::PresentationItem& item);
  void onNotification(const QString& name, const QVariantMap& userInfo);
  void spawn(LumoraCore::Async<void> task);

  LumoraApp& app_;
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  std::shared_ptr<StudioLaneSwitcher> switcher_;
  StudioChangeHub* hub_ = nullptr;
  QPointer<QWidget> laneStrip_;
  QButtonGroup* laneButtons_ = nullptr;
  QStackedWidget* mainArea_ = nullptr;
  StudioShell* studioShell_ = nullptr;
  QWidget* videoShell_ = nullptr;
  QLabel* videoStatus_ = nullptr;
  QLabel* videoFailure_ = nullptr;
  QWidget* inspectorColumn_ = nullptr;
  QWidget* progressRow_ = nullptr;
  QLabel* progressLabel_ = nullptr;
  QStackedWidget* inspectors_ = nullptr;
  GenerationStatusView* status_ = nullptr;
  QLabel* estimate_ = nullptr;
  QPointer<QMessageBox> alert_;
  std::optional<Platform::UUID> alertItemID_;
  QPointer<QPushButton> tryAgainButton_;
  QPointer<QDialog> setupSheet_;
  std::optional<Platform::UUID> setupItemID_;
  bool startedUp_ = false;
};

}  // namespace Lumora
