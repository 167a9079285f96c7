#pragma once
// Turns the store's, the navigation's and the video store's change reports into one Qt signal,
// coalesced per turn of the event loop, so views re-read what they show once per burst of changes.
#include <QObject>
#include <memory>

#include "Lumora/MacVideoStore.h"
#include "Lumora/StudioNavigation.h"
#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

class StudioChangeHub final : public QObject {
  Q_OBJECT
 public:
  StudioChangeHub(std::shared_ptr<LumoraPresentation::StudioStore> store, StudioNavigation& navigation,
                  std::shared_ptr<MacVideoStore> video, QObject* parent = nullptr);
  ~StudioChangeHub() override;

 signals:
  void changed();

 private:
  void schedule();
  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  StudioNavigation& navigation_;
  std::shared_ptr<MacVideoStore> video_;
  std::size_t storeToken_ = 0, navigationToken_ = 0, videoToken_ = 0;
  bool scheduled_ = false;
};

}  // namespace Lumora
