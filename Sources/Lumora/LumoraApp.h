#pragma once
// The application value: the studio's long-lived objects, created once at start-up in a fixed
// order and kept for the life of the process. The windows (Qt) receive their objects from here.
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumoraApp/StudioComposition.h"
#include "Lumora/LumoraAppDelegate.h"
#include "Lumora/MacVideoStore.h"
#include "Lumora/StudioNavigation.h"
#include "LumoraCore/Async.h"
#include "LumoraCore/Executor.h"

namespace Lumora {

using ReleaseImageEngines = std::function<LumoraCore::Async<void>()>;

class LumoraApp {
 public:
  static constexpr const char* modelsBeingPrepared = "Models are being prepared";
  static constexpr const char* packFolderOpen = "A model pack folder is open";

  // `video` stands in for the video studio (the unavailable one when null); `parts` go to the
  // composition root.
  LumoraApp(std::shared_ptr<LumoraCore::MainExecutor> main, StudioCompositionParts parts = {},
            std::shared_ptr<MacVideoStore> video = nullptr);
  LumoraApp(const LumoraApp&) = delete;
  LumoraApp& operator=(const LumoraApp&) = delete;

  const std::shared_ptr<LumoraAppDelegate>& appDelegate() const { return appDelegate_; }
  const std::shared_ptr<LumoraPresentation::StudioStore>& store() const { return composition_.store; }
  MacModelPackSetup& modelSetup() { return composition_.modelSetup; }
  MacModelPackSetup& castoraSetup() { return composition_.castoraSetup; }
  MacModelPackSetup& goodHighSetup() { return composition_.goodHighSetup; }
  MacModelPackSetup& fluxSetup() { return composition_.fluxSetup; }
  const std::shared_ptr<MacVideoStore>& video() const { return video_; }
  // Created on first use, in the picture lane.
  StudioNavigation& navigation();
  const ReleaseImageEngines& releaseImageEngines() const { return releaseImageEngines_; }
  const std::shared_ptr<LumoraCore::MainExecutor>& mainExecutor() const { return main_; }

  // The store's model-work check: the first reason that applies, or none.
  std::optional<std::string> modelWorkAvailability() const;
  // What must succeed before the process may quit (the delegate's closure).
  LumoraCore::Async<void> releaseEnginesOnTerminate();

 private:
  std::shared_ptr<LumoraCore::MainExecutor> main_;
  std::shared_ptr<LumoraAppDelegate> appDelegate_;
  std::shared_ptr<MacVideoStore> video_;
  StudioComposition composition_;
  std::unique_ptr<StudioNavigation> navigation_;
  ReleaseImageEngines releaseImageEngines_;
};

// Cancels and awaits the store's expansion prefetch, assistant and conditioning preparation,
// then discards prepared prompt conditioning. Never fails.
LumoraCore::Async<void> cancelBackgroundPreparation(std::shared_ptr<LumoraPresentation::StudioStore> store);

}  // namespace Lumora
