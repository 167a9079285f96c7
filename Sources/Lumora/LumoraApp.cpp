#include "Lumora/LumoraApp.h"

#include <array>

namespace Lumora {

LumoraCore::Async<void> cancelBackgroundPreparation(std::shared_ptr<LumoraPresentation::StudioStore> store) {
  for (auto* slot : {&store->expansionPrefetchTask, &store->assistantTask, &store->conditioningPreparationTask}) {
    LumoraCore::TaskHandle task = std::move(*slot);
    *slot = {};
    if (task) {
      task.cancel();
      co_await task.join();
    }
  }
  store->discardPreparedConditioning();
}

LumoraApp::LumoraApp(std::shared_ptr<LumoraCore::MainExecutor> main, StudioCompositionParts parts,
                     std::shared_ptr<MacVideoStore> video)
    : main_(std::move(main)) {
  appDelegate_ = LumoraAppDelegate::make(main_);
  video_ = video ? std::move(video) : std::make_shared<UnavailableVideoStore>();
  composition_ = makeStudioComposition(main_, std::move(parts));
  // The routed service is held only by the release closure.
  std::weak_ptr<MacRoutedGenerationService> routed = composition_.generation;
  auto generation = composition_.generation;
  releaseImageEngines_ = [generation]() -> LumoraCore::Async<void> {
    co_await generation->releaseImageEngines();
  };
  video_->modelWorkUnavailableReason = [this] { return modelWorkAvailability(); };
  appDelegate_->setReleaseEnginesOnTerminate([this] { return releaseEnginesOnTerminate(); });
  composition_.store->setModelWorkAvailability([this] { return modelWorkAvailability(); });
}

StudioNavigation& LumoraApp::navigation() {
  if (!navigation_) navigation_ = std::make_unique<StudioNavigation>();
  return *navigation_;
}

std::optional<std::string> LumoraApp::modelWorkAvailability() const {
  if (auto failure = video_->retirementFailure()) return failure;
  // The picture setups' operations run synchronously inside their installers; only the video
  // pack reports a running operation of its own.
  if (video_->packOperationRunning() || video_->checking()) return std::string(modelsBeingPrepared);
  const std::array<const MacModelPackSetup*, 4> setups = {&composition_.modelSetup, &composition_.castoraSetup,
                                                          &composition_.goodHighSetup, &composition_.fluxSetup};
  for (const auto* setup : setups) {
    if (setup->folderPicker.panel) return std::string(packFolderOpen);
  }
  if (video_->packFolderPanelOpen()) return std::string(packFolderOpen);
  return std::nullopt;
}

LumoraCore::Async<void> LumoraApp::releaseEnginesOnTerminate() {
  // Folder panels close first so no pack change can start while engines go away.
  for (auto* setup : {&composition_.modelSetup, &composition_.castoraSetup, &composition_.goodHighSetup,
                      &composition_.fluxSetup}) {
    setup->folderPicker.panel.reset();
  }
  co_await cancelBackgroundPreparation(composition_.store);
  co_await video_->cancelActiveWork();
  co_await releaseImageEngines_();
}

}  // namespace Lumora
