#include "Lumora/StudioChangeHub.h"

#include <QTimer>

namespace Lumora {

StudioChangeHub::StudioChangeHub(std::shared_ptr<LumoraPresentation::StudioStore> store, StudioNavigation& navigation,
                                 std::shared_ptr<MacVideoStore> video, QObject* parent)
    : QObject(parent), store_(std::move(store)), navigation_(navigation), video_(std::move(video)) {
  storeToken_ = store_->observation().addObserver([this](LumoraPresentation::StudioField,
                                                          LumoraPresentation::ObservationRegistrar::Event event) {
    if (event == LumoraPresentation::ObservationRegistrar::Event::didChange) schedule();
  });
  navigationToken_ = navigation_.addObserver([this] { schedule(); });
  videoToken_ = video_->addObserver([this] { schedule(); });
}

StudioChangeHub::~StudioChangeHub() {
  store_->observation().removeObserver(storeToken_);
  navigation_.removeObserver(navigationToken_);
  video_->removeObserver(videoToken_);
}

void StudioChangeHub::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    scheduled_ = false;
    emit changed();
  });
}

}  // namespace Lumora
