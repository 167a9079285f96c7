#pragma once
// The settings window ("lumora-settings", 560 x 320): why local picture work is unavailable when
// it is, the Good and High pack's install controls and the video pack's. Each time it is shown
// and the studio is idle, it refreshes the pack states.
#include <QDialog>

#include "Lumora/LumoraApp.h"

class QLabel;

namespace Lumora {

class ModelPackInstallControls;
class StudioChangeHub;

class LumoraSettingsView final : public QDialog {
  Q_OBJECT
 public:
  static constexpr int windowWidth = 560;
  static constexpr int windowHeight = 320;

  explicit LumoraSettingsView(LumoraApp& app, QWidget* parent = nullptr);

  // Whether the pack states may be refreshed now.
  bool canCheckPacks() const;
  // The picture pack row is busy while the video studio works or its pack folder is open.
  bool picturePackBusy() const;
  int refreshCount() const { return refreshCount_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  LumoraApp& app_;
  StudioChangeHub* hub_ = nullptr;
  QLabel* reason_ = nullptr;
  ModelPackInstallControls* picturePack_ = nullptr;
  QLabel* videoStatus_ = nullptr;
  int refreshCount_ = 0;
};

}  // namespace Lumora
