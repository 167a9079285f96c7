#pragma once
// The install controls of one model pack: its status line, "Locate" (install from a folder the
// user picks), the primary download button and "Delete". `identifier` is the stem of every
// control's objectName: the stem itself (primary), stem + "-import", "-remove", "-status",
// "-cancel", "-progress".
#include <QWidget>
#include <memory>
#include <string>

#include "Lumora/LumoraApp.h"
#include "LumoraApp/MacModelPackSetup.h"
#include "LumoraPresentation/StudioStore.h"

class QLabel;
class QPushButton;

namespace Lumora {

// "Standard", "Good and High", "Fast", "Classic" or "Video".
std::string displayName(MacModelDownloadKind kind);

class ModelPackInstallControls final : public QWidget {
  Q_OBJECT
 public:
  ModelPackInstallControls(MacModelPackSetup& setup, std::shared_ptr<LumoraPresentation::StudioStore> store,
                           ReleaseImageEngines releaseImageEngines, bool busy, const QString& identifier,
                           QWidget* parent = nullptr);
  void setBusy(bool busy);

 private:
  void refresh();
  MacModelPackSetup& setup_;
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  ReleaseImageEngines releaseImageEngines_;
  bool busy_ = false;
  QLabel* status_ = nullptr;
  QPushButton* locate_ = nullptr;
  QPushButton* primary_ = nullptr;
  QPushButton* remove_ = nullptr;
};

}  // namespace Lumora
