#include "Lumora/StudioNavigation.h"

namespace Lumora {

std::string toString(StudioLane lane) { return lane == StudioLane::images ? "images" : "video"; }

std::optional<StudioLane> studioLaneFromString(const std::string& raw) {
  if (raw == "images") return StudioLane::images;
  if (raw == "video") return StudioLane::video;
  return std::nullopt;
}

std::string studioLaneTitle(StudioLane lane) { return lane == StudioLane::images ? "Image" : "Video"; }

void StudioNavigation::setActiveLane(StudioLane lane) {
  if (activeLane_ == lane) return;
  activeLane_ = lane;
  changed();
}

void StudioNavigation::setOpeningLane(std::optional<StudioLane> lane) {
  if (openingLane_ == lane) return;
  openingLane_ = lane;
  changed();
}

bool StudioNavigation::acceptImageHandoff(const Platform::UUID& id) {
  if (lastImageHandoffID_ == id) return false;
  // No view depends on the last handoff, so recording it notifies nobody.
  lastImageHandoffID_ = id;
  return true;
}

std::size_t StudioNavigation::addObserver(std::function<void()> observer) {
  observers_.emplace(++lastToken_, std::move(observer));
  return lastToken_;
}

void StudioNavigation::changed() {
  auto snapshot = observers_;
  for (auto& [token, observer] : snapshot) observer();
}

}  // namespace Lumora
