#pragma once
// Moves the studio between the picture lane and the video lane so that only the shown lane's
// engines stay loaded: before the video lane opens the picture engines are released, before the
// picture lane opens the video engine is retired. A switch, once started, runs to its end; while
// it runs every other request is refused. A failed move leaves the lane where it was and puts the
// failure into the video store's failure text. Main thread only; owned by a `std::shared_ptr`
// (the switch task holds it). `navigation` must outlive the switcher.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Lumora/LumoraApp.h"
#include "Lumora/MacVideoStore.h"
#include "Lumora/StudioNavigation.h"
#include "LumoraCore/Async.h"
#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

// The image-work pause reason when set, else the store's model-work check.
std::optional<std::string> imageWorkBlockReason(const LumoraPresentation::StudioStore& store);

class StudioLaneSwitcher : public std::enable_shared_from_this<StudioLaneSwitcher> {
 public:
  static constexpr const char* busyHandoff = "Finish the current work before opening this picture in Video.";

  static std::shared_ptr<StudioLaneSwitcher> make(std::shared_ptr<LumoraPresentation::StudioStore> store,
                                                  StudioNavigation& navigation, std::shared_ptr<MacVideoStore> video,
                                                  ReleaseImageEngines releaseImageEngines);

  bool laneSwitchBlocked() const;
  // The lane strip's selection: the lane being opened, else the active one.
  StudioLane laneSelection() const;
  // Never waits; the switch itself runs as a task on the store's main executor.
  void open(StudioLane lane, std::optional<std::filesystem::path> picture = std::nullopt);
  // Ends when the switch started last has ended (for callers that must wait, such as tests).
  LumoraCore::TaskHandle currentSwitch() const { return switchTask_; }

  // Why a stored picture cannot be handed on, or none ("Unreadable picture: " and the path).
  static std::optional<std::string> storedPictureProblem(const std::filesystem::path& picture);

 private:
  StudioLaneSwitcher(std::shared_ptr<LumoraPresentation::StudioStore> store, StudioNavigation& navigation,
                     std::shared_ptr<MacVideoStore> video, ReleaseImageEngines release)
      : store_(std::move(store)), navigation_(navigation), video_(std::move(video)), release_(std::move(release)) {}
  LumoraCore::Async<void> switchLane(StudioLane lane, std::optional<std::filesystem::path> picture);
  LumoraCore::Async<void> restoreImageLane();
  void finishLaneSwitch();
  void presentVideoError(const std::string& message);

  std::shared_ptr<LumoraPresentation::StudioStore> store_;
  StudioNavigation& navigation_;
  std::shared_ptr<MacVideoStore> video_;
  ReleaseImageEngines release_;
  LumoraCore::TaskHandle switchTask_;
};

}  // namespace Lumora
