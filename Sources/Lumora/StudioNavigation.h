#pragma once
// Which studio lane the window shows and which one is being opened. Lives in memory only: the
// studio always starts in the picture lane. Main thread only.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Platform/Foundation/UUID.h"

namespace Lumora {

enum class StudioLane { images, video };

std::string toString(StudioLane lane);
std::optional<StudioLane> studioLaneFromString(const std::string& raw);
// "Image" / "Video", the lane strip's titles.
std::string studioLaneTitle(StudioLane lane);

class StudioNavigation {
 public:
  StudioLane activeLane() const { return activeLane_; }
  const std::optional<StudioLane>& openingLane() const { return openingLane_; }
  const std::optional<Platform::UUID>& lastImageHandoffID() const { return lastImageHandoffID_; }

  void setActiveLane(StudioLane lane);
  void setOpeningLane(std::optional<StudioLane> lane);
  // False when this handoff was accepted already (the same notification delivered again).
  bool acceptImageHandoff(const Platform::UUID& id);

  // Told after every change; returns a token for `removeObserver`.
  std::size_t addObserver(std::function<void()> observer);
  void removeObserver(std::size_t token) { observers_.erase(token); }

 private:
  void changed();
  StudioLane activeLane_ = StudioLane::images;
  std::optional<StudioLane> openingLane_;
  std::optional<Platform::UUID> lastImageHandoffID_;
  std::map<std::size_t, std::function<void()>> observers_;
  std::size_t lastToken_ = 0;
};

}  // namespace Lumora
