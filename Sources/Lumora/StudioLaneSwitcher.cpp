#include "Lumora/StudioLaneSwitcher.h"

#include <array>
#include <cstring>
#include <fstream>

#include "LumoraCore/Error.h"

namespace Lumora {

using LumoraPresentation::PresentationItem;

std::shared_ptr<StudioLaneSwitcher> StudioLaneSwitcher::make(std::shared_ptr<LumoraPresentation::StudioStore> store,
                                                             StudioNavigation& navigation,
                                                             std::shared_ptr<MacVideoStore> video,
                                                             ReleaseImageEngines releaseImageEngines) {
  return std::shared_ptr<StudioLaneSwitcher>(
      new StudioLaneSwitcher(std::move(store), navigation, std::move(video), std::move(releaseImageEngines)));
}

std::optional<std::string> imageWorkBlockReason(const LumoraPresentation::StudioStore& store) {
  if (auto pause = store.imageWorkPauseReason()) return pause;
  return store.modelWorkUnavailableReason();
}

bool StudioLaneSwitcher::laneSwitchBlocked() const {
  return navigation_.openingLane().has_value() || imageWorkBlockReason(*store_).has_value() ||
         store_->generation().isActive() || video_->busy() || video_->checking() || video_->isEnhancing();
}

StudioLane StudioLaneSwitcher::laneSelection() const {
  return navigation_.openingLane().value_or(navigation_.activeLane());
}

std::optional<std::string> StudioLaneSwitcher::storedPictureProblem(const std::filesystem::path& picture) {
  std::ifstream in(picture, std::ios::binary);
  std::array<unsigned char, 12> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return "Unreadable picture: " + picture.string();
  const bool png = std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
  const bool jpeg = head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  const bool webp = std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
  if (!png && !jpeg && !webp) return "Unreadable picture: " + picture.string();
  return std::nullopt;
}

void StudioLaneSwitcher::presentVideoError(const std::string& message) {
  store_->setPresentationItem(
      PresentationItem{PresentationItem::Error{store_->services().uuids->makeUUID(), "Video", message}});
}

void StudioLaneSwitcher::open(StudioLane lane, std::optional<std::filesystem::path> picture) {
  if (laneSwitchBlocked()) {
    if (picture) presentVideoError(busyHandoff);
    return;
  }
  if (picture) {
    if (auto problem = storedPictureProblem(*picture)) {
      presentVideoError(*problem);
      return;
    }
  }
  if (lane == navigation_.activeLane()) {
    if (lane == StudioLane::video && picture) video_->importFrame(*picture);
    return;
  }
  auto main = store_->mainExecutor();
  if (!main) return;
  navigation_.setOpeningLane(lane);
  store_->setImageStudioActive(false, std::string(lane == StudioLane::video ? "Opening Video" : "Opening Image"));
  switchTask_ = LumoraCore::spawn(
      main, [](std::shared_ptr<StudioLaneSwitcher> self, StudioLane lane,
               std::optional<std::filesystem::path> picture) -> LumoraCore::Async<void> {
        co_await self->switchLane(lane, std::move(picture));
      }(shared_from_this(), lane, std::move(picture)));
}

LumoraCore::Async<void> StudioLaneSwitcher::switchLane(StudioLane lane, std::optional<std::filesystem::path> picture) {
  if (lane == StudioLane::video) {
    co_await cancelBackgroundPreparation(store_);
    std::optional<std::string> failure;
    try {
      co_await release_();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      video_->setFailure(failure);
      finishLaneSwitch();
      co_return;
    }
    const bool loaded = co_await video_->loadIfNeeded();
    if (loaded && (!picture || video_->importFrame(*picture))) {
      navigation_.setActiveLane(StudioLane::video);
      finishLaneSwitch();
      co_return;
    }
    try {
      co_await restoreImageLane();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) video_->setFailure(failure);
    finishLaneSwitch();
    co_return;
  }
  std::optional<std::string> failure;
  try {
    co_await video_->cancelActiveWork();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    video_->setFailure(failure);
    finishLaneSwitch();
    co_return;
  }
  co_await store_->refreshReadiness();
  navigation_.setActiveLane(StudioLane::images);
  finishLaneSwitch();
}

LumoraCore::Async<void> StudioLaneSwitcher::restoreImageLane() {
  const auto remembered = video_->failure();
  std::optional<std::string> failure;
  try {
    co_await video_->cancelActiveWork();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    throw LumoraCore::Error(remembered ? *remembered + "\n" + *failure : *failure);
  }
  co_await store_->refreshReadiness();
}

void StudioLaneSwitcher::finishLaneSwitch() {
  store_->setImageStudioActive(navigation_.activeLane() != StudioLane::video, video_->retirementFailure());
  if (navigation_.openingLane()) navigation_.setOpeningLane(std::nullopt);
}

}  // namespace Lumora
